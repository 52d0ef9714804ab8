// Device memory: allocation registry, invalid frees, stream-ordered free, capacity and
// injected failures, copies, fills and constant symbols.
#include "test_runtime_support.h"

#include <hostcuda/device.h>
#include <hostcuda/device_variables.h>
#include <hostcuda/testing.h>

#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <vector>

namespace {

using hostcuda_test::Gate;
namespace testing_api = hostcuda::testing;

// Launched as one block of one thread, which fills all n elements in its loop. No value 3 * i + 1
// is zero, so unwritten elements of a zeroed host buffer stand out.
void write_pattern(int* p, int n) {
    for (int i = 0; i < n; ++i) {
        p[i] = 3 * i + 1;
    }
}

TEST(RuntimeMemory, AllocationsAreAlignedTrackedAndCopyable) {
    // The counters belong to the device and may include allocations made elsewhere in the process,
    // so the checks below use differences from these two values.
    const std::size_t live_before = testing_api::live_allocations(0);
    const std::size_t bytes_before = testing_api::live_bytes(0);
    constexpr int n = 300;
    int* a = nullptr;
    int* b = nullptr;
    ASSERT_EQ(cudaMalloc(&a, n * sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&b, n * sizeof(int)), cudaSuccess);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 256, 0u);
    EXPECT_EQ(testing_api::live_allocations(0), live_before + 2);
    // Bytes are counted as requested, without rounding up to the alignment: with 4-byte ints each
    // block counts as 1200, not 1280.
    EXPECT_EQ(testing_api::live_bytes(0), bytes_before + 2 * n * sizeof(int));
    std::size_t free_bytes = 0, total_bytes = 0;
    EXPECT_EQ(cudaMemGetInfo(&free_bytes, &total_bytes), cudaSuccess);
    // The free and total figures must come from the same accounting as the live byte count, or the
    // two would drift apart.
    EXPECT_EQ(total_bytes - free_bytes, testing_api::live_bytes(0));

    std::vector<int> source(n);
    // The values run from -50 to 249, so element i holds i - 50.
    std::iota(source.begin(), source.end(), -50);
    std::vector<int> back(n, 0);
    EXPECT_EQ(cudaMemcpy(a, source.data(), n * sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(b, a, n * sizeof(int), cudaMemcpyDeviceToDevice), cudaSuccess);
    // The fill works on bytes. Four bytes of 0xFF make an int of -1, so the first ten elements
    // change and the rest keep the copied values.
    EXPECT_EQ(cudaMemset(b, 0xFF, 10 * sizeof(int)), cudaSuccess);
    // With the default kind the direction is worked out from the pointers, here from device to
    // host.
    EXPECT_EQ(cudaMemcpy(back.data(), b, n * sizeof(int), cudaMemcpyDefault), cudaSuccess);
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(back[i], i < 10 ? -1 : i - 50) << i;
    }

    cudaPointerAttributes attributes{};
    EXPECT_EQ(cudaPointerGetAttributes(&attributes, source.data()), cudaSuccess);
    EXPECT_EQ(attributes.type, cudaMemoryTypeUnregistered);
    // This points at the last int, not at the start of the allocation. Attribute queries accept an
    // address anywhere inside a block, whereas cudaFree wants its start.
    EXPECT_EQ(cudaPointerGetAttributes(&attributes, b + n - 1), cudaSuccess);
    EXPECT_EQ(attributes.type, cudaMemoryTypeDevice);
    EXPECT_EQ(attributes.device, 0);

    EXPECT_EQ(cudaFree(a), cudaSuccess);
    EXPECT_EQ(cudaFree(b), cudaSuccess);
    EXPECT_EQ(testing_api::live_allocations(0), live_before);
    EXPECT_EQ(testing_api::live_bytes(0), bytes_before);

    // The non-null starting value shows that a request for zero bytes writes null instead of
    // leaving the pointer alone.
    void* empty = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(cudaMalloc(&empty, 0), cudaSuccess);
    EXPECT_EQ(empty, nullptr);
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
    EXPECT_EQ(cudaFreeAsync(nullptr, nullptr), cudaSuccess);
}

