/*
 * Counts the blocks of a launch into a reusable barrier, and aborts the process once a finished
 * block makes a wait hopeless.
 */
#include "grid_barrier.h"

#include "grid_launch.h"

#include <cstdio>
#include <cstdlib>

namespace hostcuda::detail {

void GridBarrier::arrive_and_wait(uint3 block) {
    std::unique_lock lock(mutex_);
    if (any_finished_) report_deadlock(first_finished_, block);
    if (arrived_ == 0) first_waiting_ = block;
    if (++arrived_ == blocks_) {
        arrived_ = 0;
        ++generation_;
        released_.notify_all();
        return;
    }
    // arrived_ is already back at 0 when waiters wake, so they watch the generation instead; this
    // also withstands spurious wakeups.
    const unsigned long long generation = generation_;
    released_.wait(lock, [&] { return generation_ != generation; });
}

void GridBarrier::block_finished(uint3 block) {
    std::lock_guard lock(mutex_);
    if (!any_finished_) {
        any_finished_ = true;
        first_finished_ = block;
    }
    // arrived_ is nonzero only during an incomplete round, so released blocks that are still
    // waking up don't count as waiting.
    if (arrived_ > 0) report_deadlock(block, first_waiting_);
}

void GridBarrier::report_deadlock(uint3 finished, uint3 waiting) const {
    std::fprintf(stderr,
                 "hostcuda: deadlock in cooperative kernel '%s': block (%u,%u,%u) finished "
                 "while block (%u,%u,%u) waits at this_grid().sync()\n",
                 launch_.kernel_name, finished.x, finished.y, finished.z, waiting.x,
                 waiting.y, waiting.z);
    std::fflush(stderr);
    std::abort();
}

}  // namespace hostcuda::detail
