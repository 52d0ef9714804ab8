// The one place where the two targets differ: the CUDA toolkit on the cuda target, the
// host platform layer (platform/hostcuda) on the host target. Everything else in src/
// is written once against the names below.
#pragma once

#include <cstddef>
#include <tuple>
#include <utility>

#if defined(VORTAN_HOST_PLATFORM)
#include <hostcuda/cuda.h>
#else
#include <cooperative_groups.h>
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>
#endif

namespace vortan {

namespace detail {
template <typename F> struct kernel_signature;
template <typename... P> struct kernel_signature<void (*)(P...)> {
    using params = std::tuple<P...>;
};
}  // namespace detail

// launch<kernel>(grid, block, dynamic shared bytes, stream, args...): an asynchronous
// kernel launch; configuration errors are left as the runtime's last error.
template <auto Kernel, typename... Args>
inline void launch(dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream,
                   Args&&... args) {
#if defined(VORTAN_HOST_PLATFORM)
    hostcuda::launch<Kernel>(grid, block, shared_bytes, stream, std::forward<Args>(args)...);
#elif defined(__CUDACC__)
    Kernel<<<grid, block, shared_bytes, stream>>>(std::forward<Args>(args)...);
#else
    // Plain C++ translation units of the cuda target (the Python binding) include the
    // shared headers but launch nothing themselves.
    static_assert(sizeof...(Args) != sizeof...(Args), "kernels are launched from .cu sources only");
#endif
}

// A launch whose blocks are all resident at once, so grid-wide barriers complete.
template <auto Kernel, typename... Args>
inline cudaError_t launch_cooperative(dim3 grid, dim3 block, std::size_t shared_bytes,
                                      cudaStream_t stream, Args&&... args) {
#if defined(VORTAN_HOST_PLATFORM)
    return hostcuda::launch_cooperative<Kernel>(grid, block, shared_bytes, stream,
                                                std::forward<Args>(args)...);
#else
    // The runtime reads each argument through a pointer, so every argument must first
    // take the exact type of its kernel parameter.
    using Params = typename detail::kernel_signature<decltype(Kernel)>::params;
    Params converted(std::forward<Args>(args)...);
    return std::apply(
        [&](auto&... p) {
            void* pointers[] = {static_cast<void*>(&p)...};
            return cudaLaunchCooperativeKernel(reinterpret_cast<const void*>(Kernel), grid,
                                               block, pointers, shared_bytes, stream);
        },
        converted);
#endif
}

}  // namespace vortan

// Loop unrolling hints for device loops (nvcc's device pass only: the host compiler has
// its own say, also over the host side of __host__ __device__ functions).
#if defined(__CUDA_ARCH__)
#define VORTAN_UNROLL _Pragma("unroll")
#define VORTAN_NO_UNROLL _Pragma("unroll 1")
#else
#define VORTAN_UNROLL
#define VORTAN_NO_UNROLL
#endif

// Declares `name` as an `unsigned char*` to the block's dynamic shared memory
// (16-byte aligned).
#if defined(VORTAN_HOST_PLATFORM)
#define VORTAN_DYNAMIC_SHARED(name) \
    unsigned char* name = ::hostcuda::dynamic_shared_memory()
#else
#define VORTAN_DYNAMIC_SHARED(name)                              \
    extern __shared__ __align__(16) unsigned char name##_raw[]; \
    unsigned char* name = name##_raw
#endif