TEST(RuntimeMemory, InvalidFreesAreReportedAsInvalidValue) {
    int on_stack = 0;
    char* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 64), cudaSuccess);
    struct Case {
        const char* what;
        void* pointer;
    };
    // The second pointer lies inside a live allocation, so finding the block that contains an
    // address is not enough; a free has to match its start.
    const Case cases[] = {{"host pointer", &on_stack}, {"interior pointer", p + 8}};
    for (const Case& c : cases) {
        (void)cudaGetLastError();
        EXPECT_EQ(cudaFree(c.pointer), cudaErrorInvalidValue) << c.what;
        EXPECT_EQ(cudaFreeAsync(c.pointer, nullptr), cudaErrorInvalidValue) << c.what;
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue) << c.what;
    }
    // This succeeds only if the refused frees of p + 8 left the block registered.
    EXPECT_EQ(cudaFree(p), cudaSuccess);
    // Nothing is allocated between the two frees, so the address has not been handed out again and
    // must be unknown by now.
    EXPECT_EQ(cudaFree(p), cudaErrorInvalidValue);  // double free
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

TEST(RuntimeMemory, StreamOrderedFreeHappensWhenTheQueueReachesIt) {
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    const std::size_t live_before = testing_api::live_allocations(0);
    constexpr int n = 64;
    std::vector<int> host(n, 0);
    {
        // Holding the stream keeps everything below in the queue, so the state between a call and
        // its execution can be observed.
        Gate gate(stream);
        int* p = nullptr;
        // The address can be used for queuing more work at once, while the stream is still held.
        // The block also counts as live from this call on, which is why the check below finds one
        // more allocation before the gate opens.
        ASSERT_EQ(cudaMallocAsync(&p, n * sizeof(int), stream), cudaSuccess);
        hostcuda::launch<write_pattern>(dim3(1), dim3(1), 0, stream, p, n);
        EXPECT_EQ(cudaMemcpyAsync(host.data(), p, n * sizeof(int), cudaMemcpyDeviceToHost, stream),
                  cudaSuccess);
        EXPECT_EQ(cudaFreeAsync(p, stream), cudaSuccess);
        // The free returned at once but the memory stays until the queue gets there.
        EXPECT_EQ(testing_api::live_allocations(0), live_before + 1);
        EXPECT_EQ(cudaFreeAsync(p, stream), cudaErrorInvalidValue);  // already being freed
        EXPECT_EQ(cudaFree(p), cudaErrorInvalidValue);
        gate.open();
        // This has to follow gate.open(), because the stream cannot finish while the gate kernel
        // is still spinning.
        EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    }
    // The free has now run, and as the copy was queued ahead of it, host holds the full pattern.
    EXPECT_EQ(testing_api::live_allocations(0), live_before);
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(host[i], 3 * i + 1);
    }
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    (void)cudaGetLastError();
}

TEST(RuntimeMemory, CapacityLimitFailsWithANullPointer) {
    const std::size_t live = testing_api::live_bytes(0);
    // The limit is set relative to what is already live, so exactly 1000 bytes are left whatever
    // earlier tests kept.
    testing_api::set_memory_capacity(0, live + 1000);
    void* first = nullptr;
    void* second = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(cudaMalloc(&first, 600), cudaSuccess);
    (void)cudaGetLastError();
    // 600 bytes are asked for and 400 are left. The shortage is reported at the call, not later
    // when the queue gets there, and the output pointer is set to null.
    EXPECT_EQ(cudaMallocAsync(&second, 600, nullptr), cudaErrorMemoryAllocation);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    std::size_t free_bytes = 0, total_bytes = 0;
    EXPECT_EQ(cudaMemGetInfo(&free_bytes, &total_bytes), cudaSuccess);
    // 1000 - 600 = 400, so the refused request was not charged.
    EXPECT_EQ(free_bytes, 400u);
    EXPECT_EQ(cudaFree(first), cudaSuccess);
    // The 600 bytes are available again as soon as they are freed. A request for all 1000 fits, so
    // the limit is inclusive.
    EXPECT_EQ(cudaMalloc(&second, 1000), cudaSuccess);
    EXPECT_EQ(cudaFree(second), cudaSuccess);
    // The capacity is shared by the whole process, so it is raised to 16 GiB to keep the tight
    // limit out of later tests.
    testing_api::set_memory_capacity(0, std::size_t{16} << 30);
}

