// Streams and events: asynchronous queueing, order, waits (also across devices), handle
// checks and clean exit with a busy device.
#include "test_runtime_support.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

namespace {

using hostcuda_test::Gate;

void add_to_bytes(unsigned char* p, int n, int amount) {
    for (int i = 0; i < n; ++i) {
        p[i] = static_cast<unsigned char>(p[i] + amount);
    }
}

void store_int(int* out, int value) { *out = value; }

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST(RuntimeStreams, AsyncOperationsRunInStreamOrderAfterTheCallsReturn) {
    constexpr int n = 1000;
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    unsigned char *a = nullptr, *b = nullptr;
    ASSERT_EQ(cudaMallocAsync(&a, n, stream), cudaSuccess);
    ASSERT_EQ(cudaMallocAsync(&b, n, stream), cudaSuccess);
    std::vector<unsigned char> host(n, 0);
    {
        Gate gate(stream);
        EXPECT_EQ(cudaMemsetAsync(a, 5, n, stream), cudaSuccess);
        hostcuda::launch<add_to_bytes>(dim3(1), dim3(1), 0, stream, a, n, 10);  // 15
        EXPECT_EQ(cudaMemcpyAsync(b, a, n, cudaMemcpyDeviceToDevice, stream), cudaSuccess);
        EXPECT_EQ(cudaMemsetAsync(a, 0, n, stream), cudaSuccess);
        hostcuda::launch<add_to_bytes>(dim3(1), dim3(1), 0, stream, b, n, 3);  // 18
        EXPECT_EQ(cudaMemcpyAsync(host.data(), b, n, cudaMemcpyDeviceToHost, stream), cudaSuccess);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);

        EXPECT_EQ(cudaStreamQuery(stream), cudaErrorNotReady);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // "not ready" is an answer, not an error
        EXPECT_EQ(host[0], 0);
        gate.open();
        EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    }
    EXPECT_EQ(cudaStreamQuery(stream), cudaSuccess);
    EXPECT_EQ(host, std::vector<unsigned char>(n, 18));
    EXPECT_EQ(cudaFreeAsync(a, stream), cudaSuccess);
    EXPECT_EQ(cudaFreeAsync(b, stream), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

TEST(RuntimeStreams, LegacyDefaultStreamSynchronisationCoversBlockingStreams) {
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    int* value = nullptr;
    ASSERT_EQ(cudaMalloc(&value, sizeof(int)), cudaSuccess);
    int host = 0;
    {
        Gate gate(stream);
        hostcuda::launch<store_int>(dim3(1), dim3(1), 0, stream, value, 7);
        EXPECT_EQ(cudaStreamQuery(nullptr), cudaErrorNotReady);
        gate.open();
        EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
        EXPECT_EQ(cudaStreamQuery(stream), cudaSuccess);
    }
    EXPECT_EQ(cudaMemcpy(&host, value, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(host, 7);
    EXPECT_EQ(cudaFree(value), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

TEST(RuntimeStreams, InvalidOrDestroyedHandlesAreReportedNotDereferenced) {
    cudaStream_t destroyed = nullptr;
    ASSERT_EQ(cudaStreamCreate(&destroyed), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(destroyed), cudaSuccess);
    cudaEvent_t event = nullptr;
    ASSERT_EQ(cudaEventCreate(&event), cudaSuccess);
    int host = 0;
    void* device_memory = nullptr;
    ASSERT_EQ(cudaMalloc(&device_memory, 16), cudaSuccess);

    for (cudaStream_t bad : {destroyed, reinterpret_cast<cudaStream_t>(0xdeadbeef0ull)}) {
        const std::vector<std::function<cudaError_t()>> calls = {
            [&] { return cudaStreamSynchronize(bad); },
            [&] { return cudaStreamQuery(bad); },
            [&] { return cudaStreamDestroy(bad); },
            [&] { return cudaStreamWaitEvent(bad, event, 0); },
            [&] { return cudaEventRecord(event, bad); },
            [&] { return cudaMemsetAsync(device_memory, 0, 16, bad); },
            [&] { return cudaMemcpyAsync(&host, device_memory, 4, cudaMemcpyDeviceToHost, bad); },
            [&] { return cudaFreeAsync(device_memory, bad); },
            [&] {
                void* p = reinterpret_cast<void*>(0x1);
                cudaError_t status = cudaMallocAsync(&p, 16, bad);
                EXPECT_EQ(p, nullptr);
                return status;
            },
            [&] {
                hostcuda::launch<store_int>(dim3(1), dim3(1), 0, bad, &host, 1);
                return cudaPeekAtLastError();
            },
        };
        for (std::size_t i = 0; i < calls.size(); ++i) {
            (void)cudaGetLastError();
            EXPECT_EQ(calls[i](), cudaErrorInvalidResourceHandle) << "call " << i;
            EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle) << "call " << i;
        }
    }
    EXPECT_EQ(cudaStreamDestroy(nullptr), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventDestroy(event), cudaSuccess);
    for (const auto& call : std::vector<std::function<cudaError_t()>>{
             [&] { return cudaEventQuery(event); },
             [&] { return cudaEventSynchronize(event); },
             [&] { return cudaEventRecord(event, nullptr); },
             [&] { return cudaStreamWaitEvent(nullptr, event, 0); },
             [&] { return cudaEventDestroy(event); },
         }) {
        EXPECT_EQ(call(), cudaErrorInvalidResourceHandle);
    }
    EXPECT_EQ(host, 0);  // nothing ran
    EXPECT_EQ(cudaFree(device_memory), cudaSuccess);
    (void)cudaGetLastError();
}

TEST(RuntimeEvents, StreamWaitingOnAnEventSeesTheWorkRecordedBeforeIt) {
    cudaStream_t producer = nullptr, consumer = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&producer, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaStreamCreateWithFlags(&consumer, cudaStreamNonBlocking), cudaSuccess);
    cudaEvent_t done = nullptr;
    ASSERT_EQ(cudaEventCreateWithFlags(&done, cudaEventDisableTiming), cudaSuccess);
    EXPECT_EQ(cudaEventQuery(done), cudaSuccess);  // never recorded: complete
    int* value = nullptr;
    ASSERT_EQ(cudaMalloc(&value, sizeof(int)), cudaSuccess);
    int host = 0;
    {
        Gate gate(producer);  // the "slow op"
        hostcuda::launch<store_int>(dim3(1), dim3(1), 0, producer, value, 42);
        EXPECT_EQ(cudaEventRecord(done, producer), cudaSuccess);
        EXPECT_EQ(cudaStreamWaitEvent(consumer, done, 0), cudaSuccess);
        EXPECT_EQ(cudaMemcpyAsync(&host, value, sizeof(int), cudaMemcpyDeviceToHost, consumer),
                  cudaSuccess);
        EXPECT_EQ(cudaEventQuery(done), cudaErrorNotReady);
        EXPECT_EQ(cudaStreamQuery(consumer), cudaErrorNotReady);
        gate.open();
        EXPECT_EQ(cudaEventSynchronize(done), cudaSuccess);
        EXPECT_EQ(cudaEventQuery(done), cudaSuccess);
        EXPECT_EQ(cudaStreamSynchronize(consumer), cudaSuccess);
    }
    EXPECT_EQ(host, 42);
    float ms = 0;
    EXPECT_EQ(cudaEventElapsedTime(&ms, done, done), cudaErrorInvalidResourceHandle);  // no timing
    EXPECT_EQ(cudaFree(value), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(done), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(producer), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(consumer), cudaSuccess);
    (void)cudaGetLastError();
}

TEST(RuntimeEvents, ElapsedTimeSpansTheWorkBetweenTwoRecords) {
    cudaEvent_t start = nullptr, stop = nullptr;
    ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&stop), cudaSuccess);
    float ms = -1;
    EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaErrorInvalidResourceHandle);  // unrecorded
    {
        Gate gate(nullptr);
        EXPECT_EQ(cudaEventRecord(start), cudaSuccess);
        hostcuda::launch<sleep_ms>(dim3(1), dim3(1), 0, nullptr, 30);
        EXPECT_EQ(cudaEventRecord(stop), cudaSuccess);
        EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaErrorNotReady);
        gate.open();
        EXPECT_EQ(cudaEventSynchronize(stop), cudaSuccess);
    }
    EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaSuccess);
    EXPECT_GE(ms, 30.0f);
    EXPECT_EQ(cudaEventDestroy(start), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(stop), cudaSuccess);
    (void)cudaGetLastError();
}

