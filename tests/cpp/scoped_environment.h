// Sets an environment variable for the life of a scope (unsets it for a null value) and
// restores what was there before: the native execution reads its settings at every call.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace vortan_test {

class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            previous_ = old;
        }
        set(value);
    }
    ~ScopedEnvironment() { set(previous_ ? previous_->c_str() : nullptr); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    void set(const char* value) const {
        if (value == nullptr) {
            ::unsetenv(name_.c_str());
        } else {
            ::setenv(name_.c_str(), value, 1);
        }
    }
    std::string name_;
    std::optional<std::string> previous_;
};

// The backend's execution on the host target for the life of a scope.
struct ScopedNativeExecution : ScopedEnvironment {
    ScopedNativeExecution() : ScopedEnvironment("VORTAN_HOST_EXECUTION", "native") {}
};
struct ScopedEmulatedExecution : ScopedEnvironment {
    ScopedEmulatedExecution() : ScopedEnvironment("VORTAN_HOST_EXECUTION", "emulated") {}
};

}  // namespace vortan_test
