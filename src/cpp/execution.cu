// The one place that chooses between the kernels and the native CPU loops.
#include "execution.h"

#include "kernels/kernel_execution.h"
#if defined(VORTAN_HOST_PLATFORM)
#include "cpu/native_execution.h"
#endif

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vortan {

HostExecution host_execution() {
    const char* value = std::getenv("VORTAN_HOST_EXECUTION");
    const std::string_view mode = value == nullptr ? std::string_view{} : value;
    if (mode.empty() || mode == "native") {
        return HostExecution::native;
    }
    if (mode == "emulated") {
        return HostExecution::emulated;
    }
    throw std::invalid_argument("VORTAN_HOST_EXECUTION must be native or emulated, not '" +
                                std::string(mode) + "'.");
}

template <typename T>
Execution<T> const& current_execution() {
    static const std::unique_ptr<Execution<T>> kernel_execution =
        kernels::make_kernel_execution<T>();
#if defined(VORTAN_HOST_PLATFORM)
    static const std::unique_ptr<Execution<T>> native_execution = cpu::make_native_execution<T>();
    if (host_execution() == HostExecution::native) {
        return *native_execution;
    }
#endif
    return *kernel_execution;
}

std::shared_ptr<cpu::QueryTreeCache> make_query_tree_cache() {
#if defined(VORTAN_HOST_PLATFORM)
    return cpu::make_query_tree_cache();
#else
    return nullptr;
#endif
}

char const* execution_name() {
#if defined(VORTAN_HOST_PLATFORM)
    return host_execution() == HostExecution::native ? "native" : "emulated";
#else
    return "cuda";
#endif
}

template Execution<Triangle> const& current_execution<Triangle>();
template Execution<PointNormal> const& current_execution<PointNormal>();

}  // namespace vortan
