// Error reporting convention and the device utilities every host part relies on.
#include "utils.h"

#include <hostcuda/testing.h>

#include <gtest/gtest.h>
#include <thrust/reduce.h>
#include <thrust/sequence.h>
#include <thrust/sort.h>
#include <thrust/transform.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string error_line(const char* file, int line, cudaError_t code) {
    return std::string("CUDA Runtime Error: ") + file + ":" + std::to_string(line) + ":" +
           std::to_string(static_cast<int>(code)) + " = " + cudaGetErrorString(code) + "\n";
}

// Spins until the host stores a nonzero value, which keeps its stream busy and holds back whatever
// is queued behind it. The kernel reads a host atomic through a plain pointer, so that atomic has
// to stay alive until the kernel has finished.
__global__ void wait_for_host_kernel(const std::atomic<int>* release) {
    while (release->load() == 0) {
    }
}

// Each thread writes its own global index. The guard is needed because callers round the block
// count up: n = 1000 with blocks of 256 gives (1000 + 255) / 256 = 4 blocks, so 1024 threads run
// and the last 24 must not write.
__global__ void write_index_kernel(float* out, unsigned n) {
    unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[i] = static_cast<float>(i);
}

// Tells the two float modes apart: 1e-20 squared is about 1e-40, below the smallest normal float
// (about 1.2e-38), so it becomes zero where subnormals are flushed and stays nonzero where they
// are kept.
struct Square {
    __device__ float operator()(float x) const { return x * x; }
};

// Opens `release` once the calling thread has had time to block on the device.
std::thread release_later(std::atomic<int>& release) {
    // The lambda holds a reference to the caller's atomic, so the caller must join the thread
    // before that atomic goes out of scope.
    return std::thread([&release] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release.store(1);
    });
}

}  // namespace

TEST(ErrorReporting, FailurePrintsFileLineCodeAndTextWithoutRaising) {
    testing::internal::CaptureStderr();
    // The expected line number is that of the very next line, so the check must stay directly
    // below this one with nothing inserted between them.
    const int line = __LINE__ + 1;
    const cudaError_t code = VORTAN_CUDA_CHECK(cudaErrorInvalidValue);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, cudaErrorInvalidValue);
    EXPECT_EQ(printed, error_line(__FILE__, line, cudaErrorInvalidValue));
}

TEST(ErrorReporting, SuccessPrintsNothing) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(VORTAN_CUDA_CHECK(cudaSuccess), cudaSuccess);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(CudaAllocate, FailureGivesNullAndReportsTheLine) {
    // Makes the allocation below fail on demand. It is switched off again with 0 before the
    // checks, so that later tests can allocate.
    hostcuda::testing::fail_allocation(1);
    testing::internal::CaptureStderr();
    void* p = vortan_cuda::cuda_allocate(256);
    const std::string printed = testing::internal::GetCapturedStderr();
    hostcuda::testing::fail_allocation(0);
    EXPECT_EQ(p, nullptr);
    EXPECT_NE(printed.find("CUDA Runtime Error: "), std::string::npos);
    EXPECT_NE(printed.find("utils.cu:"), std::string::npos);
    // The number is the value of cudaErrorMemoryAllocation, 2. The line within utils.cu is left
    // out of the match, so edits to that file do not break this test.
    EXPECT_NE(printed.find(":2 = " + std::string(cudaGetErrorString(cudaErrorMemoryAllocation))),
              std::string::npos);
    (void)cudaGetLastError();
}

TEST(CudaAllocate, AllocateAndFreeRoundTrip) {
    int device = 0;
    ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
    // Counts are compared with this starting value rather than with zero, so allocations still
    // held from elsewhere do not matter.
    const auto live = hostcuda::testing::live_allocations(device);
    void* p = vortan_cuda::cuda_allocate(1024);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(hostcuda::testing::live_allocations(device), live + 1);
    vortan_cuda::cuda_free(p);
    vortan_cuda::cuda_free(nullptr);
    EXPECT_EQ(hostcuda::testing::live_allocations(device), live);
}

TEST(CudaFree, FailureIsReportedWithTheLineAndNotRaised) {
    // The address of a stack variable was never handed out by the device allocator, so freeing it
    // gives cudaErrorInvalidValue, code 1.
    int host_value = 0;
    testing::internal::CaptureStderr();
    vortan_cuda::cuda_free(&host_value);
    const std::string printed = testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can match only at the start, so this requires the
    // message to be the first thing printed.
    EXPECT_EQ(printed.rfind("CUDA Runtime Error: ", 0), 0u) << printed;
    EXPECT_NE(printed.find("utils.cu:"), std::string::npos) << printed;
    EXPECT_NE(printed.find(":1 = " + std::string(cudaGetErrorString(cudaErrorInvalidValue)) + "\n"),
              std::string::npos)
        << printed;
    (void)cudaGetLastError();
}

