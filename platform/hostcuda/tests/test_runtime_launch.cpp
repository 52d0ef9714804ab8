// Kernel launches: asynchrony, argument capture, configuration checks and the
// cooperative-launch refusals.
#include "test_runtime_support.h"

#include <hostcuda/device.h>
#include <hostcuda/testing.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace runtime_launch_test {

// An empty tag that serves as a template argument, so that an instantiated kernel can be launched
// and its name checked.
struct Triangle {};

// Every simulated thread adds one, so the total is blocks times threads per block, summed over the
// launches that ran. The counter is a host object reached through a plain pointer, so it must
// outlive the queued launches; the tests synchronize the device before it leaves scope.
template <class Geometry>
void count_kernel(std::atomic<int>* counter) {
    // Relaxed order is enough because only the total matters, and the tests load it after
    // cudaDeviceSynchronize.
    counter->fetch_add(1, std::memory_order_relaxed);
}

// The parameter types differ from the arguments passed in the test: an int widens to long long and
// a double narrows to float. The cast truncates toward zero, so 40 and 2.75 give 42.
void store_sum(long long* out, long long a, float b) { *out = a + static_cast<long long>(b); }

// When run as a kernel, this waits for the device that is running it, a wait that could not end.
// The death test expects an abort with a message instead.
void synchronize_from_device_work() { (void)cudaDeviceSynchronize(); }

// Only a block that runs on a thread of its own makes the call.
void synchronize_from_block_1() {
    if (blockIdx.x == 1) (void)cudaDeviceSynchronize();
}

}  // namespace runtime_launch_test

