// Device utilities of the backend: stream-ordered result deleter, synchronous
// allocation helpers and the two Thrust execution policies.
#pragma once

#include "cuda_check.h"
#include "platform.h"

#include <thrust/execution_policy.h>
#if defined(VORTAN_HOST_PLATFORM)
#include <hostcuda/float_mode.h>
#else
#include <thrust/system/cuda/execution_policy.h>
#endif

#include <cstddef>
#include <memory>
#include <type_traits>

// Frees a query result on the stream it was produced on. Never reports.
struct CudaDeleter {
    cudaStream_t stream = nullptr;
    void operator()(void* p) const {
        if (p != nullptr) {
            (void)cudaFreeAsync(p, stream);
        }
    }
};

// Owning pointer to a device array released through CudaDeleter.
template <typename T>
using DeviceArray = std::unique_ptr<T[], CudaDeleter>;

namespace vortan_cuda {

#if defined(VORTAN_HOST_PLATFORM)
// Thrust's host policy for device algorithms, which run on the calling thread here: for
// as long as this temporary lives, i.e. the algorithm call it is passed to, the thread
// computes in the device's float mode and sees the current device's __constant__ values
// (d_scene_params), as the algorithm's functors would on the device.
struct HostDevicePolicy : std::remove_cv_t<decltype(thrust::cpp::par)> {
    HostDevicePolicy() {}
    hostcuda::DeviceFloatMode float_mode;
    hostcuda::DeviceVariablesScope device_variables;
};
#endif

// cudaMalloc on the current device; reports a failure and returns null.
void* cuda_allocate(std::size_t bytes);
// cudaFree when non-null; reports a failure.
void cuda_free(void* p);
// p[0 .. n-1] = value on Thrust's default device policy; returns after completion.
void thrust_fill_float(float* p, std::size_t n, float value);

// Thrust's blocking execute-on-stream policy bound to one stream: every algorithm run
// with get() returns only after the stream has drained.
class StreamPolicy {
public:
    explicit StreamPolicy(cudaStream_t stream) : stream_(stream) {}
    cudaStream_t stream() const { return stream_; }
    auto get() const {
#if defined(VORTAN_HOST_PLATFORM)
        // Host algorithms run on the calling thread: drain the stream first so they see
        // everything enqueued before them, exactly as the device algorithm would.
        drain_before_host_algorithm(stream_);
        return HostDevicePolicy();
#else
        return thrust::cuda::par.on(stream_);
#endif
    }

private:
#if defined(VORTAN_HOST_PLATFORM)
    static void drain_before_host_algorithm(cudaStream_t stream);
#endif
    cudaStream_t stream_;
};

// Thrust's default device policy (legacy default stream); blocking.
inline auto default_policy() {
#if defined(VORTAN_HOST_PLATFORM)
    // The legacy default stream orders after all blocking streams of the device.
    (void)VORTAN_CUDA_CHECK(cudaStreamSynchronize(nullptr));
    return HostDevicePolicy();
#else
    return thrust::device;
#endif
}

}  // namespace vortan_cuda