TEST(CudaDeleter, FreesOnItsStreamInStreamOrderAndIgnoresNull) {
    int device = 0;
    ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    const auto live = hostcuda::testing::live_allocations(device);

    void* p = nullptr;
    ASSERT_EQ(cudaMallocAsync(&p, 64, stream), cudaSuccess);
    std::atomic<int> release{0};
    // With this kernel waiting on the stream, a free queued behind it cannot run until the host
    // sets the flag.
    vortan::launch<wait_for_host_kernel>(dim3(1), dim3(1), 0, stream, &release);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);

    // The deleter has to return without waiting. This same thread sets the flag further down, so a
    // blocking free would hang the test here.
    CudaDeleter{stream}(p);
    // The stream is still blocked in the kernel: the free must not have happened yet.
    EXPECT_EQ(hostcuda::testing::live_allocations(device), live + 1);
    release.store(1);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_EQ(hostcuda::testing::live_allocations(device), live);

    CudaDeleter{stream}(nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

TEST(CudaDeleter, StreamDestroyedMeanwhileFallsBackToASynchronousFree) {
    int device = 0;
    ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    const auto live = hostcuda::testing::live_allocations(device);
    void* p = nullptr;
    ASSERT_EQ(cudaMallocAsync(&p, 64, stream), cudaSuccess);
    std::atomic<int> release{0};
    vortan::launch<wait_for_host_kernel>(dim3(1), dim3(1), 0, stream, &release);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    // Destroyed with its work still running, as a framework may drop a stream.
    ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);

    // Here the free is expected to block, so the flag must be set from another thread. Until the
    // join below, use only EXPECT checks: a failing ASSERT would return with the thread still
    // joinable, and its destructor would end the program.
    std::thread releaser = release_later(release);
    testing::internal::CaptureStderr();
    CudaDeleter{stream}(p);
    // The flag starts at 0 and is set only by the helper thread, so reading 1 here shows that the
    // deleter did not return before the kernel was let go.
    EXPECT_EQ(release.load(), 1);  // the free waited for the work that used the memory
    EXPECT_EQ(hostcuda::testing::live_allocations(device), live);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Nothing is left for the next launch check to take as its own failure.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    releaser.join();
}

