// The block barrier (__syncthreads) and, in a cooperative launch, the block's part of the
// grid barrier: the last thread to arrive releases the block.
#include "block_scheduler.h"

#include "grid_barrier.h"

#include <cstdio>
#include <cstdlib>

namespace hostcuda::detail {

int BlockScheduler::barrier(BarrierKind kind, int predicate) {
    const unsigned thread = running_;
    states_[thread] =
        kind == BarrierKind::block ? ThreadState::block_barrier : ThreadState::grid_barrier;
    if (kind == BarrierKind::grid && !launch_->cooperative) {
        char detail[64];
        std::snprintf(detail, sizeof detail, "warp %u lane %u", thread / 32, thread % 32);
        std::fprintf(stderr,
                     "hostcuda: grid barrier in a non-cooperative launch of kernel '%s' block "
                     "(%u,%u,%u) %s\n",
                     launch_->kernel_name, block_idx_.x, block_idx_.y, block_idx_.z, detail);
        std::fflush(stderr);
        std::abort();
    }
    // Every thread of the block must reach every barrier: one that has exited never will.
    const char* what = kind == BarrierKind::block
                           ? "block barrier not reached by every thread"
                           : "grid barrier not reached by every thread of the block";
    if (finished_ > 0) report_block(what);
    if (barrier_arrived_ > 0 && barrier_kind_ != kind)
        report_block("threads of a block wait at different barriers");

    barrier_kind_ = kind;
    barrier_predicates_ += predicate != 0;
    if (++barrier_arrived_ < threads_) {
        block_running_thread(states_[thread]);
        return barrier_result_;
    }
    barrier_result_ = static_cast<int>(barrier_predicates_);
    barrier_arrived_ = 0;
    barrier_predicates_ = 0;
    if (kind == BarrierKind::grid) {
        // Waiting for other blocks is not spinning.
        progress_.running.store(false);
        grid_->arrive_and_wait(block_idx_);
        progress_.running.store(true);
    }
    // The threads leave the barrier in schedule order, the completing one too.
    if (order_ == ScheduleOrder::reverse) {
        for (unsigned t = threads_; t-- > 0;) push_ready(t);
    } else {
        for (unsigned t = 0; t < threads_; ++t) push_ready(t);
    }
    suspend();
    return barrier_result_;
}

}  // namespace hostcuda::detail
