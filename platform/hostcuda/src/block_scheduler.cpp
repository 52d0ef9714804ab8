// The block scheduler's core: the device-side entry points, the block's threads as fibers
// and the ready queue that hands the OS thread from one to the next. The collectives, the
// barriers and the diagnostics are in warp_collectives.cpp, block_barriers.cpp and
// block_diagnostics.cpp.
#include "block_scheduler.h"

#include "grid_barrier.h"
#include "shared_memory_pattern.h"
#include "work_queue.h"

#include <hostcuda/float_mode.h>

#include <algorithm>
#include <bit>
#include <exception>
#include <new>
#include <utility>

namespace hostcuda::detail {

thread_local constinit const ThreadIndices* current_indices = nullptr;
thread_local constinit unsigned char* current_dynamic_shared = nullptr;
// Often enough that a spinning thread lets the others run within microseconds, rarely
// enough that atomics in hot loops do not pay for a switch each.
constexpr unsigned spin_points_per_yield = 64;
thread_local constinit unsigned spin_points_left = spin_points_per_yield;

namespace {

thread_local constinit BlockScheduler* running_scheduler = nullptr;

// Fiber stacks come from the pool and go back to it; the fiber must not free them.
struct PooledStack {
    void deallocate(boost::context::stack_context&) noexcept {}
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Device-side entry points (declared in hostcuda/device.h).

std::uint64_t warp_collective(CollectiveKind kind, unsigned mask, std::uint64_t value,
                              int param, int width) {
    return BlockScheduler::running().collective(kind, mask, value, param, width);
}
// Never inlined: the return address tells the call sites of __activemask apart.
__attribute__((noinline)) unsigned warp_active_mask() {
    return BlockScheduler::running().active_mask(__builtin_return_address(0));
}
int block_barrier(int predicate) {
    return BlockScheduler::running().barrier(BarrierKind::block, predicate);
}
void grid_barrier() { BlockScheduler::running().barrier(BarrierKind::grid, 0); }
bool grid_is_cooperative() { return BlockScheduler::running().cooperative(); }
void yield_thread() { BlockScheduler::running().yield(); }
void spin_point_reached() {
    spin_points_left = spin_points_per_yield;
    // Atomics and fences also run on host threads (host algorithms, tests).
    if (running_scheduler != nullptr) running_scheduler->yield();
}

// ---------------------------------------------------------------------------------------
// The block's threads as fibers: lifetime, the ready queue, __activemask

BlockScheduler::BlockScheduler() : stacks_(acquire_stack_pool()) {
    watch_block_progress(&progress_);
}

BlockScheduler::~BlockScheduler() {
    forget_block_progress(&progress_);
    release_stack_pool(std::move(stacks_));
    ::operator delete[](dynamic_shared_, std::align_val_t{64});
}

BlockScheduler& BlockScheduler::of_this_thread() {
    thread_local BlockScheduler scheduler;
    return scheduler;
}

BlockScheduler& BlockScheduler::running() { return *running_scheduler; }

void BlockScheduler::prepare(const GridLaunch& launch, uint3 block_idx, GridBarrier* grid) {
    launch_ = &launch;
    grid_ = grid;
    block_idx_ = block_idx;
    order_ = launch.order;
    random_ = ScheduleRandom(derive_seed(
        launch.seed, block_idx.x + 1ull * launch.grid.x * (block_idx.y + 1ull * launch.grid.y *
                                                                          block_idx.z)));
    threads_ = launch.block.x * launch.block.y * launch.block.z;
    finished_ = 0;
    running_ = ~0u;  // none yet: the first thread to run counts as a switch
    barrier_arrived_ = 0;
    barrier_predicates_ = 0;
    barrier_kind_ = BarrierKind::block;

    indices_.resize(threads_);
    states_.assign(threads_, ThreadState::ready);
    fibers_.resize(threads_);
    ready_.resize(threads_);
    const unsigned warp_count = (threads_ + 31) / 32;
    warps_.resize(warp_count);
    for (unsigned w = 0; w < warp_count; ++w) {
        const unsigned lanes = std::min(32u, threads_ - 32 * w);
        Warp& warp = warps_[w];
        warp.present = lanes == 32 ? ~0u : (1u << lanes) - 1;
        warp.exited = 0;
        warp.waiting = 0;
        warp.ready = warp.present;
        warp.asking_active_mask = 0;
        warp.uniform = true;
    }

    unsigned t = 0;
    for (unsigned z = 0; z < launch.block.z; ++z)
        for (unsigned y = 0; y < launch.block.y; ++y)
            for (unsigned x = 0; x < launch.block.x; ++x, ++t)
                indices_[t] = ThreadIndices{uint3{x, y, z}, block_idx, launch.block, launch.grid};

    const std::size_t shared_bytes = std::max<std::size_t>(launch.dynamic_shared_bytes, 16);
    if (shared_bytes > dynamic_shared_capacity_) {
        ::operator delete[](dynamic_shared_, std::align_val_t{64});
        dynamic_shared_ =
            static_cast<unsigned char*>(::operator new[](shared_bytes, std::align_val_t{64}));
        dynamic_shared_capacity_ = shared_bytes;
    }

    stacks_->reserve(threads_);
    for (unsigned i = 0; i < threads_; ++i) {
        boost::context::stack_context stack = stacks_->stack(i);
        fibers_[i] = boost::context::fiber(
            std::allocator_arg, boost::context::preallocated(stack.sp, stack.size, stack),
            PooledStack{}, [this, i](boost::context::fiber&&) {
                // Whoever started this fiber has already parked its own continuation.
                thread_main(i);
                return continuation_after_exit();
            });
        ready_[i] = order_ == ScheduleOrder::reverse ? threads_ - 1 - i : i;
    }
    ready_head_ = 0;
    ready_count_ = threads_;
}

void BlockScheduler::run_block(const GridLaunch& launch, uint3 block_idx, GridBarrier* grid) {
    // Before the fibers are made: each fiber starts with the float mode it was made with.
    const DeviceFloatMode float_mode;
    const int previously_working_for = WorkQueue::mark_thread_working_for(launch.device);
    running_scheduler = this;
    prepare(launch, block_idx, grid);
    fill_shared_memory(dynamic_shared_, launch.dynamic_shared_bytes);
    current_dynamic_shared = dynamic_shared_;
    progress_.kernel.store(launch.kernel_name);
    progress_.block.store(BlockProgress::pack_block(block_idx.x, block_idx.y, block_idx.z));
    progress_.block_dim.store(
        BlockProgress::pack_block_dim(launch.block.x, launch.block.y, launch.block.z));
    progress_.running.store(true);

    // Fibers hand over to each other directly; control comes back here only when no
    // thread of the block is ready.
    while (ready_count_ > 0) {
        const unsigned t = pop_ready();
        std::move(fibers_[t]).resume_with([this](boost::context::fiber&& scheduler) {
            scheduler_ = std::move(scheduler);
            return boost::context::fiber{};
        });
    }
    progress_.running.store(false);
    if (finished_ != threads_) diagnose_stall();
    if (grid_ != nullptr) grid_->block_finished(block_idx_);

    current_indices = nullptr;
    current_dynamic_shared = nullptr;
    running_scheduler = nullptr;
    WorkQueue::mark_thread_working_for(previously_working_for);
}

void BlockScheduler::thread_main(unsigned thread) {
    try {
        launch_->body();
    } catch (const boost::context::detail::forced_unwind&) {
        throw;
    } catch (const std::exception& error) {
        report_thread("threw an exception", thread, error.what());
    } catch (...) {
        report_thread("threw an exception", thread, "not derived from std::exception");
    }
    thread_exited(thread);
}

void BlockScheduler::thread_exited(unsigned thread) {
    states_[thread] = ThreadState::exited;
    ++finished_;
    Warp& warp = warps_[thread / 32];
    const unsigned bit = 1u << (thread % 32);
    warp.exited |= bit;
    warp.ready &= ~bit;
    if (warp.ready == 0 && warp.asking_active_mask != 0) release_active_mask(warp, 0);
    for (unsigned lanes = warp.waiting; lanes != 0; lanes &= lanes - 1) {
        if (warp.lanes[std::countr_zero(lanes)].mask & bit)
            report_warp("warp collective not reached by every lane of its mask", thread / 32);
    }
    if (barrier_arrived_ > 0)
        report_block(barrier_kind_ == BarrierKind::block
                         ? "block barrier not reached by every thread"
                         : "grid barrier not reached by every thread of the block");
}

unsigned BlockScheduler::pop_ready() {
    if (order_ == ScheduleOrder::random && ready_count_ > 1) {
        unsigned pick = ready_head_ + random_.below(ready_count_);
        if (pick >= threads_) pick -= threads_;
        std::swap(ready_[ready_head_], ready_[pick]);
    }
    const unsigned t = ready_[ready_head_];
    ready_head_ = ready_head_ + 1 == threads_ ? 0 : ready_head_ + 1;
    --ready_count_;
    if (t != running_) {
        progress_.switches.fetch_add(1, std::memory_order_relaxed);
        progress_.thread.store(t, std::memory_order_relaxed);
    }
    running_ = t;
    current_indices = &indices_[t];
    return t;
}

// Parks the running fiber and resumes the next ready one, or the scheduler if none is:
// one context switch per suspension.
void BlockScheduler::suspend() {
    const unsigned self = running_;
    const auto park_self = [this, self](boost::context::fiber&& from) {
        fibers_[self] = std::move(from);
        return boost::context::fiber{};
    };
    if (ready_count_ == 0) {
        std::move(scheduler_).resume_with(park_self);
        return;
    }
    const unsigned next = pop_ready();
    if (next != self) std::move(fibers_[next]).resume_with(park_self);
}

// The continuation an exiting fiber ends in; its own stack is released on the way.
boost::context::fiber BlockScheduler::continuation_after_exit() {
    if (ready_count_ == 0) return std::move(scheduler_);
    return std::move(fibers_[pop_ready()]);
}

void BlockScheduler::block_running_thread(ThreadState state) {
    const unsigned thread = running_;
    states_[thread] = state;
    Warp& warp = warps_[thread / 32];
    warp.ready &= ~(1u << (thread % 32));
    if (warp.ready == 0 && warp.asking_active_mask != 0) release_active_mask(warp, 0);
    suspend();
}

void BlockScheduler::push_ready(unsigned thread) {
    states_[thread] = ThreadState::ready;
    warps_[thread / 32].ready |= 1u << (thread % 32);
    unsigned slot = ready_head_ + ready_count_;
    if (slot >= threads_) slot -= threads_;
    ready_[slot] = thread;
    ++ready_count_;
}

void BlockScheduler::push_ready_lanes(unsigned base, unsigned lanes) {
    if (order_ == ScheduleOrder::reverse) {
        for (; lanes != 0; lanes &= ~(1u << (31 - std::countl_zero(lanes))))
            push_ready(base + 31 - std::countl_zero(lanes));
    } else {
        for (; lanes != 0; lanes &= lanes - 1) push_ready(base + std::countr_zero(lanes));
    }
}

void BlockScheduler::yield() {
    push_ready(running_);
    suspend();
}

// The lanes of a warp that run together at this point. A lane asking waits until no lane
// of its warp can run any more; the lanes then waiting at the same call site are the
// converged ones (lanes that exit, block elsewhere or ask elsewhere are not).
unsigned BlockScheduler::active_mask(const void* call_site) {
    const unsigned thread = running_;
    const unsigned lane_bit = 1u << (thread % 32);
    Warp& warp = warps_[thread / 32];
    warp.lanes[thread % 32].value = reinterpret_cast<std::uintptr_t>(call_site);
    warp.asking_active_mask |= lane_bit;
    warp.ready &= ~lane_bit;
    if (warp.ready == 0) {
        release_active_mask(warp, lane_bit);
    } else {
        states_[thread] = ThreadState::active_mask;
        suspend();
    }
    return static_cast<unsigned>(warp.lanes[thread % 32].result);
}

void BlockScheduler::release_active_mask(Warp& warp, unsigned running_lane_bit) {
    const unsigned asking = warp.asking_active_mask;
    warp.asking_active_mask = 0;
    const unsigned base = static_cast<unsigned>(&warp - warps_.data()) * 32;
    for (unsigned lanes = asking; lanes != 0; lanes &= lanes - 1) {
        const unsigned lane = std::countr_zero(lanes);
        unsigned same_site = 0;
        for (unsigned others = asking; others != 0; others &= others - 1) {
            const unsigned other = std::countr_zero(others);
            if (warp.lanes[other].value == warp.lanes[lane].value) same_site |= 1u << other;
        }
        warp.lanes[lane].result = same_site;
    }
    push_ready_lanes(base, asking & ~running_lane_bit);
    warp.ready |= running_lane_bit;
}

}  // namespace hostcuda::detail