TEST(ThrustFillFloat, FillsAndCompletesBeforeReturning) {
    const std::size_t n = 1000;
    auto* p = static_cast<float*>(vortan_cuda::cuda_allocate(n * sizeof(float)));
    ASSERT_NE(p, nullptr);
    vortan_cuda::thrust_fill_float(p, n, 0.5f);
    std::vector<float> host(n);
    ASSERT_EQ(cudaMemcpy(host.data(), p, n * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    // 0.5 is exactly representable as a float, so exact comparison is right.
    for (float v : host) ASSERT_EQ(v, 0.5f);
    vortan_cuda::cuda_free(p);
}

// The legacy default stream that the fill runs on orders after work already queued on a
// blocking stream: the fill must overwrite what that work writes, not be overwritten.
TEST(ThrustFillFloat, RunsAfterWorkPendingOnABlockingStream) {
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    const unsigned n = 1000;
    auto* p = static_cast<float*>(vortan_cuda::cuda_allocate(n * sizeof(float)));
    ASSERT_NE(p, nullptr);
    std::atomic<int> release{0};
    vortan::launch<wait_for_host_kernel>(dim3(1), dim3(1), 0, stream, &release);
    // Queued behind the waiting kernel, this write is still pending when the fill is called. If
    // the fill ran first, the indices 0 to 999 would replace its values and the comparison with -2
    // would fail.
    vortan::launch<write_index_kernel>(dim3((n + 255) / 256), dim3(256), 0, stream, p, n);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    std::thread releaser = release_later(release);
    vortan_cuda::thrust_fill_float(p, n, -2.0f);
    releaser.join();
    std::vector<float> host(n);
    ASSERT_EQ(cudaMemcpy(host.data(), p, n * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    for (float v : host) ASSERT_EQ(v, -2.0f);
    vortan_cuda::cuda_free(p);
    ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

// Thrust's algorithms are device work: their functors compute in the device's float mode,
// where a product in the subnormal range is flushed to zero, on either policy.
TEST(ThrustPolicies, FunctorsComputeInTheDeviceFloatMode) {
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    const std::vector<float> host_in = {1e-20f, 3.0f};
    float* in = static_cast<float*>(vortan_cuda::cuda_allocate(2 * sizeof(float)));
    float* out = static_cast<float*>(vortan_cuda::cuda_allocate(2 * sizeof(float)));
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(cudaMemcpy(in, host_in.data(), 2 * sizeof(float), cudaMemcpyHostToDevice),
              cudaSuccess);
    // -1 is neither of the expected results, 0 and 9, so a copy that wrote nothing would be
    // noticed.
    float host_out[2] = {-1.0f, -1.0f};

    thrust::transform(vortan_cuda::StreamPolicy(stream).get(), in, in + 2, out, Square{});
    ASSERT_EQ(cudaMemcpy(host_out, out, sizeof(host_out), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(host_out[0], 0.0f);
    EXPECT_EQ(host_out[1], 9.0f);

    host_out[0] = host_out[1] = -1.0f;
    thrust::transform(vortan_cuda::default_policy(), in, in + 2, out, Square{});
    ASSERT_EQ(cudaMemcpy(host_out, out, sizeof(host_out), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(host_out[0], 0.0f);
    EXPECT_EQ(host_out[1], 9.0f);

    // The calling thread has its own float mode back.
    volatile float tiny = 1e-20f;
    // The volatile operand keeps the compiler from working out the product in advance, so it is
    // computed in the thread's current mode. Had flushing stayed on, the class would be FP_ZERO.
    EXPECT_EQ(std::fpclassify(tiny * tiny), FP_SUBNORMAL);
    vortan_cuda::cuda_free(in);
    vortan_cuda::cuda_free(out);
    ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

TEST(StreamPolicy, AlgorithmSeesEarlierWorkOfItsStream) {
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    const unsigned n = 1000;
    float* values = nullptr;
    ASSERT_EQ(cudaMallocAsync(&values, n * sizeof(float), stream), cudaSuccess);
    vortan::launch<write_index_kernel>(dim3((n + 255) / 256), dim3(256), 0, stream, values, n);
    // The sum comes back by value, so the call has to wait for the result, and no separate
    // synchronisation is needed before the check.
    const float sum = thrust::reduce(vortan_cuda::StreamPolicy(stream).get(), values, values + n);
    // 0 + 1 + ... + 999 = 999 * 1000 / 2 = 499500. Partial sums are whole numbers below 2^24,
    // which float holds exactly, so the order of the additions cannot change the result.
    EXPECT_EQ(sum, 499500.0f);
    ASSERT_EQ(cudaFreeAsync(values, stream), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

// The stream policy's temporary storage (a sort's buffers) is allocated and freed in order
// on its stream, never with cudaMalloc or cudaFree, and none of it outlives the stream.
TEST(StreamPolicy, TemporaryStorageIsStreamOrdered) {
    cudaStream_t stream = nullptr;
    // A non-blocking stream has no implicit ordering with the legacy default stream, so work put
    // there by mistake would not be ordered by accident.
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
    const unsigned n = 5000;
    std::vector<uint64_t> host_keys(n);
    // The product wraps at 32 bits before the remainder is taken, giving scrambled keys that start
    // 0, 761, 226, 987. With 5000 keys below 1000, duplicates are certain.
    for (unsigned i = 0; i < n; ++i) host_keys[i] = (i * 2654435761u) % 1000;
    uint64_t* keys = nullptr;
    uint32_t* values = nullptr;
    ASSERT_EQ(cudaMallocAsync(&keys, n * sizeof(uint64_t), stream), cudaSuccess);
    ASSERT_EQ(cudaMallocAsync(&values, n * sizeof(uint32_t), stream), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(keys, host_keys.data(), n * sizeof(uint64_t), cudaMemcpyHostToDevice,
                              stream),
              cudaSuccess);
    // Wait for the setup to finish before taking the counts, so that they include keys and values
    // and later changes come from the algorithms.
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    const std::size_t live = hostcuda::testing::live_allocations(0);
    const std::size_t allocations = hostcuda::testing::allocation_count();
    const std::size_t synchronising = hostcuda::testing::device_synchronising_calls();
    {
        // The inner scope destroys the policy before the counts are compared, so nothing it owns
        // can still be held at that point.
        const vortan_cuda::StreamPolicy policy(stream);
        thrust::sequence(policy.get(), values, values + n, 0u);
        thrust::stable_sort_by_key(policy.get(), keys, keys + n, values);
    }
    // If the sort had allocated nothing, the checks that follow would say nothing about temporary
    // storage.
    EXPECT_GT(hostcuda::testing::allocation_count(), allocations);  // the sort's buffers
    EXPECT_EQ(hostcuda::testing::device_synchronising_calls(), synchronising);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    // Stream-ordered frees take effect only when the stream reaches them, so the live count is
    // compared after the synchronisation.
    EXPECT_EQ(hostcuda::testing::live_allocations(0), live);
    std::vector<uint64_t> sorted(n);
    ASSERT_EQ(cudaMemcpy(sorted.data(), keys, n * sizeof(uint64_t), cudaMemcpyDeviceToHost),
              cudaSuccess);
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
    // Both arrays came from the stream's allocator and are freed on it. The stream is then drained
    // before it is destroyed, so the frees have completed.
    ASSERT_EQ(cudaFreeAsync(keys, stream), cudaSuccess);
    ASSERT_EQ(cudaFreeAsync(values, stream), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}
