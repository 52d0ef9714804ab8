// The checks a GPU does not make: every misuse of a warp collective, a block barrier or a
// grid barrier stops the run with one line naming kernel, block, warp and lanes.
#include "test_executor_launch.h"

#include <hostcuda/testing.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Pairs small faulty kernels with the launch shape that triggers their fault and a pattern for the
// expected message, then launches each in a child process that must die with it. One test walks
// the table of cases; the spinning kernel has its own test because it needs a shorter timeout.
// Both fix the schedule before launching, since the messages report which lanes had arrived,
// exited or not yet run at the moment of failure. Threads map to lanes in groups of 32, so thread
// 40 is lane 8 of warp 1.
constexpr unsigned full = 0xffffffffu;

// --- warp collectives ------------------------------------------------------------------

// Warp 1 of block 1: its last lane leaves before the others' shuffle.
__global__ void last_lane_exits_kernel(int* out) {
    // Thread 63 is lane 31 of warp 1 (63 - 32). In index order it runs last, so lanes 0-30 are
    // already waiting when it exits.
    if (blockIdx.x == 1 && threadIdx.x == 63) return;
    out[threadIdx.x] = __shfl_sync(full, static_cast<int>(threadIdx.x), 0);
}

// The first lane leaves before the others arrive.
__global__ void first_lane_exits_kernel(int* out) {
    // The mirror case: lane 0 is gone before anyone waits, so lane 1 fails on arrival and lanes
    // 2-31 are reported as still running.
    if (threadIdx.x == 0) return;
    out[threadIdx.x] = __shfl_down_sync(full, static_cast<int>(threadIdx.x), 1);
}

// A block of 16 threads whose shuffle names the whole warp.
__global__ void mask_past_block_end_kernel(int* out) {
    out[threadIdx.x] = __shfl_sync(full, static_cast<int>(threadIdx.x), 0);
}

// Mask 0xfffffffe has bit 0 clear, so lane 0 calls a collective it is not part of. It runs first
// in index order and is the lane reported.
__global__ void mask_without_caller_kernel(unsigned* out) {
    out[threadIdx.x] = __ballot_sync(0xfffffffeu, 1);
}

// Half the warp waits at a warp barrier, the other half at the block barrier.
__global__ void collective_and_barrier_kernel() {
    // Neither wait can finish: the warp barrier needs lanes 16-31 and the block barrier needs
    // lanes 0-15. All 32 lanes are stopped by then, so the message lists none as still running.
    if (threadIdx.x < 16)
        __syncwarp();
    else
        __syncthreads();
}

// Both halves pass the full mask, so the operation is the only thing they disagree on.
__global__ void different_collectives_kernel(unsigned* out) {
    if (threadIdx.x < 16)
        out[threadIdx.x] = __shfl_sync(full, threadIdx.x, 3);
    else
        out[threadIdx.x] = __ballot_sync(full, 1);
}

__global__ void different_masks_kernel(unsigned* out) {
    // Mask 0x3 covers lanes 0 and 1, so lane 1 is in its own mask and the check for an excluded
    // caller does not fire first.
    const unsigned mask = threadIdx.x == 1 ? 0x3u : full;
    out[threadIdx.x] = __shfl_sync(mask, threadIdx.x, 0);
}

// Width 12 is below the warp size of 32 but is not a power of two, and the first lane to call is
// enough to report it.
__global__ void bad_width_kernel(int* out) {
    out[threadIdx.x] = __shfl_xor_sync(full, 1, 1, 12);
}

// --- block and grid barriers -----------------------------------------------------------

__global__ void thread_exits_at_barrier_kernel() {
    // Thread 40 is lane 8 of warp 1. In index order threads 0-39 are waiting by then, which gives
    // lanes 0-7 of warp 1 at the barrier and lanes 9-31 not yet run.
    if (threadIdx.x == 40) return;
    __syncthreads();
}

// The classic early return: the first warp's threads have nothing to do and leave.
__global__ void warp_returns_before_barrier_kernel() {
    if (threadIdx.x < 32) return;
    __syncthreads();
}

// Needs a cooperative launch; otherwise the grid barrier itself would be the error. Thread 32 is
// the first to reach the other barrier, and either of the two blocks may be reported.
__global__ void mixed_barriers_kernel() {
    if (threadIdx.x < 32)
        __syncthreads();
    else
        cooperative_groups::this_grid().sync();
}

