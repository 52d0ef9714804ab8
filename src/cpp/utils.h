// Device utilities of the backend: stream-ordered result deleter, synchronous
// allocation helpers, the two Thrust execution policies with the allocator that gives
// the stream policy its temporary storage, and Thrust algorithms queued without a wait.
#pragma once

#include "cuda_check.h"
#include "device_allocation.h"
#include "platform.h"

#include <thrust/execution_policy.h>
#if defined(VORTAN_HOST_PLATFORM)
#include "host_task.h"

#include <hostcuda/float_mode.h>
#else
#include <thrust/system/cuda/execution_policy.h>
#endif

#include <cstddef>
#include <memory>
#include <type_traits>

// Frees a query result on the stream it was produced on. Never reports. A stream that
// is gone (destroyed by the caller while the result lived on) cannot take the free: the
// memory is then released by a synchronous free on the current device, which the
// binding makes the result's own, instead of being lost.
struct CudaDeleter {
    cudaStream_t stream = nullptr;
    void operator()(void* p) const {
        if (p != nullptr && cudaFreeAsync(p, stream) != cudaSuccess) {
            (void)cudaFree(p);
            // The refused calls are handled here: their error must not be taken later
            // for the failure of an unrelated launch.
            (void)cudaGetLastError();
        }
    }
};

// Owning pointer to a device array released through CudaDeleter.
template <typename T>
using DeviceArray = std::unique_ptr<T[], CudaDeleter>;

namespace vortan_cuda {

// The array of `count` floats a query writes its answers into, allocated on the query
// stream (a failure raises, see allocate_on_stream). It is freed on that stream when the
// caller drops it, and also when a later step of the query raises (a failed launch), so
// a failing query leaks nothing and never hands back values it did not compute.
inline DeviceArray<float> allocate_query_result(std::size_t count, cudaStream_t stream) {
    return DeviceArray<float>(allocate_on_stream<float>(count, stream), CudaDeleter{stream});
}

#if defined(VORTAN_HOST_PLATFORM)
// A Thrust host policy for device algorithms, which run on the calling thread here: for
// as long as this temporary lives, i.e. the algorithm call it is passed to, the thread
// computes in the device's float mode and sees the current device's __constant__ values
// (d_scene_params), as the algorithm's functors would on the device.
// A thread other than the caller's (a stream's worker) names the device.
template <typename Policy>
struct HostDevicePolicy : Policy {
    explicit HostDevicePolicy(Policy const& policy) : Policy(policy) {}
    HostDevicePolicy(Policy const& policy, int device) : Policy(policy), device_variables(device) {}
    hostcuda::DeviceFloatMode float_mode;
    hostcuda::DeviceVariablesScope device_variables;
};
#endif

// Temporary storage of Thrust algorithms, allocated and freed in order on one stream
// (cudaMallocAsync, cudaFreeAsync): Thrust's own resource takes it with cudaMalloc and
// cudaFree, and a cudaFree waits for the whole device, so one engine's queries would
// stall the work of every other stream. A failed allocation raises like
// allocate_on_stream, which Thrust passes on to the algorithm's caller.
class StreamOrderedAllocator {
public:
    using value_type = char;
    explicit StreamOrderedAllocator(cudaStream_t stream) : stream_(stream) {}
    char* allocate(std::size_t bytes) { return allocate_on_stream<char>(bytes, stream_); }
    void deallocate(char* p, std::size_t) { free_on_stream(p, stream_); }

private:
    cudaStream_t stream_;
};

// cudaMalloc on the current device; reports a failure and returns null.
void* cuda_allocate(std::size_t bytes);
// cudaFree when non-null; reports a failure.
void cuda_free(void* p);
// p[0 .. n-1] = value on Thrust's default device policy; returns after completion.
void thrust_fill_float(float* p, std::size_t n, float value);

// Thrust's blocking execute-on-stream policy bound to one stream: every algorithm run
// with get() returns only after the stream has drained, and takes its temporary storage
// from the stream's pool (StreamOrderedAllocator). The policy refers to this object,
// which must outlive the algorithm call.
class StreamPolicy {
public:
    explicit StreamPolicy(cudaStream_t stream) : stream_(stream), allocator_(stream) {}
    cudaStream_t stream() const { return stream_; }
    auto get() const {
#if defined(VORTAN_HOST_PLATFORM)
        // Host algorithms run on the calling thread: drain the stream first so they see
        // everything enqueued before them, exactly as the device algorithm would.
        drain_before_host_algorithm(stream_);
        using Policy = decltype(thrust::cpp::par(allocator_));
        return HostDevicePolicy<Policy>(thrust::cpp::par(allocator_));
#else
        return thrust::cuda::par(allocator_).on(stream_);
#endif
    }

private:
#if defined(VORTAN_HOST_PLATFORM)
    static void drain_before_host_algorithm(cudaStream_t stream);
#endif
    cudaStream_t stream_;
    mutable StreamOrderedAllocator allocator_;  // Thrust's policies take it by reference
};

// Thrust's default device policy (legacy default stream); blocking.
inline auto default_policy() {
#if defined(VORTAN_HOST_PLATFORM)
    // The legacy default stream orders after all blocking streams of the device.
    (void)VORTAN_CUDA_CHECK(cudaStreamSynchronize(nullptr));
    using Policy = std::remove_cv_t<decltype(thrust::cpp::par)>;
    return HostDevicePolicy<Policy>(thrust::cpp::par);
#else
    return thrust::device;
#endif
}

// Queues Thrust algorithms on `stream` without waiting on the host: `algorithms(policy)`
// runs them with Thrust's non-blocking policy on the stream (temporary storage from the
// stream's pool), so the call returns as soon as they are enqueued. On the host target,
// where algorithms run on a thread rather than the device, it runs as a host task in the
// stream's order, with the device's float mode and variables. Only for algorithms whose
// results stay on the device; `algorithms` must hold everything it uses by value.
template <typename Algorithms>
void enqueue_algorithms(cudaStream_t stream, Algorithms algorithms) {
#if defined(VORTAN_HOST_PLATFORM)
    int device = 0;
    VORTAN_CUDA_REQUIRE(cudaGetDevice(&device));
    VORTAN_CUDA_REQUIRE(vortan::enqueue_host_task(stream, [algorithms, device] {
        using Policy = std::remove_cv_t<decltype(thrust::cpp::par)>;
        algorithms(HostDevicePolicy<Policy>(thrust::cpp::par, device));
    }));
#else
    StreamOrderedAllocator allocator(stream);
    algorithms(thrust::cuda::par_nosync(allocator).on(stream));
#endif
}

}  // namespace vortan_cuda