namespace {

using hostcuda_test::Gate;
using runtime_launch_test::count_kernel;
using runtime_launch_test::store_sum;
using runtime_launch_test::synchronize_from_block_1;
using runtime_launch_test::synchronize_from_device_work;
using runtime_launch_test::Triangle;

TEST(RuntimeLaunch, ReturnsBeforeTheKernelRunsAndCapturesArgumentsByValue) {
    long long* out = nullptr;
    ASSERT_EQ(cudaMallocAsync(&out, sizeof(long long), nullptr), cudaSuccess);
    long long host = 0;
    {
        // The gate kernel spins until the host opens it, which the host can only do
        // because launch returned.
        Gate gate(nullptr);
        int a = 40;
        double b = 2.75;  // converted to the float parameter, then truncated by the kernel
        // The arguments are captured at this call. The kernel adds 40 even though the host sets a
        // to 1000 before the gate opens.
        hostcuda::launch<store_sum>(dim3(1), dim3(1), 0, nullptr, out, a, b);
        a = 1000;  // too late to matter
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        // The kernel sits behind the gate on the same stream, so not ready confirms that launch
        // came back before it ran.
        EXPECT_EQ(cudaStreamQuery(nullptr), cudaErrorNotReady);
        gate.open();
    }
    // The blocking copy comes after the launch on the default stream, so host can be read without
    // a separate synchronize.
    EXPECT_EQ(cudaMemcpy(&host, out, sizeof(host), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(host, 42);
    EXPECT_EQ(cudaFreeAsync(out, nullptr), cudaSuccess);
}

TEST(RuntimeLaunch, InvalidConfigurationsAreRefusedAndNothingRuns) {
    struct Case {
        const char* what;
        dim3 grid;
        dim3 block;
        std::size_t shared_bytes;
        cudaError_t expected;
    };
    // Each row breaks one limit. In the 2048 threads row every dimension is allowed by itself, and
    // only the product 32 x 32 x 2 exceeds the 1024 threads of the largest accepted block. Too
    // much shared memory, 49153 bytes against a limit of 49152, has a different code from the
    // shape errors.
    const Case cases[] = {
        {"zero grid x", dim3(0), dim3(32), 0, cudaErrorInvalidConfiguration},
        {"zero grid z", dim3(1, 1, 0), dim3(32), 0, cudaErrorInvalidConfiguration},
        {"zero block y", dim3(1), dim3(32, 0), 0, cudaErrorInvalidConfiguration},
        {"block x above 1024", dim3(1), dim3(1025), 0, cudaErrorInvalidConfiguration},
        {"block z above 64", dim3(1), dim3(1, 1, 65), 0, cudaErrorInvalidConfiguration},
        {"2048 threads", dim3(1), dim3(32, 32, 2), 0, cudaErrorInvalidConfiguration},
        {"grid y above 65535", dim3(1, 65536), dim3(1), 0, cudaErrorInvalidConfiguration},
        {"shared memory above 48 KiB", dim3(1), dim3(32), 48 * 1024 + 1, cudaErrorInvalidValue},
    };
    std::atomic<int> runs{0};
    for (const Case& c : cases) {
        (void)cudaGetLastError();
        // The error is cleared before each launch, so a code left by the previous row cannot
        // satisfy this one.
        hostcuda::launch<count_kernel<Triangle>>(c.grid, c.block, c.shared_bytes, nullptr, &runs);
        EXPECT_EQ(cudaGetLastError(), c.expected) << c.what;
    }
    // The largest valid shapes are accepted.
    hostcuda::launch<count_kernel<Triangle>>(dim3(1), dim3(1024), 48 * 1024, nullptr, &runs);
    // 16 x 1 x 64 is again 1024 threads, this time with z at its own limit of 64.
    hostcuda::launch<count_kernel<Triangle>>(dim3(1), dim3(16, 1, 64), 0, nullptr, &runs);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // 1024 threads from each of the two accepted launches; a single thread run by a refused row
    // would raise the total.
    EXPECT_EQ(runs.load(), 2048);
}

TEST(RuntimeLaunch, CooperativeLaunchIsLimitedToResidentBlocksAndTheDeviceAttribute) {
    std::atomic<int> runs{0};
    // 4 multiprocessors x 8 blocks of 256 threads.
    EXPECT_EQ(hostcuda::launch_cooperative<count_kernel<Triangle>>(dim3(32), dim3(256), 0, nullptr,
                                                                   &runs),
              cudaSuccess);
    // One block more than 4 x 8 = 32. The launch is refused as a whole, so none of its 33 blocks
    // adds to runs.
    EXPECT_EQ(hostcuda::launch_cooperative<count_kernel<Triangle>>(dim3(33), dim3(256), 0, nullptr,
                                                                   &runs),
              cudaErrorCooperativeLaunchTooLarge);
    EXPECT_EQ(cudaGetLastError(), cudaErrorCooperativeLaunchTooLarge);
    // 16 KiB of dynamic shared memory leaves 4 blocks per multiprocessor.
    EXPECT_EQ(hostcuda::launch_cooperative<count_kernel<Triangle>>(dim3(4, 2, 2), dim3(256), 16384,
                                                                   nullptr, &runs),
              cudaSuccess);
    // 4 x 4 = 16 blocks can be resident, which the 4 x 2 x 2 grid above uses up exactly, so 17 is
    // the first count to be refused.
    EXPECT_EQ(hostcuda::launch_cooperative<count_kernel<Triangle>>(dim3(17), dim3(256), 16384,
                                                                   nullptr, &runs),
              cudaErrorCooperativeLaunchTooLarge);
    // Five multiprocessors raise the limit to 5 x 8 = 40 blocks. The count belongs to the device
    // and not to this test, so it is set to 4 again afterwards.
    hostcuda::testing::set_multiprocessor_count(0, 5);
    EXPECT_EQ(hostcuda::launch_cooperative<count_kernel<Triangle>>(dim3(40), dim3(256), 0, nullptr,
                                                                   &runs),
              cudaSuccess);
    hostcuda::testing::set_multiprocessor_count(0, 4);

    // One block of 32 threads is far below the resident limit, so the refusal that follows can
    // only come from the attribute.
    hostcuda::testing::set_cooperative_launch(0, false);
    EXPECT_EQ(hostcuda::launch_cooperative<count_kernel<Triangle>>(dim3(1), dim3(32), 0, nullptr,
                                                                   &runs),
              cudaErrorNotSupported);
    EXPECT_EQ(cudaGetLastError(), cudaErrorNotSupported);
    hostcuda::testing::set_cooperative_launch(0, true);

    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // 88 blocks of 256 threads make 22528. The 16 are the 4 x 2 x 2 grid, and the three refused
    // launches add nothing.
    EXPECT_EQ(runs.load(), (32 + 16 + 40) * 256);
}

// The kernel keeps its namespace in the name while the template argument loses it: Triangle lives
// in runtime_launch_test too, but is printed bare.
TEST(RuntimeLaunch, KernelNamesAreReadable) {
    EXPECT_EQ(std::string(hostcuda::detail::kernel_name<count_kernel<Triangle>>()),
              "runtime_launch_test::count_kernel<Triangle>");
    EXPECT_EQ(std::string(hostcuda::detail::kernel_name<store_sum>()),
              "runtime_launch_test::store_sum");
}

TEST(RuntimeLaunch, AStreamOfAnotherDeviceIsAnInvalidHandle) {
    // A process of its own lets the device count be set before the first runtime call and keeps
    // the switch to device 1 away from other tests. The null stream stands for the current
    // device's default stream, so the second launch is accepted, and it alone accounts for the one
    // run.
    HOSTCUDA_EXPECT_IN_FRESH_PROCESS({
        setenv("HOSTCUDA_DEVICE_COUNT", "2", 1);
        cudaStream_t on_device0 = nullptr;
        ASSERT_EQ(cudaStreamCreate(&on_device0), cudaSuccess);
        ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
        std::atomic<int> runs{0};
        hostcuda::launch<count_kernel<Triangle>>(dim3(1), dim3(1), 0, on_device0, &runs);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
        hostcuda::launch<count_kernel<Triangle>>(dim3(1), dim3(1), 0, nullptr, &runs);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(runs.load(), 1);
    });
}

TEST(RuntimeLaunch, DeviceWorkWaitingForItsOwnDeviceAbortsWithAMessage) {
    // In this style the test binary is started again for each death statement instead of going on
    // from a bare fork, which matters once the process has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Launch returns before the kernel runs, so the host's own synchronize keeps the process alive
    // until the kernel reaches the call that aborts.
    EXPECT_DEATH(
        {
            hostcuda::launch<synchronize_from_device_work>(dim3(1), dim3(1), 0, nullptr);
            (void)cudaDeviceSynchronize();
        },
        "waits for the same device");
    // Two blocks are the fewest for which blockIdx.x reaches 1, the index that makes the call.
    EXPECT_DEATH(
        {
            (void)hostcuda::launch_cooperative<synchronize_from_block_1>(dim3(2), dim3(1), 0,
                                                                         nullptr);
            (void)cudaDeviceSynchronize();
        },
        "waits for the same device");
}

}  // namespace
