// What the block scheduler prints before it aborts: the most specific cause of a stall and
// each thread's, warp's and block's state in one line.
#include "block_scheduler.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace hostcuda::detail {
namespace {

// Both ends are inclusive: first 3 and last 3 give "lane 3", 0 and 15 give "lanes 0-15".
// describe_block passes "warp" and "warps" to use it for warps too.
std::string lane_range(const char* singular, const char* plural, unsigned first,
                       unsigned last) {
    char text[64];
    if (first == last)
        std::snprintf(text, sizeof text, "%s %u", singular, first);
    else
        std::snprintf(text, sizeof text, "%s %u-%u", plural, first, last);
    return text;
}

}  // namespace

// No thread can run, yet some have not finished: name the most specific cause. Two lanes
// waiting at different collectives, each named in the other's mask, are the clearest one.
void BlockScheduler::diagnose_stall() const {
    // Each report function ends in an abort, so the first match is the only message printed. The
    // checks therefore have to run from the most specific to the most general.
    for (unsigned w = 0; w < warps_.size(); ++w) {
        const Warp& warp = warps_[w];
        // Clearing the lowest set bit on each pass visits the waiting lanes in ascending order:
        // 0b1010 gives lane 1, then lane 3.
        for (unsigned lanes = warp.waiting; lanes != 0; lanes &= lanes - 1) {
            const unsigned lane = std::countr_zero(lanes);
            const LaneCall& call = warp.lanes[lane];
            // Only lanes that wait and are named in this call's mask count here; a named lane that
            // is not waiting is left to the next check. The lane may meet itself, but its kind and
            // mask then match and nothing is reported.
            for (unsigned others = warp.waiting & call.mask; others != 0; others &= others - 1) {
                const LaneCall& other = warp.lanes[std::countr_zero(others)];
                // The shift binds tighter than the &, so this tests whether the other call names
                // this lane. If lane 0 waits with mask 0x3 and lane 1 with mask 0x2, lane 1 does
                // not name lane 0 and the pair is no mismatch.
                if ((other.mask >> lane & 1u) &&
                    (other.kind != call.kind || other.mask != call.mask))
                    report_warp("divergent warp collective", w);
            }
        }
    }
    for (unsigned w = 0; w < warps_.size(); ++w)
        if (warps_[w].waiting != 0)
            report_warp("warp collective not reached by every lane of its mask", w);
    // The last thread to arrive resets the count to 0, so a non-zero count means a barrier is
    // partly filled and barrier_kind_ says which one.
    if (barrier_arrived_ > 0)
        report_block(barrier_kind_ == BarrierKind::block
                         ? "block barrier not reached by every thread"
                         : "grid barrier not reached by every thread of the block");
    report_block("deadlock");
}

// A thread taken from the ready queue keeps the state ready while it runs, so "still running"
// covers both running and queued threads.
std::string BlockScheduler::describe_thread(unsigned thread) const {
    switch (states_[thread]) {
        case ThreadState::ready: return "still running";
        case ThreadState::exited: return "exited";
        case ThreadState::block_barrier: return "at __syncthreads";
        case ThreadState::grid_barrier: return "at this_grid().sync()";
        case ThreadState::active_mask: return "at __activemask";
        case ThreadState::collective: {
            // Thread 37 is lane 5 of warp 1.
            const LaneCall& call = warps_[thread / 32].lanes[thread % 32];
            char text[64];
            std::snprintf(text, sizeof text, "at %s (mask 0x%08x)", collective_name(call.kind),
                          call.mask);
            return text;
        }
    }
    return "?";
}

// "lanes 0-15 at __shfl_sync (mask 0xffffffff), lanes 16-31 exited"
std::string BlockScheduler::describe_warp(unsigned warp) const {
    std::string text;
    // In a block of 40 threads warp 1 has base 32 and 8 lanes.
    const unsigned base = warp * 32;
    const unsigned lanes = std::min(32u, threads_ - base);
    unsigned first = 0;
    while (first < lanes) {
        // Lanes merge on equal text, so two lanes at the same collective with different masks stay
        // apart.
        const std::string state = describe_thread(base + first);
        unsigned last = first;
        while (last + 1 < lanes && describe_thread(base + last + 1) == state) ++last;
        if (!text.empty()) text += ", ";
        text += lane_range("lane", "lanes", first, last) + " " + state;
        first = last + 1;
    }
    // A mask may name lanes past the end of the block.
    if (lanes < 32) text += ", " + lane_range("lane", "lanes", lanes, 31) + " do not exist";
    return text;
}

// "warps 0-2: lanes 0-31 at __syncthreads; warp 3: lanes 0-31 exited"
std::string BlockScheduler::describe_block() const {
    std::string text;
    const unsigned warp_count = static_cast<unsigned>(warps_.size());
    unsigned first = 0;
    while (first < warp_count) {
        // Lane numbers are relative to the warp, so warps in the same state give equal text and
        // merge.
        const std::string state = describe_warp(first);
        unsigned last = first;
        while (last + 1 < warp_count && describe_warp(last + 1) == state) ++last;
        if (!text.empty()) text += "; ";
        text += lane_range("warp", "warps", first, last) + ": " + state;
        first = last + 1;
    }
    return text;
}

void BlockScheduler::report_warp(const char* what, unsigned warp) const {
    std::fprintf(stderr, "hostcuda: %s in kernel '%s' block (%u,%u,%u) warp %u: %s\n", what,
                 launch_->kernel_name, block_idx_.x, block_idx_.y, block_idx_.z, warp,
                 describe_warp(warp).c_str());
    // Flushed first because abort need not flush open streams.
    std::fflush(stderr);
    std::abort();
}

void BlockScheduler::report_block(const char* what) const {
    std::fprintf(stderr, "hostcuda: %s in kernel '%s' block (%u,%u,%u): %s\n", what,
                 launch_->kernel_name, block_idx_.x, block_idx_.y, block_idx_.z,
                 describe_block().c_str());
    std::fflush(stderr);
    std::abort();
}

// `what` follows the kernel name, so it has to read as a predicate, such as "threw an exception".
void BlockScheduler::report_thread(const char* what, unsigned thread,
                                   const std::string& detail) const {
    const uint3 t = indices_[thread].thread_idx;
    std::fprintf(stderr,
                 "hostcuda: kernel '%s' %s in block (%u,%u,%u) thread (%u,%u,%u) warp %u lane "
                 "%u: %s\n",
                 launch_->kernel_name, what, block_idx_.x, block_idx_.y, block_idx_.z, t.x, t.y,
                 t.z, thread / 32, thread % 32, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace hostcuda::detail