__global__ void grid_sync_without_cooperation_kernel() { cooperative_groups::this_grid().sync(); }

// Block 1 leaves as a whole, so its threads agree and the fault shows only between blocks. Of the
// three launched, block 0 or 2 may be the one named as waiting.
__global__ void block_leaves_grid_kernel() {
    if (blockIdx.x == 1) return;
    cooperative_groups::this_grid().sync();
}

// --- everything else -------------------------------------------------------------------

__global__ void throwing_kernel() {
    if (threadIdx.x == 5) throw std::runtime_error("boom");
}

// These are globals because the launch lambdas capture nothing. Kernels index them by threadIdx.x,
// so 64 entries fit the largest block that writes to them; the contents are never checked.
int scratch[64];
unsigned uscratch[64];

struct CheckCase {
    const char* name;
    void (*launch)();
    // Brackets and dots of the message are escaped, and the .* before a kernel name admits any
    // qualifier printed ahead of it.
    const char* diagnostic;  // extended regular expression
};

const CheckCase check_cases[] = {
    {"lane of the mask exits while the others wait",
     [] { executor_test::run<last_lane_exits_kernel>(dim3(2), dim3(64), scratch); },
     "hostcuda: warp collective not reached by every lane of its mask in kernel "
     "'.*last_lane_exits_kernel' block \\(1,0,0\\) warp 1: lanes 0-30 at __shfl_sync "
     "\\(mask 0xffffffff\\), lane 31 exited"},
    {"collective names a lane that has exited",
     [] { executor_test::run<first_lane_exits_kernel>(dim3(1), dim3(32), scratch); },
     "warp collective not reached by every lane of its mask in kernel "
     "'.*first_lane_exits_kernel' block \\(0,0,0\\) warp 0: lane 0 exited, lane 1 at "
     "__shfl_down_sync \\(mask 0xffffffff\\), lanes 2-31 still running"},
    {"mask names lanes past the end of the block",
     [] { executor_test::run<mask_past_block_end_kernel>(dim3(1), dim3(16), scratch); },
     "warp collective not reached by every lane of its mask in kernel "
     "'.*mask_past_block_end_kernel' block \\(0,0,0\\) warp 0: lane 0 at __shfl_sync "
     "\\(mask 0xffffffff\\), lanes 1-15 still running, lanes 16-31 do not exist"},
    {"calling lane missing from its own mask",
     [] { executor_test::run<mask_without_caller_kernel>(dim3(1), dim3(32), uscratch); },
     "warp collective mask excludes the calling lane in kernel '.*mask_without_caller_kernel' "
     "block \\(0,0,0\\) warp 0: lane 0 at __ballot_sync \\(mask 0xfffffffe\\)"},
    {"collective waits for lanes blocked at the block barrier",
     [] { executor_test::run<collective_and_barrier_kernel>(dim3(1), dim3(32)); },
     "warp collective not reached by every lane of its mask in kernel "
     "'.*collective_and_barrier_kernel' block \\(0,0,0\\) warp 0: lanes 0-15 at __syncwarp "
     "\\(mask 0xffffffff\\), lanes 16-31 at __syncthreads"},
    {"lanes meet at different collectives",
     [] { executor_test::run<different_collectives_kernel>(dim3(1), dim3(32), uscratch); },
     "divergent warp collective in kernel '.*different_collectives_kernel' block \\(0,0,0\\) "
     "warp 0: lanes 0-15 at __shfl_sync \\(mask 0xffffffff\\), lanes 16-31 at __ballot_sync "
     "\\(mask 0xffffffff\\)"},
    {"lanes meet with different masks",
     [] { executor_test::run<different_masks_kernel>(dim3(1), dim3(32), uscratch); },
     "divergent warp collective in kernel '.*different_masks_kernel' block \\(0,0,0\\) warp 0: "
     "lane 0 at __shfl_sync \\(mask 0xffffffff\\), lane 1 at __shfl_sync \\(mask 0x00000003\\), "
     "lanes 2-31 at __shfl_sync \\(mask 0xffffffff\\)"},
    {"shuffle width not a power of two",
     [] { executor_test::run<bad_width_kernel>(dim3(1), dim3(32), scratch); },
     "kernel '.*bad_width_kernel' used an invalid shuffle width in block \\(0,0,0\\) thread "
     "\\(0,0,0\\) warp 0 lane 0: width 12 at __shfl_xor_sync"},
    {"thread exits while the block waits at the barrier",
     [] { executor_test::run<thread_exits_at_barrier_kernel>(dim3(1), dim3(64)); },
     "block barrier not reached by every thread in kernel '.*thread_exits_at_barrier_kernel' "
     "block \\(0,0,0\\): warp 0: lanes 0-31 at __syncthreads; warp 1: lanes 0-7 at "
     "__syncthreads, lane 8 exited, lanes 9-31 still running"},
    {"barrier after some threads returned",
     [] { executor_test::run<warp_returns_before_barrier_kernel>(dim3(1), dim3(64)); },
     "block barrier not reached by every thread in kernel "
     "'.*warp_returns_before_barrier_kernel' block \\(0,0,0\\): warp 0: lanes 0-31 exited; "
     "warp 1: lane 0 at __syncthreads, lanes 1-31 still running"},
    {"threads of a block at different barriers",
     [] { executor_test::run_cooperative<mixed_barriers_kernel>(dim3(2), dim3(64)); },
     "threads of a block wait at different barriers in kernel '.*mixed_barriers_kernel' block "
     "\\([01],0,0\\): warp 0: lanes 0-31 at __syncthreads; warp 1: lane 0 at "
     "this_grid\\(\\)\\.sync\\(\\), lanes 1-31 still running"},
    {"grid barrier in an ordinary launch",
     [] { executor_test::run<grid_sync_without_cooperation_kernel>(dim3(1), dim3(32)); },
     "grid barrier in a non-cooperative launch of kernel "
     "'.*grid_sync_without_cooperation_kernel' block \\(0,0,0\\) warp 0 lane 0"},
    {"block finishes while the grid waits",
     [] { executor_test::run_cooperative<block_leaves_grid_kernel>(dim3(3), dim3(32)); },
     "deadlock in cooperative kernel '.*block_leaves_grid_kernel': block \\(1,0,0\\) finished "
     "while block \\([02],0,0\\) waits at this_grid\\(\\)\\.sync\\(\\)"},
    {"kernel throws",
     [] { executor_test::run<throwing_kernel>(dim3(1), dim3(32)); },
     "kernel '.*throwing_kernel' threw an exception in block \\(0,0,0\\) thread \\(5,0,0\\) "
     "warp 0 lane 5: boom"},
};

