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

// Adds to the old contents, modulo 256, so the result depends on which fills and copies ran before
// it. That makes it suitable for checking order.
void add_to_bytes(unsigned char* p, int n, int amount) {
    for (int i = 0; i < n; ++i) {
        p[i] = static_cast<unsigned char>(p[i] + amount);
    }
}

void store_int(int* out, int value) { *out = value; }

// Used both as a kernel of its own and as the delay in sleep_then_store.
void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The delay comes before the store, so a reader that does not wait for this kernel finds the old
// value.
void sleep_then_store(int ms, int* out, int value) {
    sleep_ms(ms);
    *out = value;
}

// Whether everything queued on `stream` completes within `ms` (polling, never hanging).
bool finishes_within(cudaStream_t stream, int ms) {
    // The steady clock is not affected by changes to the system time, so the limit keeps its
    // length.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Any answer other than not ready ends the loop, errors included, so callers must pass a valid
    // stream for the result to mean that its work is done.
    while (cudaStreamQuery(stream) == cudaErrorNotReady) {
        // The deadline is looked at only after a not ready answer, so a stream that is already
        // done gives true however small ms is.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// A stream that has not finished within this time is held up by another.
constexpr int held_ms = 100;
// This limit is reached only when a test fails, so it can be generous. held_ms is spent in full
// each time a stream is rightly held, so it has to be short.
constexpr int free_ms = 5000;

// Two blocking streams and one non-blocking stream for tests that compare them. A Gate must end
// before this object does, because the destructor waits for the whole device, which could not
// finish behind a closed gate.
struct Streams {
    cudaStream_t blocking[2] = {nullptr, nullptr};
    cudaStream_t non_blocking = nullptr;
    // EXPECT is used here and in the destructor because the ASSERT macros return from the
    // function, which constructors and destructors do not allow.
    Streams() {
        EXPECT_EQ(cudaStreamCreate(&blocking[0]), cudaSuccess);
        EXPECT_EQ(cudaStreamCreate(&blocking[1]), cudaSuccess);
        EXPECT_EQ(cudaStreamCreateWithFlags(&non_blocking, cudaStreamNonBlocking), cudaSuccess);
    }
    ~Streams() {
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        for (cudaStream_t s : {blocking[0], blocking[1], non_blocking}) {
            EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
        }
    }
};

TEST(RuntimeStreams, AsyncOperationsRunInStreamOrderAfterTheCallsReturn) {
    constexpr int n = 1000;
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    unsigned char *a = nullptr, *b = nullptr;
    ASSERT_EQ(cudaMallocAsync(&a, n, stream), cudaSuccess);
    ASSERT_EQ(cudaMallocAsync(&b, n, stream), cudaSuccess);
    std::vector<unsigned char> host(n, 0);
    {
        // The gate holds the whole chain below: a becomes 5 and then 15, b receives 15, a is
        // cleared, and b becomes 18. Clearing a after the copy makes a wrong order visible, since
        // b would end at 3 if the clear overtook the copy.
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
        // The download is the last link of the chain behind the gate, so the buffer must still
        // hold its initial zero.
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
        // Nothing in this block was queued on the default stream itself. It is not ready because a
        // blocking stream has unfinished work.
        EXPECT_EQ(cudaStreamQuery(nullptr), cudaErrorNotReady);
        gate.open();
        EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
        // Checked straight after synchronizing the default stream, with no wait on this stream
        // itself, so that one call must have covered it.
        EXPECT_EQ(cudaStreamQuery(stream), cudaSuccess);
    }
    EXPECT_EQ(cudaMemcpy(&host, value, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(host, 7);
    EXPECT_EQ(cudaFree(value), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

// Without an event, a second stream does not wait for a kernel on the first: it reads
// the value unwritten, as it would on a GPU.
TEST(RuntimeStreams, AStreamDoesNotWaitForAnotherStreamsKernelWithoutAnEvent) {
    Streams streams;
    int* value = nullptr;
    ASSERT_EQ(cudaMalloc(&value, sizeof(int)), cudaSuccess);
    int unwritten_reads = 0;
    // Whether the copy overtakes the kernel is a matter of timing, so the race is run five times.
    // The kernel stores 1 to 5 and host starts at -1, so a 0 can only be the value from the reset.
    for (int run = 0; run < 5; ++run) {
        ASSERT_EQ(cudaMemset(value, 0, sizeof(int)), cudaSuccess);
        int host = -1;
        hostcuda::launch<sleep_then_store>(dim3(1), dim3(1), 0, streams.blocking[0], 20, value,
                                           run + 1);
        ASSERT_EQ(cudaMemcpyAsync(&host, value, sizeof(int), cudaMemcpyDeviceToHost,
                                  streams.blocking[1]),
                  cudaSuccess);
        ASSERT_EQ(cudaStreamSynchronize(streams.blocking[1]), cudaSuccess);
        unwritten_reads += host == 0;
        // The sleeping kernel has to end before the next turn clears the value; a late store could
        // otherwise land after that reset.
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    }
    // One early read is enough to show that there is no ordering. Requiring all five would fail
    // whenever the copy happened to be delayed by more than the kernel's 20 ms.
    EXPECT_GT(unwritten_reads, 0);
    EXPECT_EQ(cudaFree(value), cudaSuccess);
}

// Which streams a held stream holds up: exactly those that the legacy default stream's
// rules order after it.
TEST(RuntimeStreams, OnlyTheLegacyDefaultStreamOrdersStreamsOfOneDevice) {
    Streams streams;
    cudaStream_t blocking = streams.blocking[0], other_blocking = streams.blocking[1];
    cudaStream_t non_blocking = streams.non_blocking;
    int* value = nullptr;
    ASSERT_EQ(cudaMalloc(&value, sizeof(int)), cudaSuccess);

    {  // A held blocking stream holds the legacy default stream, nothing else.
        Gate gate(blocking);
        // No default stream work has been queued after the gate yet, so nothing links this stream
        // to the held one and the fill can finish.
        EXPECT_EQ(cudaMemsetAsync(value, 2, sizeof(int), other_blocking), cudaSuccess);
        EXPECT_TRUE(finishes_within(other_blocking, free_ms));
        EXPECT_EQ(cudaMemsetAsync(value, 1, sizeof(int), nullptr), cudaSuccess);
        EXPECT_EQ(cudaMemsetAsync(value, 3, sizeof(int), non_blocking), cudaSuccess);
        EXPECT_TRUE(finishes_within(non_blocking, free_ms));
        // The default stream's fill was queued after the gate on a blocking stream, so it has to
        // wait for it.
        EXPECT_FALSE(finishes_within(nullptr, held_ms));
        // Work queued on a blocking stream after the legacy default stream's waits for it.
        EXPECT_EQ(cudaMemsetAsync(value, 2, sizeof(int), other_blocking), cudaSuccess);
        // The hold is passed on: this stream waits for the default stream, which waits for the
        // held one. The same fill finished freely earlier in the block, and the default stream's
        // work queued in between makes the difference.
        EXPECT_FALSE(finishes_within(other_blocking, held_ms));
        EXPECT_EQ(cudaStreamQuery(blocking), cudaErrorNotReady);
        gate.open();
        EXPECT_TRUE(finishes_within(nullptr, free_ms));
        EXPECT_TRUE(finishes_within(other_blocking, free_ms));
    }
    {  // A held legacy default stream holds the blocking streams' later work only.
        Gate gate(nullptr);
        EXPECT_EQ(cudaMemsetAsync(value, 4, sizeof(int), blocking), cudaSuccess);
        EXPECT_EQ(cudaMemsetAsync(value, 5, sizeof(int), non_blocking), cudaSuccess);
        EXPECT_TRUE(finishes_within(non_blocking, free_ms));
        // The fill on the blocking stream was queued after the default stream's gate and waits for
        // it, while the non-blocking one has just finished.
        EXPECT_FALSE(finishes_within(blocking, held_ms));
        gate.open();
        EXPECT_TRUE(finishes_within(blocking, free_ms));
    }
    {  // Synchronising the legacy default stream covers blocking streams, not the others;
       // synchronising the device covers every stream.
        int seen = 0;
        Gate gate(non_blocking);
        // The kernel writes straight to a local of the host, so seen must stay in scope until the
        // device synchronize below has returned.
        hostcuda::launch<store_int>(dim3(1), dim3(1), 0, non_blocking, &seen, 1);
        hostcuda::launch<sleep_then_store>(dim3(1), dim3(1), 0, blocking, 10, value, 6);
        // The gate on the non-blocking stream is still closed here, so this call would never
        // return if it covered that stream as well.
        EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
        EXPECT_EQ(cudaStreamQuery(blocking), cudaSuccess);
        EXPECT_EQ(seen, 0);
        gate.open();
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(seen, 1);
    }
    EXPECT_EQ(cudaFree(value), cudaSuccess);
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

    // One handle was valid until it was destroyed and the other is an address that was never a
    // stream. Neither may be followed, so a handle has to be checked before any memory behind it
    // is read.
    for (cudaStream_t bad : {destroyed, reinterpret_cast<cudaStream_t>(0xdeadbeef0ull)}) {
        // The list is rebuilt for each handle because the lambdas capture bad by reference.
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
                // The non-null start shows that a refused allocation sets the pointer to null.
                void* p = reinterpret_cast<void*>(0x1);
                cudaError_t status = cudaMallocAsync(&p, 16, bad);
                EXPECT_EQ(p, nullptr);
                return status;
            },
            [&] {
                hostcuda::launch<store_int>(dim3(1), dim3(1), 0, bad, &host, 1);
                // Peeking leaves the code in place, so the loop can still fetch it after the call.
                return cudaPeekAtLastError();
            },
        };
        for (std::size_t i = 0; i < calls.size(); ++i) {
            (void)cudaGetLastError();
            // The returned status and the stored error must agree for every entry. The index in
            // the message tells which call failed.
            EXPECT_EQ(calls[i](), cudaErrorInvalidResourceHandle) << "call " << i;
            EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle) << "call " << i;
        }
    }
    // Null stands for the default stream, which accepts work but cannot be destroyed.
    EXPECT_EQ(cudaStreamDestroy(nullptr), cudaErrorInvalidResourceHandle);
    // The event is destroyed only now, because the calls above needed a valid one for the stream
    // to be the only thing wrong.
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
    // Both a copy and a kernel were aimed at host in the loop, so the zero shows that the refused
    // calls queued nothing.
    EXPECT_EQ(host, 0);  // nothing ran
    // The free succeeds because the refused cudaFreeAsync calls in the loop left the allocation
    // alone.
    EXPECT_EQ(cudaFree(device_memory), cudaSuccess);
    (void)cudaGetLastError();
}

TEST(RuntimeEvents, StreamWaitingOnAnEventSeesTheWorkRecordedBeforeIt) {
    cudaStream_t producer = nullptr, consumer = nullptr;
    // Both streams are non-blocking, so the default stream's rules put no order between them and
    // the event is the only link.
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
        // The record marks the point just behind the store. It must come before the wait below,
        // because an event that was never recorded counts as complete and would hold nothing.
        EXPECT_EQ(cudaEventRecord(done, producer), cudaSuccess);
        EXPECT_EQ(cudaStreamWaitEvent(consumer, done, 0), cudaSuccess);
        EXPECT_EQ(cudaMemcpyAsync(&host, value, sizeof(int), cudaMemcpyDeviceToHost, consumer),
                  cudaSuccess);
        EXPECT_EQ(cudaEventQuery(done), cudaErrorNotReady);
        // The consumer has no gate of its own; it is held only through the event, which lies
        // behind the producer's gate.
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
        // With the stream held, neither record can be reached, which makes the not ready answer
        // below certain.
        Gate gate(nullptr);
        EXPECT_EQ(cudaEventRecord(start), cudaSuccess);
        hostcuda::launch<sleep_ms>(dim3(1), dim3(1), 0, nullptr, 30);
        EXPECT_EQ(cudaEventRecord(stop), cudaSuccess);
        EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaErrorNotReady);
        gate.open();
        EXPECT_EQ(cudaEventSynchronize(stop), cudaSuccess);
    }
    EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaSuccess);
    // sleep_for lasts at least as long as asked, so 30 ms is a firm lower bound. No upper bound is
    // checked, because a busy machine may take longer.
    EXPECT_GE(ms, 30.0f);
    EXPECT_EQ(cudaEventDestroy(start), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(stop), cudaSuccess);
    (void)cudaGetLastError();
}