TEST(RuntimeMemory, TheKthAllocationFromNowFails) {
    const std::size_t attempts_before = testing_api::allocation_count();
    // Counting starts here and covers both allocation calls together: p[0] and p[1] are the first
    // and second, and p[2] is the third, which fails.
    testing_api::fail_allocation(3);
    void* p[4] = {};
    EXPECT_EQ(cudaMalloc(&p[0], 16), cudaSuccess);
    void* zero_bytes = nullptr;
    EXPECT_EQ(cudaMalloc(&zero_bytes, 0), cudaSuccess);  // not an allocation
    EXPECT_EQ(cudaMallocAsync(&p[1], 16, nullptr), cudaSuccess);
    (void)cudaGetLastError();
    p[2] = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(cudaMallocAsync(&p[2], 16, nullptr), cudaErrorMemoryAllocation);
    EXPECT_EQ(p[2], nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaMalloc(&p[3], 16), cudaSuccess);  // only the k-th
    // p[0] to p[3] make four attempts. The failed one is counted and the zero-byte request is not.
    EXPECT_EQ(testing_api::allocation_count(), attempts_before + 4);

    testing_api::fail_allocation(1);
    // Zero cancels the failure armed on the line before; otherwise the allocation of q, the first
    // from now, would fail.
    testing_api::fail_allocation(0);  // disarmed
    void* q = nullptr;
    EXPECT_EQ(cudaMalloc(&q, 16), cudaSuccess);
    // p[2] is left out because its allocation failed and left it null.
    for (void* allocated : {p[0], p[1], p[3], q}) {
        EXPECT_EQ(cudaFree(allocated), cudaSuccess);
    }
}

TEST(RuntimeMemory, EnvironmentFailsTheKthAllocationOfTheProcess) {
    // The count from the environment starts with the process, so a shared process would already
    // have used it up in earlier tests. The first and third requests succeed, hence two live
    // allocations at the end.
    HOSTCUDA_EXPECT_IN_FRESH_PROCESS({
        setenv("HOSTCUDA_FAIL_ALLOCATION", "2", 1);
        void* first = nullptr;
        void* second = nullptr;
        void* third = nullptr;
        EXPECT_EQ(cudaMalloc(&first, 8), cudaSuccess);
        EXPECT_EQ(cudaMalloc(&second, 8), cudaErrorMemoryAllocation);
        EXPECT_EQ(second, nullptr);
        EXPECT_EQ(cudaPeekAtLastError(), cudaErrorMemoryAllocation);
        EXPECT_EQ(cudaMalloc(&third, 8), cudaSuccess);
        EXPECT_EQ(hostcuda::testing::live_allocations(0), 2u);
    });
}

TEST(RuntimeMemory, AsyncUploadTakesTheHostDataAtTheCall) {
    constexpr int n = 32;
    int* device_copy = nullptr;
    ASSERT_EQ(cudaMalloc(&device_copy, n * sizeof(int)), cudaSuccess);
    std::vector<int> source(n, 5);
    std::vector<int> back(n, 0);
    {
        // While the default stream is held neither copy can run, so the source is certain to be
        // overwritten before the queue reaches the upload.
        Gate gate(nullptr);
        EXPECT_EQ(cudaMemcpyAsync(device_copy, source.data(), n * sizeof(int),
                                  cudaMemcpyHostToDevice, nullptr),
                  cudaSuccess);
        std::fill(source.begin(), source.end(), 9);  // the caller reuses its buffer
        // The download works the other way round: back is written when the queue reaches the copy,
        // so the vector must stay alive and unread until the synchronize below.
        EXPECT_EQ(cudaMemcpyAsync(back.data(), device_copy, n * sizeof(int),
                                  cudaMemcpyDeviceToHost, nullptr),
                  cudaSuccess);
        gate.open();
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    }
    // Nines here would mean that the upload read the caller's buffer when it ran instead of when
    // it was called.
    EXPECT_EQ(back, std::vector<int>(n, 5));
    EXPECT_EQ(cudaFree(device_copy), cudaSuccess);
}

