// Hooks for tests of code built on the host platform: inject allocation failures, check
// for leaks and change device settings without restarting the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace hostcuda::testing {

// The k-th device allocation from now (cudaMalloc or cudaMallocAsync; 1 = the next one)
// fails with cudaErrorMemoryAllocation and a null pointer; 0 disables the injection.
// Zero-byte requests are not allocations.
void fail_allocation(std::size_t k);

// Device allocations attempted since the process started, failed ones included.
std::size_t allocation_count();

// Calls since the process started that CUDA lets serialise a device's streams, stalling
// the work of every other stream (one engine's queries would hold up all others): device
// allocations (cudaMalloc), cudaFree, cudaDeviceSynchronize, and every command to a
// legacy default stream (synchronous copies and fills, launches, asynchronous copies,
// frees and event records on stream 0, a wait for it). Stream-ordered allocation and
// everything else on a non-blocking stream do not count.
std::size_t device_synchronising_calls();

// Calls since the process started that block the calling thread until device work is
// done: cudaStreamSynchronize, cudaEventSynchronize, cudaDeviceSynchronize, and the
// synchronous copies and fills (cudaMemcpy, cudaMemset, cudaMemcpyToSymbol...), each
// counted whether or not there was anything left to wait for.
std::size_t host_waits();

// Allocations of `device` not yet freed and their requested bytes. A stream-ordered free
// counts as done once its stream has reached it.
std::size_t live_allocations(int device);
std::size_t live_bytes(int device);

// Capacity of `device` in bytes: an allocation that would take the live bytes above it
// fails with cudaErrorMemoryAllocation.
void set_memory_capacity(int device, std::size_t bytes);

// Multiprocessor count and cooperative-launch attribute of `device`, as the environment
// variables HOSTCUDA_SM_COUNT and HOSTCUDA_NO_COOPERATIVE set them at start-up.
void set_multiprocessor_count(int device, int count);
void set_cooperative_launch(int device, bool supported);

// How long a block may go without switching between its threads before the run stops
// with a message naming kernel, block and thread (a thread spinning on a plain read for
// another thread of its block), as HOSTCUDA_SPIN_TIMEOUT (seconds, default 60, 0 = never)
// sets it at start-up.
void set_spin_timeout(std::chrono::milliseconds timeout);

// The order in which the threads of a block, and the blocks of a grid, run between
// synchronisation points (barriers, warp collectives, grid barriers). A GPU promises no
// order at all: code that needs one without a barrier fails in some order.
enum class ScheduleOrder { index, reverse, random };
struct Schedule {
    ScheduleOrder order = ScheduleOrder::index;
    std::uint64_t seed = 0;  // of the random order
};

// The schedule of kernels launched from now on, as HOSTCUDA_SCHEDULE (`index`, the
// default, `reverse` or `random:SEED`) sets it at start-up. A launch keeps the schedule
// it was launched with.
void set_schedule(Schedule schedule);
Schedule schedule();

// Sets a schedule for as long as it lives, then puts the previous one back:
//     for (hostcuda::testing::Schedule s : hostcuda::testing::test_schedules) {
//         hostcuda::testing::ScopedSchedule scope(s);
//         ...
//     }
class ScopedSchedule {
public:
    explicit ScopedSchedule(Schedule schedule) : previous_(testing::schedule()) {
        set_schedule(schedule);
    }
    ~ScopedSchedule() { set_schedule(previous_); }
    ScopedSchedule(const ScopedSchedule&) = delete;
    ScopedSchedule& operator=(const ScopedSchedule&) = delete;

private:
    Schedule previous_;
};

// A few schedules that together expose most order dependencies: index, reverse and two
// random orders.
inline constexpr Schedule test_schedules[] = {
    {ScheduleOrder::index, 0},
    {ScheduleOrder::reverse, 0},
    {ScheduleOrder::random, 1},
    {ScheduleOrder::random, 2},
};

}  // namespace hostcuda::testing