// Thread 0 waits for thread 1 with plain reads only: nothing lets thread 1 run.
__global__ void plain_spin_kernel() {
    __shared__ int flag;
    // The volatile read makes the compiler load the flag on every pass, so the loop stays a real
    // spin.
    volatile int* seen = &flag;
    if (threadIdx.x == 0) {
        *seen = 0;
        while (*seen == 0) {
        }
    } else {
        *seen = 1;
    }
}

TEST(ExecutorChecks, ASpinLoopWithoutSpinPointsStopsTheRunNamingTheThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Index order runs thread 0 first, so it is the one that spins.
    const hostcuda::testing::ScopedSchedule index_order({});
    // The timeout is set inside the statement, so it changes only the child process. The pattern
    // accepts any number of seconds because the measured time varies.
    EXPECT_DEATH(
        {
            hostcuda::testing::set_spin_timeout(std::chrono::milliseconds(200));
            executor_test::run<plain_spin_kernel>(dim3(1), dim3(2));
        },
        "hostcuda: kernel '.*plain_spin_kernel' block \\(0,0,0\\) thread \\(0,0,0\\) warp 0 "
        "lane 0 has run for [0-9.]+ s without letting another thread of its block run");
}

TEST(ExecutorChecks, EveryMisuseStopsTheRunWithItsDiagnostic) {
    // The device worker and block workers are threads: let the child start afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The messages name the state the threads were in, which depends on the order they ran.
    const hostcuda::testing::ScopedSchedule index_order({});
    // Each child runs this test again from the top and executes only the case its parent has
    // reached, so the table must keep the same order in both.
    for (const CheckCase& c : check_cases) {
        // All cases fail on the same source line, so the trace is what tells them apart.
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.launch(), c.diagnostic);
    }
}

}  // namespace
