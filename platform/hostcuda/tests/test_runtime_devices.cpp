// Devices: count, per-thread selection, properties, attributes and occupancy.
#include "test_runtime_support.h"

#include <hostcuda/testing.h>

#include <cstdlib>
#include <thread>

namespace {

// Checks the runtime's device interface: enumeration, properties and attributes, the current
// device of a thread, stream ownership and occupancy queries, for which empty_kernel is the kernel
// argument. Tests that need their own environment settings run their body in a fresh process,
// where the variables are set before the first runtime call. The other tests use the devices of
// the shared test process and expect the default configuration there. For that reason, the test
// that changes a device through the testing hooks puts the defaults back at its end.
void empty_kernel() {}

TEST(RuntimeDevices, DefaultsToOneDeviceWithFourMultiprocessorsAndCooperativeLaunch) {
    int count = 0;
    ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 1);
    // Starting from -1 means a call that reports success without writing its output cannot pass.
    int value = -1;
    ASSERT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrMultiProcessorCount, 0), cudaSuccess);
    EXPECT_EQ(value, 4);
    ASSERT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrCooperativeLaunch, 0), cudaSuccess);
    EXPECT_EQ(value, 1);
    cudaDeviceProp prop;
    ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
    EXPECT_EQ(prop.multiProcessorCount, 4);
    EXPECT_EQ(prop.warpSize, 32);
    EXPECT_EQ(prop.maxThreadsPerBlock, 1024);
    EXPECT_EQ(prop.sharedMemPerBlock, 48u * 1024);
    // The shift is done in std::size_t because 16 GiB does not fit in a 32-bit int.
    EXPECT_EQ(prop.totalGlobalMem, std::size_t{16} << 30);

    // Valid ordinals run from 0 to count - 1, so with one device both 1 and -1 are rejected.
    EXPECT_EQ(cudaGetDeviceProperties(&prop, 1), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrWarpSize, -1), cudaErrorInvalidDevice);
    // An unknown attribute on a valid device is a value error, not a device error. The
    // cudaGetLastError call that follows clears the error left by these deliberate failures, so it
    // does not reach later tests.
    EXPECT_EQ(cudaDeviceGetAttribute(&value, static_cast<cudaDeviceAttr>(9999), 0),
              cudaErrorInvalidValue);
    (void)cudaGetLastError();
}

TEST(RuntimeDevices, EnvironmentConfiguresDevicesAtFirstUse) {
    // The settings are taken up at first use, so they would come too late in a process that had
    // already called the runtime. The attributes are read from device 2, the last of three, to
    // show that the settings reach beyond device 0. The capacity is in bytes, and ordinal 3 is the
    // first one out of range.
    HOSTCUDA_EXPECT_IN_FRESH_PROCESS({
        setenv("HOSTCUDA_DEVICE_COUNT", "3", 1);
        setenv("HOSTCUDA_SM_COUNT", "7", 1);
        setenv("HOSTCUDA_NO_COOPERATIVE", "1", 1);
        setenv("HOSTCUDA_MEMORY_CAPACITY", "4096", 1);
        int count = 0;
        EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
        EXPECT_EQ(count, 3);
        int sms = 0, cooperative = 1;
        EXPECT_EQ(cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, 2), cudaSuccess);
        EXPECT_EQ(cudaDeviceGetAttribute(&cooperative, cudaDevAttrCooperativeLaunch, 2),
                  cudaSuccess);
        EXPECT_EQ(sms, 7);
        EXPECT_EQ(cooperative, 0);
        std::size_t free_bytes = 0, total_bytes = 0;
        EXPECT_EQ(cudaMemGetInfo(&free_bytes, &total_bytes), cudaSuccess);
        EXPECT_EQ(total_bytes, 4096u);
        EXPECT_EQ(cudaSetDevice(2), cudaSuccess);
        EXPECT_EQ(cudaSetDevice(3), cudaErrorInvalidDevice);
    });
}

// A stream belongs to the device current at its creation; stream 0 to the current one.
TEST(RuntimeDevices, StreamGetDeviceNamesTheStreamsDevice) {
    // The stream is created while device 1 is current and queried while device 0 is, so the answer
    // 1 can only come from the stream itself. The null handle stands for stream 0 and follows the
    // current device. A null output pointer is a value error that is also kept as the last error,
    // while a destroyed stream is reported as an invalid handle.
    HOSTCUDA_EXPECT_IN_FRESH_PROCESS({
        setenv("HOSTCUDA_DEVICE_COUNT", "2", 1);
        cudaStream_t stream = nullptr;
        EXPECT_EQ(cudaSetDevice(1), cudaSuccess);
        EXPECT_EQ(cudaStreamCreate(&stream), cudaSuccess);
        EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
        int device = -1;
        EXPECT_EQ(cudaStreamGetDevice(stream, &device), cudaSuccess);
        EXPECT_EQ(device, 1);
        EXPECT_EQ(cudaStreamGetDevice(nullptr, &device), cudaSuccess);
        EXPECT_EQ(device, 0);
        EXPECT_EQ(cudaStreamGetDevice(stream, nullptr), cudaErrorInvalidValue);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
        EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
        EXPECT_EQ(cudaStreamGetDevice(stream, &device), cudaErrorInvalidResourceHandle);
    });
}

