#include "device_variables.h"

#include "device_registry.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace hostcuda::detail {
namespace {

struct Variable {
    std::size_t size;
    std::vector<std::vector<unsigned char>> images;  // one per device
};

class DeviceVariables {
public:
    static DeviceVariables& instance() {
        static auto* variables = new DeviceVariables;
        return *variables;
    }

    void add(void* address, std::size_t size) {
        std::lock_guard lock(mutex_);
        auto key = reinterpret_cast<std::uintptr_t>(address);
        if (variables_.contains(key)) return;
        const auto* bytes = static_cast<const unsigned char*>(address);
        variables_.emplace(key, Variable{size, std::vector<std::vector<unsigned char>>(
                                                   static_cast<std::size_t>(device_count()),
                                                   std::vector<unsigned char>(bytes, bytes + size))});
    }

    void enter(int device) {
        std::unique_lock lock(mutex_);
        if (holders_.empty()) holders_.assign(static_cast<std::size_t>(device_count()), 0);
        // Another device's code may be running: wait until it is done, unless nothing
        // per-device exists yet (then the images are the same everywhere).
        released_.wait(lock, [&] {
            return variables_.empty() || installed_ == device || others_idle(device);
        });
        if (installed_ != device && !variables_.empty()) install(device);
        installed_ = device;
        ++holders_[static_cast<std::size_t>(device)];
    }

    void leave(int device) {
        {
            std::lock_guard lock(mutex_);
            --holders_[static_cast<std::size_t>(device)];
        }
        released_.notify_all();
    }

private:
    bool others_idle(int device) const {
        for (std::size_t d = 0; d < holders_.size(); ++d)
            if (static_cast<int>(d) != device && holders_[d] != 0) return false;
        return true;
    }

    // Saves the images of the device that ran last, then installs `device`'s.
    void install(int device) {
        for (auto& [key, variable] : variables_) {
            auto* bytes = reinterpret_cast<unsigned char*>(key);
            if (installed_ >= 0)
                std::memcpy(variable.images[static_cast<std::size_t>(installed_)].data(), bytes,
                            variable.size);
            std::memcpy(bytes, variable.images[static_cast<std::size_t>(device)].data(),
                        variable.size);
        }
    }

    std::mutex mutex_;
    std::condition_variable released_;
    std::map<std::uintptr_t, Variable> variables_;
    std::vector<int> holders_;  // scopes alive, per device
    int installed_ = -1;        // the device whose images the globals hold
};

// Scopes nest on one thread (a kernel's block may run a host algorithm's functor, a scope
// may be opened twice); a thread holds one device at a time.
thread_local int held_device = -1;
thread_local int held_depth = 0;

}  // namespace

void register_device_variable(void* address, std::size_t size) {
    DeviceVariables::instance().add(address, size);
}

}  // namespace hostcuda::detail

namespace hostcuda {

using detail::held_depth;
using detail::held_device;

DeviceVariablesScope::DeviceVariablesScope() : DeviceVariablesScope(detail::current_device()) {}

DeviceVariablesScope::DeviceVariablesScope(int device) : device_(device) {
    if (held_depth > 0) {
        if (held_device != device) {
            std::fprintf(stderr,
                         "hostcuda: code of device %d started device code of device %d on the "
                         "same thread; this would never return\n",
                         held_device, device);
            std::abort();
        }
        ++held_depth;
        return;
    }
    detail::DeviceVariables::instance().enter(device);
    held_device = device;
    held_depth = 1;
}

DeviceVariablesScope::~DeviceVariablesScope() {
    if (--held_depth > 0) return;
    held_device = -1;
    detail::DeviceVariables::instance().leave(device_);
}

}  // namespace hostcuda
