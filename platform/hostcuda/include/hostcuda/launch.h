// Kernel launches on the host platform: hostcuda::launch<kernel>(grid, block, dynamic
// shared bytes, stream, args...) stands for kernel<<<grid, block, bytes, stream>>>(args...).
// Each argument is converted to its kernel parameter's type and captured by value; the
// launch is validated as the runtime validates it and queued on the stream's device, whose
// worker runs the grid. A failed validation queues nothing and becomes the last error.
#pragma once

#include <hostcuda/runtime.h>

#include <cstddef>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace hostcuda {
namespace detail {

template <class Function>
struct kernel_parameters;
template <class... Parameters>
struct kernel_parameters<void (*)(Parameters...)> {
    using type = std::tuple<std::decay_t<Parameters>...>;
};

// "compute_kernel<Triangle>" from the compiler's description of kernel_name<Kernel>.
std::string kernel_name_from_signature(const char* pretty_function);

template <auto Kernel>
const char* kernel_name() {
    static const std::string name = kernel_name_from_signature(__PRETTY_FUNCTION__);
    return name.c_str();
}

// Validates and queues a grid; `body` runs the kernel for the calling emulated thread.
// Records and returns the error of a refused launch.
cudaError_t submit_launch(const char* kernel_name, dim3 grid, dim3 block,
                          std::size_t dynamic_shared_bytes, cudaStream_t stream,
                          bool cooperative, std::function<void()> body);

template <auto Kernel, class... Args>
std::function<void()> bind_kernel_arguments(Args&&... args) {
    using Parameters = typename kernel_parameters<decltype(Kernel)>::type;
    static_assert(std::tuple_size_v<Parameters> == sizeof...(Args),
                  "a kernel launch must pass exactly one argument per kernel parameter");
    // Every emulated thread gets its own copy of the parameters, as on the device.
    return [parameters = Parameters(std::forward<Args>(args)...)] {
        std::apply(Kernel, parameters);
    };
}

}  // namespace detail

// An asynchronous launch; configuration errors are left as the last error.
template <auto Kernel, class... Args>
void launch(dim3 grid, dim3 block, std::size_t dynamic_shared_bytes, cudaStream_t stream,
            Args&&... args) {
    (void)detail::submit_launch(detail::kernel_name<Kernel>(), grid, block,
                                dynamic_shared_bytes, stream, false,
                                detail::bind_kernel_arguments<Kernel>(std::forward<Args>(args)...));
}

// A launch whose blocks all run at once, so grid-wide barriers complete. Refused with
// cudaErrorNotSupported when the device lacks the cooperative-launch attribute and with
// cudaErrorCooperativeLaunchTooLarge when the grid exceeds what is resident at once
// (occupancy x multiprocessors).
template <auto Kernel, class... Args>
cudaError_t launch_cooperative(dim3 grid, dim3 block, std::size_t dynamic_shared_bytes,
                               cudaStream_t stream, Args&&... args) {
    return detail::submit_launch(detail::kernel_name<Kernel>(), grid, block,
                                 dynamic_shared_bytes, stream, true,
                                 detail::bind_kernel_arguments<Kernel>(std::forward<Args>(args)...));
}

}  // namespace hostcuda