TEST(RuntimeDevices, CurrentDeviceIsPerHostThread) {
    HOSTCUDA_EXPECT_IN_FRESH_PROCESS({
        setenv("HOSTCUDA_DEVICE_COUNT", "2", 1);
        EXPECT_EQ(cudaSetDevice(1), cudaSuccess);
        int other_thread_device = -1;
        std::thread([&] {
            // The new thread starts on device 0 and does not inherit its creator's choice of
            // device 1. The join right after the lambda makes it valid for the outer thread to
            // read other_thread_device.
            EXPECT_EQ(cudaGetDevice(&other_thread_device), cudaSuccess);
            // Selecting a device here must leave the outer thread on device 1, which is checked
            // after the join.
            EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
        }).join();
        EXPECT_EQ(other_thread_device, 0);
        int device = -1;
        EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
        EXPECT_EQ(device, 1);
        // An invalid ordinal leaves the selection as it was.
        EXPECT_EQ(cudaSetDevice(2), cudaErrorInvalidDevice);
        EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
        EXPECT_EQ(device, 1);
        // Allocations go to the current device.
        void* p = nullptr;
        EXPECT_EQ(cudaMalloc(&p, 64), cudaSuccess);
        cudaPointerAttributes attributes{};
        EXPECT_EQ(cudaPointerGetAttributes(&attributes, static_cast<char*>(p) + 10), cudaSuccess);
        EXPECT_EQ(attributes.type, cudaMemoryTypeDevice);
        EXPECT_EQ(attributes.device, 1);
        EXPECT_EQ(hostcuda::testing::live_allocations(1), 1u);
        EXPECT_EQ(cudaFree(p), cudaSuccess);
    });
}

TEST(RuntimeDevices, OccupancyFollowsTheDocumentedRule) {
    // In the rows without shared memory the count is 2048 divided by the block size, rounded down
    // and capped at 32: 96 threads give 21, and 32 threads give 32 rather than 64. A block of 1025
    // threads exceeds the 1024-thread limit and gives 0. A block using all 48 KiB of shared memory
    // runs alone, and one byte more gives 0.
    struct Case {
        int block_size;
        std::size_t shared_bytes;
        int expected;
    };
    const Case cases[] = {
        {32, 0, 32},  {64, 0, 32},    {256, 0, 8},         {1024, 0, 2},       {1025, 0, 0},
        {96, 0, 21},  {128, 4096, 16}, {128, 48 * 1024, 1}, {128, 48 * 1024 + 1, 0},
    };
    for (const Case& c : cases) {
        // Resetting to -1 for each row keeps an earlier row's count from passing, and keeps an
        // unwritten output from matching the rows that expect 0.
        int blocks = -1;
        ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, empty_kernel,
                                                                c.block_size, c.shared_bytes),
                  cudaSuccess);
        EXPECT_EQ(blocks, c.expected) << c.block_size << " threads, " << c.shared_bytes << " bytes";
    }
    int blocks = 0;
    // With the default flag, this variant must agree with the 256-thread row of the table.
    EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, empty_kernel, 256, 0,
                                                                     cudaOccupancyDefault),
              cudaSuccess);
    EXPECT_EQ(blocks, 8);
    // A block size of zero is an argument error, unlike an oversized block, for which the call
    // succeeds with a count of 0.
    EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, empty_kernel, 0, 0),
              cudaErrorInvalidValue);
    (void)cudaGetLastError();
}

TEST(RuntimeDevices, TestingHooksChangeMultiprocessorsAndCooperativeAttribute) {
    // The hooks act on a device of the running process, so no fresh process or environment
    // variable is needed.
    hostcuda::testing::set_multiprocessor_count(0, 9);
    hostcuda::testing::set_cooperative_launch(0, false);
    int sms = 0, cooperative = 1;
    // These checks use EXPECT because a failing ASSERT would return from the test before the
    // settings are restored.
    EXPECT_EQ(cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, 0), cudaSuccess);
    EXPECT_EQ(cudaDeviceGetAttribute(&cooperative, cudaDevAttrCooperativeLaunch, 0), cudaSuccess);
    EXPECT_EQ(sms, 9);
    EXPECT_EQ(cooperative, 0);
    // Restores the 4 multiprocessors and the cooperative launch support that the
    // default-configuration test expects, since both tests may run in one process and in either
    // order.
    hostcuda::testing::set_multiprocessor_count(0, 4);
    hostcuda::testing::set_cooperative_launch(0, true);
}

}  // namespace