TEST(RuntimeMemory, CopiesAndFillsOutsideAnAllocationOrWithABadKindAreRefused) {
    char* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 100), cudaSuccess);
    std::vector<char> host(200, 0);
    struct Case {
        const char* what;
        cudaError_t status;
        cudaError_t expected;
    };
    // The calls are made while the table is being initialised, in row order, and the loop only
    // compares their results. Bounds are checked on offset plus length: 51 bytes from offset 50
    // end at 101, one past the block, while 50 bytes end exactly at 100. A copy of zero bytes
    // succeeds even with null pointers.
    const Case cases[] = {
        {"copy past the end", cudaMemcpy(host.data(), p, 101, cudaMemcpyDeviceToHost),
         cudaErrorInvalidValue},
        {"copy into the tail", cudaMemcpy(p + 50, host.data(), 51, cudaMemcpyHostToDevice),
         cudaErrorInvalidValue},
        {"fill past the end", cudaMemsetAsync(p + 99, 0, 2, nullptr), cudaErrorInvalidValue},
        {"null destination", cudaMemcpy(nullptr, host.data(), 4, cudaMemcpyHostToDevice),
         cudaErrorInvalidValue},
        {"unknown kind", cudaMemcpy(p, host.data(), 4, static_cast<cudaMemcpyKind>(7)),
         cudaErrorInvalidMemcpyDirection},
        {"exact fit", cudaMemcpy(p + 50, host.data(), 50, cudaMemcpyHostToDevice), cudaSuccess},
        {"empty copy", cudaMemcpy(nullptr, nullptr, 0, cudaMemcpyDefault), cudaSuccess},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.status, c.expected) << c.what;
    }
    EXPECT_EQ(cudaFree(p), cudaSuccess);
    (void)cudaGetLastError();
}

// Element 0 is not written by any copy and stays zero, so the sum below comes from the three
// elements that are.
int constant_table[4] = {0, 0, 0, 0};

// It reads the table at the moment it runs, so the sum tells which symbol copies were carried out
// before it.
void sum_table(int* out) { *out = constant_table[0] + constant_table[1] + constant_table[2] + constant_table[3]; }

