// The emulated devices of the process and the calling thread's current device. The
// bottom of the runtime's layers: it knows nothing of streams or events (the streams of a
// device are kept by streams.cpp, by device ordinal).
#pragma once

#include <hostcuda/runtime.h>

#include <atomic>
#include <cstddef>

namespace hostcuda::detail {

// Limits of the emulated device (a compute capability 8.0 part).
inline constexpr int max_threads_per_block = 1024;
inline constexpr unsigned int max_block_dims[3] = {1024, 1024, 64};
inline constexpr unsigned int max_grid_dims[3] = {0x7fffffffu, 65535, 65535};
inline constexpr std::size_t max_shared_bytes_per_block = 48 * 1024;
inline constexpr std::size_t shared_bytes_per_multiprocessor = 64 * 1024;
inline constexpr int max_threads_per_multiprocessor = 2048;
inline constexpr int max_blocks_per_multiprocessor = 32;

struct DeviceSettings {
    int multiprocessor_count = 4;
    bool cooperative_launch = true;
    std::size_t memory_capacity = std::size_t{16} << 30;
};

struct Device {
    Device(int ordinal, const DeviceSettings& settings);

    const int ordinal;
    std::atomic<int> multiprocessor_count;
    std::atomic<bool> cooperative_launch;
    std::atomic<std::size_t> memory_capacity;
};

// Number of emulated devices; reading it starts the runtime (environment, workers).
int device_count();
bool is_valid_device(int device);
Device& device(int device);  // `device` must be valid

int current_device();
void set_current_device_of_this_thread(int device);

// Occupancy of the emulated device for a block size and dynamic shared memory; see the
// rule in hostcuda/runtime.h.
int resident_blocks_per_multiprocessor(int block_size, std::size_t dynamic_shared_bytes);

}  // namespace hostcuda::detail