TEST(RuntimeEvents, WaitAcrossTwoDevices) {
    HOSTCUDA_EXPECT_IN_FRESH_PROCESS({
        setenv("HOSTCUDA_DEVICE_COUNT", "2", 1);
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        cudaStream_t on_device0 = nullptr;
        cudaEvent_t recorded0 = nullptr;
        int* value = nullptr;
        ASSERT_EQ(cudaStreamCreate(&on_device0), cudaSuccess);
        ASSERT_EQ(cudaEventCreate(&recorded0), cudaSuccess);
        ASSERT_EQ(cudaMalloc(&value, sizeof(int)), cudaSuccess);
        int host = 0;
        unsigned char* flag1 = nullptr;
        {
            Gate gate(on_device0);
            hostcuda::launch<store_int>(dim3(1), dim3(1), 0, on_device0, value, 99);
            EXPECT_EQ(cudaEventRecord(recorded0, on_device0), cudaSuccess);

            ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
            // Device 1 has its own worker: device 0 being held does not hold it.
            ASSERT_EQ(cudaMalloc(&flag1, 1), cudaSuccess);
            EXPECT_EQ(cudaMemset(flag1, 1, 1), cudaSuccess);

            cudaStream_t on_device1 = nullptr;
            ASSERT_EQ(cudaStreamCreate(&on_device1), cudaSuccess);
            // An event may only be recorded on its own device's streams.
            EXPECT_EQ(cudaEventRecord(recorded0, on_device1), cudaErrorInvalidResourceHandle);
            EXPECT_EQ(cudaStreamWaitEvent(on_device1, recorded0, 0), cudaSuccess);
            EXPECT_EQ(cudaMemcpyAsync(&host, value, sizeof(int), cudaMemcpyDefault, on_device1),
                      cudaSuccess);
            EXPECT_EQ(cudaStreamQuery(on_device1), cudaErrorNotReady);
            EXPECT_EQ(host, 0);
            gate.open();
            EXPECT_EQ(cudaStreamSynchronize(on_device1), cudaSuccess);
            EXPECT_EQ(host, 99);
            EXPECT_EQ(cudaStreamDestroy(on_device1), cudaSuccess);
        }
        EXPECT_EQ(cudaFree(flag1), cudaSuccess);
        EXPECT_EQ(cudaFree(value), cudaSuccess);
    });
}

TEST(RuntimeStreams, ProcessExitsCleanlyWhileADeviceIsBusy) {
    HOSTCUDA_EXPECT_IN_FRESH_PROCESS({
        hostcuda_test::GateState* state = new hostcuda_test::GateState;  // never opened
        hostcuda::launch<hostcuda_test::hold_until_open>(dim3(1), dim3(1), 0, nullptr, state);
        void* p = nullptr;
        EXPECT_EQ(cudaMallocAsync(&p, 64, nullptr), cudaSuccess);
        EXPECT_EQ(cudaFreeAsync(p, nullptr), cudaSuccess);
    });
}

}  // namespace