TEST(RuntimeMemory, SymbolCopiesWriteAndReadTheGlobalInStreamOrder) {
    int* sum = nullptr;
    ASSERT_EQ(cudaMalloc(&sum, sizeof(int)), cudaSuccess);
    const int two[2] = {20, 300};
    // The last argument is an offset in bytes. Skipping one int puts 20 in element 1 and 300 in
    // element 2.
    EXPECT_EQ(cudaMemcpyToSymbol(constant_table, two, sizeof(two), sizeof(int)), cudaSuccess);
    int host_sum = 0;
    {
        Gate gate(nullptr);
        {
            const int last = 4000;  // goes out of scope before the copy runs
            EXPECT_EQ(cudaMemcpyToSymbolAsync(constant_table, &last, sizeof(int), 3 * sizeof(int),
                                              cudaMemcpyHostToDevice, nullptr),
                      cudaSuccess);
        }
        // Queued behind the symbol copy on the same stream, so the kernel must see 4000 in element
        // 3 although the copy has not run yet at this point.
        hostcuda::launch<sum_table>(dim3(1), dim3(1), 0, nullptr, sum);
        gate.open();
    }
    EXPECT_EQ(cudaMemcpy(&host_sum, sum, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    // 0 + 20 + 300 + 4000. A sum of 320 would mean that the kernel overtook the asynchronous copy.
    EXPECT_EQ(host_sum, 4320);
    int read[4] = {};
    EXPECT_EQ(cudaMemcpyFromSymbol(read, constant_table, sizeof(read)), cudaSuccess);
    EXPECT_EQ(read[3], 4000);
    // With 4-byte ints, 8 bytes from offset 12 end at 20, past the 16 bytes of the table.
    EXPECT_EQ(cudaMemcpyToSymbol(constant_table, two, sizeof(two), 3 * sizeof(int)),
              cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(sum), cudaSuccess);
}

// The initial 7 differs from the 100 and 101 that the test stores, so a read that missed the
// stored value would be caught.
__constant__ int per_device_constant = 7;
__device__ unsigned per_device_counter = 0;

// Reads one variable and updates the other, so a single launch shows which device's copy of each a
// kernel uses.
void read_constant_and_count(int* out) {
    *out = per_device_constant;
    atomicAdd(&per_device_counter, 1u);
}

TEST(RuntimeMemory, DeviceVariablesHoldOneValuePerDevice) {
    // Two devices are needed, so the device count is set in a process of its own before the
    // runtime is first used.
    HOSTCUDA_EXPECT_IN_FRESH_PROCESS({
        setenv("HOSTCUDA_DEVICE_COUNT", "2", 1);
        for (int d : {0, 1}) {
            ASSERT_EQ(cudaSetDevice(d), cudaSuccess);
            const int value = 100 + d;
            const unsigned zero = 0;
            // A symbol copy writes to the current device's instance, so the device must be
            // selected first: device 0 gets 100 and device 1 gets 101.
            ASSERT_EQ(cudaMemcpyToSymbol(per_device_constant, &value, sizeof(int)), cudaSuccess);
            ASSERT_EQ(cudaMemcpyToSymbol(per_device_counter, &zero, sizeof(unsigned)), cudaSuccess);
        }
        // Kernels read their own device's constant and count on their own device.
        for (int d : {0, 1, 0}) {
            // Device 0 comes up again after device 1, which shows that its constant survives the
            // switch and that its counter carries on.
            ASSERT_EQ(cudaSetDevice(d), cudaSuccess);
            int* out = nullptr;
            ASSERT_EQ(cudaMalloc(&out, sizeof(int)), cudaSuccess);
            hostcuda::launch<read_constant_and_count>(dim3(1), dim3(1), 0, nullptr, out);
            int seen = 0;
            // The blocking copy waits for the kernel queued before it on the default stream, so
            // seen and the counter are both up to date once it returns.
            ASSERT_EQ(cudaMemcpy(&seen, out, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
            EXPECT_EQ(seen, 100 + d);
            ASSERT_EQ(cudaFree(out), cudaSuccess);
        }
        for (int d : {0, 1}) {
            ASSERT_EQ(cudaSetDevice(d), cudaSuccess);
            unsigned count = 0;
            int value = 0;
            ASSERT_EQ(cudaMemcpyFromSymbol(&count, per_device_counter, sizeof(count)), cudaSuccess);
            ASSERT_EQ(cudaMemcpyFromSymbol(&value, per_device_constant, sizeof(value)), cudaSuccess);
            // The launches went to devices 0, 1 and 0, so device 0 counted two and device 1
            // counted one.
            EXPECT_EQ(count, d == 0 ? 2u : 1u);
            EXPECT_EQ(value, 100 + d);
            // Host code running device code (a host algorithm) sees the current device's.
            const hostcuda::DeviceVariablesScope scope;
            // Within the scope a plain host read of the variable gives the current device's value.
            // A new scope is made in each turn, after the device has been selected.
            EXPECT_EQ(per_device_constant, 100 + d);
        }
    });
}

}  // namespace

// Each call that CUDA lets serialise the device counts once; the stream-ordered forms on
// a non-blocking (or blocking) stream of their own do not.
TEST(RuntimeMemory, DeviceSynchronisingCallsAreCounted) {
    cudaStream_t own = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&own, cudaStreamNonBlocking), cudaSuccess);
    int* p = nullptr;
    int host[4] = {1, 2, 3, 4};
    // Makes the call once, checks that it succeeded and returns how far the counter moved, so
    // earlier calls in the process do not affect the result.
    const auto counted = [](auto&& call) {
        const std::size_t before = testing_api::device_synchronising_calls();
        EXPECT_EQ(call(), cudaSuccess);
        return testing_api::device_synchronising_calls() - before;
    };
    EXPECT_EQ(counted([&] { return cudaMalloc(&p, sizeof(host)); }), 1u);
    EXPECT_EQ(counted([&] { return cudaMemcpy(p, host, sizeof(host), cudaMemcpyHostToDevice); }), 1u);
    EXPECT_EQ(counted([&] { return cudaMemset(p, 0, sizeof(host)); }), 1u);
    // This call counts despite its asynchronous form because it goes to the default stream. The
    // same fill on the test's own stream, further down, counts as zero.
    EXPECT_EQ(counted([&] { return cudaMemsetAsync(p, 0, sizeof(host), nullptr); }), 1u);
    EXPECT_EQ(counted([&] { return cudaStreamSynchronize(nullptr); }), 1u);
    EXPECT_EQ(counted([&] { return cudaDeviceSynchronize(); }), 1u);
    EXPECT_EQ(counted([&] { return cudaFree(p); }), 1u);

    // p was freed just above and gets a new block here. The calls that follow use that block, so
    // their order cannot be changed freely.
    EXPECT_EQ(counted([&] { return cudaMallocAsync(&p, sizeof(host), own); }), 0u);
    EXPECT_EQ(counted([&] { return cudaMemcpyAsync(p, host, sizeof(host), cudaMemcpyHostToDevice, own); }), 0u);
    EXPECT_EQ(counted([&] { return cudaMemsetAsync(p, 0, sizeof(host), own); }), 0u);
    EXPECT_EQ(counted([&] { return cudaFreeAsync(p, own); }), 0u);
    EXPECT_EQ(counted([&] { return cudaStreamSynchronize(own); }), 0u);
    EXPECT_EQ(cudaStreamDestroy(own), cudaSuccess);
}

// Every call that holds the host until device work is done counts, whatever the stream;
// queuing work never does.
TEST(RuntimeMemory, HostWaitsAreCounted) {
    cudaStream_t own = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&own, cudaStreamNonBlocking), cudaSuccess);
    cudaEvent_t event = nullptr;
    ASSERT_EQ(cudaEventCreate(&event), cudaSuccess);
    int* p = nullptr;
    int host[4] = {1, 2, 3, 4};
    // Measures in the same way as the lambda of the previous test, but on the host wait counter.
    // The two counters differ: synchronizing the test's own stream moves this one and not the
    // other.
    const auto waits = [](auto&& call) {
        const std::size_t before = testing_api::host_waits();
        EXPECT_EQ(call(), cudaSuccess);
        return testing_api::host_waits() - before;
    };
    EXPECT_EQ(waits([&] { return cudaMallocAsync(&p, sizeof(host), own); }), 0u);
    EXPECT_EQ(waits([&] { return cudaMemcpyAsync(p, host, sizeof(host), cudaMemcpyHostToDevice, own); }), 0u);
    EXPECT_EQ(waits([&] { return cudaMemsetAsync(p, 0, sizeof(host), own); }), 0u);
    EXPECT_EQ(waits([&] { return cudaEventRecord(event, own); }), 0u);
    // This makes the default stream wait, not the host, so it counts as queuing work.
    EXPECT_EQ(waits([&] { return cudaStreamWaitEvent(nullptr, event, 0); }), 0u);
    // From here on the calls keep the host until work is done, and each adds exactly one, whether
    // it waits for an event, a stream, a copy, a fill or the device.
    EXPECT_EQ(waits([&] { return cudaEventSynchronize(event); }), 1u);
    EXPECT_EQ(waits([&] { return cudaStreamSynchronize(own); }), 1u);
    EXPECT_EQ(waits([&] { return cudaMemcpy(host, p, sizeof(host), cudaMemcpyDeviceToHost); }), 1u);
    EXPECT_EQ(waits([&] { return cudaMemset(p, 0, sizeof(host)); }), 1u);
    EXPECT_EQ(waits([&] { return cudaDeviceSynchronize(); }), 1u);
    EXPECT_EQ(waits([&] { return cudaFreeAsync(p, own); }), 0u);
    EXPECT_EQ(cudaEventDestroy(event), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(own), cudaSuccess);
}