TEST(RuntimeEvents, WaitAcrossTwoDevices) {
    // The copy on device 1 reads memory of device 0 whose store is still held, so host must stay 0
    // until the gate opens and be 99 afterwards. An event tied to device 0 may be waited on from
    // device 1 but not recorded there.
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
            // The wait holds that stream only: other streams of device 1 go on.
            cudaStream_t unrelated1 = nullptr;
            ASSERT_EQ(cudaStreamCreate(&unrelated1), cudaSuccess);
            EXPECT_EQ(cudaMemsetAsync(flag1, 2, 1, unrelated1), cudaSuccess);
            EXPECT_TRUE(finishes_within(unrelated1, free_ms));
            EXPECT_FALSE(finishes_within(on_device1, held_ms));
            EXPECT_EQ(host, 0);
            gate.open();
            EXPECT_EQ(cudaStreamSynchronize(on_device1), cudaSuccess);
            EXPECT_EQ(host, 99);
            EXPECT_EQ(cudaStreamDestroy(on_device1), cudaSuccess);
            EXPECT_EQ(cudaStreamDestroy(unrelated1), cudaSuccess);
        }
        EXPECT_EQ(cudaFree(flag1), cudaSuccess);
        EXPECT_EQ(cudaFree(value), cudaSuccess);
    });
}

TEST(RuntimeStreams, ProcessExitsCleanlyWhileADeviceIsBusy) {
    // The kernel spins on a state that is never opened, so the device still has a running kernel,
    // with an allocation and its free queued behind it, when the process ends. The state is on the
    // heap and is not deleted, so the kernel never reads a local that has gone out of scope.
    HOSTCUDA_EXPECT_IN_FRESH_PROCESS({
        hostcuda_test::GateState* state = new hostcuda_test::GateState;  // never opened
        hostcuda::launch<hostcuda_test::hold_until_open>(dim3(1), dim3(1), 0, nullptr, state);
        void* p = nullptr;
        EXPECT_EQ(cudaMallocAsync(&p, 64, nullptr), cudaSuccess);
        EXPECT_EQ(cudaFreeAsync(p, nullptr), cudaSuccess);
    });
}

}  // namespace
