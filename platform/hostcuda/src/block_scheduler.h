// Runs the threads of one block as fibers on the calling OS thread and implements the
// block barrier and the warp collectives between them, checking every use.
//
// A fiber runs until it finishes or waits at a barrier or collective; then the next
// ready fiber runs. The last thread to arrive completes the barrier or collective, hands
// every participant its result and queues them all, itself included, in the launch's
// schedule order (index, reverse, or random: then each switch picks a random ready
// thread), so no thread of a block is known to run before another between barriers.
//
// One class, four files along its parts: block_scheduler.cpp (fibers and the ready queue),
// warp_collectives.cpp, block_barriers.cpp and block_diagnostics.cpp.
#pragma once

#include "fiber_stack_pool.h"
#include "grid_launch.h"
#include "schedule.h"
#include "spin_watchdog.h"

#include <hostcuda/device.h>

#include <boost/context/fiber.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hostcuda::detail {

class GridBarrier;

enum class BarrierKind : std::uint8_t { block, grid };

// The device function a collective stands for ("__shfl_sync", ...), as diagnostics name it.
const char* collective_name(CollectiveKind kind);

class BlockScheduler {
public:
    BlockScheduler();
    ~BlockScheduler();
    BlockScheduler(const BlockScheduler&) = delete;
    BlockScheduler& operator=(const BlockScheduler&) = delete;

    // The scheduler of the calling OS thread (created on first use).
    static BlockScheduler& of_this_thread();
    // The scheduler whose block is running on the calling OS thread.
    static BlockScheduler& running();

    // Runs every thread of block `block_idx` to completion. `grid` is the barrier of a
    // cooperative launch, null otherwise.
    void run_block(const GridLaunch& launch, uint3 block_idx, GridBarrier* grid);

    // Entry points of the running fiber.
    std::uint64_t collective(CollectiveKind kind, unsigned mask, std::uint64_t value, int param,
                             int width);
    unsigned active_mask(const void* call_site);
    int barrier(BarrierKind kind, int predicate);
    void yield();
    bool cooperative() const { return launch_->cooperative; }

private:
    enum class ThreadState : std::uint8_t {
        ready,  // queued or running
        block_barrier,
        grid_barrier,
        collective,
        active_mask,
        exited,
    };

    struct LaneCall {
        CollectiveKind kind;
        unsigned mask;
        int param;
        int width;
        std::uint64_t value;
        std::uint64_t result;
    };

    struct Warp {
        unsigned present = 0;   // lanes that exist (the last warp of a block may be partial)
        unsigned exited = 0;
        unsigned waiting = 0;   // lanes waiting at a collective
        unsigned ready = 0;     // lanes queued or running
        unsigned asking_active_mask = 0;
        // While `uniform`, every waiting lane waits at (uniform_kind, uniform_mask): the
        // common case, which then needs no per-lane comparison.
        bool uniform = true;
        CollectiveKind uniform_kind{};
        unsigned uniform_mask = 0;
        LaneCall lanes[32];
    };

    void prepare(const GridLaunch& launch, uint3 block_idx, GridBarrier* grid);
    void thread_main(unsigned thread);
    void thread_exited(unsigned thread);
    void suspend();
    unsigned pop_ready();  // also makes the popped thread the running one
    boost::context::fiber continuation_after_exit();
    // Suspends the running thread, which has stopped being ready.
    void block_running_thread(ThreadState state);
    void release_active_mask(Warp& warp, unsigned running_lane_bit);
    void push_ready(unsigned thread);
    // Queues the threads base + lane for the lanes set in `lanes`, in schedule order.
    void push_ready_lanes(unsigned base, unsigned lanes);
    bool group_matches(const Warp& warp, CollectiveKind kind, unsigned mask) const;
    void complete_collective(Warp& warp, unsigned mask);

    // Diagnostics: each prints one line naming kernel, block, warp and lanes, then aborts.
    [[noreturn]] void diagnose_stall() const;
    [[noreturn]] void report_warp(const char* what, unsigned warp) const;
    [[noreturn]] void report_block(const char* what) const;
    [[noreturn]] void report_thread(const char* what, unsigned thread,
                                    const std::string& detail) const;
    std::string describe_thread(unsigned thread) const;
    std::string describe_warp(unsigned warp) const;
    std::string describe_block() const;

    const GridLaunch* launch_ = nullptr;
    GridBarrier* grid_ = nullptr;
    uint3 block_idx_{};
    unsigned threads_ = 0;
    unsigned finished_ = 0;
    unsigned running_ = 0;
    ScheduleOrder order_ = ScheduleOrder::index;
    ScheduleRandom random_;
    BlockProgress progress_;

    std::vector<ThreadIndices> indices_;
    std::vector<boost::context::fiber> fibers_;
    std::vector<ThreadState> states_;
    std::vector<Warp> warps_;

    // Ready queue: a ring of thread numbers; each thread is queued at most once.
    std::vector<unsigned> ready_;
    unsigned ready_head_ = 0;
    unsigned ready_count_ = 0;

    unsigned barrier_arrived_ = 0;
    unsigned barrier_predicates_ = 0;
    int barrier_result_ = 0;
    BarrierKind barrier_kind_ = BarrierKind::block;

    boost::context::fiber scheduler_;  // resumed when no thread of the block is ready
    std::unique_ptr<FiberStackPool> stacks_;
    unsigned char* dynamic_shared_ = nullptr;
    std::size_t dynamic_shared_capacity_ = 0;
};

}  // namespace hostcuda::detail
