#include "block_scheduler.h"

#include "work_queue.h"
#include "grid_barrier.h"
#include "shared_memory_pattern.h"

#include <hostcuda/float_mode.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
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

const char* collective_name(CollectiveKind kind) {
    switch (kind) {
        case CollectiveKind::shfl_idx: return "__shfl_sync";
        case CollectiveKind::shfl_up: return "__shfl_up_sync";
        case CollectiveKind::shfl_down: return "__shfl_down_sync";
        case CollectiveKind::shfl_xor: return "__shfl_xor_sync";
        case CollectiveKind::ballot: return "__ballot_sync";
        case CollectiveKind::any: return "__any_sync";
        case CollectiveKind::all: return "__all_sync";
        case CollectiveKind::syncwarp: return "__syncwarp";
    }
    return "?";
}

bool is_shuffle(CollectiveKind kind) {
    return kind == CollectiveKind::shfl_idx || kind == CollectiveKind::shfl_up ||
           kind == CollectiveKind::shfl_down || kind == CollectiveKind::shfl_xor;
}

// The lane a shuffle reads from, or -1 when the lane keeps its own value. Lanes form
// groups of `width`; up and down never leave the group, xor may reach earlier groups.
int shuffle_source(CollectiveKind kind, int lane, int param, int width) {
    const int first = lane & ~(width - 1);
    const int last = first + width - 1;
    const long long distance = static_cast<unsigned>(param);
    switch (kind) {
        case CollectiveKind::shfl_idx: return first + (param & (width - 1));
        case CollectiveKind::shfl_up: return lane - distance < first ? -1 : lane - static_cast<int>(distance);
        case CollectiveKind::shfl_down: return lane + distance > last ? -1 : lane + static_cast<int>(distance);
        case CollectiveKind::shfl_xor: {
            const int source = lane ^ (param & 31);
            return source > last ? -1 : source;
        }
        default: return -1;
    }
}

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

// ---------------------------------------------------------------------------------------
// Warp collectives

std::uint64_t BlockScheduler::collective(CollectiveKind kind, unsigned mask,
                                         std::uint64_t value, int param, int width) {
    const unsigned thread = running_;
    const unsigned lane = thread % 32;
    const unsigned bit = 1u << lane;
    Warp& warp = warps_[thread / 32];
    LaneCall& call = warp.lanes[lane];
    call = LaneCall{kind, mask, param, width, value, value};

    if (is_shuffle(kind) && (width < 1 || width > 32 || (width & (width - 1)) != 0)) {
        char detail[80];
        std::snprintf(detail, sizeof detail, "width %d at %s is not a power of two up to 32",
                      width, collective_name(kind));
        report_thread("used an invalid shuffle width", thread, detail);
    }
    if (mask == bit) {  // a lane alone: nothing to wait for
        complete_collective(warp, mask);
        return call.result;
    }

    if (warp.waiting == 0) {
        warp.uniform = true;
        warp.uniform_kind = kind;
        warp.uniform_mask = mask;
    } else if (warp.uniform && (kind != warp.uniform_kind || mask != warp.uniform_mask)) {
        warp.uniform = false;
    }
    warp.waiting |= bit;
    states_[thread] = ThreadState::collective;

    if ((mask & bit) == 0)
        report_warp("warp collective mask excludes the calling lane", thread / 32);
    if (mask & (warp.exited | ~warp.present))
        report_warp("warp collective not reached by every lane of its mask", thread / 32);

    if ((warp.waiting & mask) == mask && (warp.uniform || group_matches(warp, kind, mask))) {
        complete_collective(warp, mask);
        warp.waiting &= ~mask;
        // The lanes leave the collective in schedule order, the completing one too.
        push_ready_lanes(thread - lane, mask);
        suspend();
        return call.result;
    }
    block_running_thread(ThreadState::collective);
    return call.result;
}

bool BlockScheduler::group_matches(const Warp& warp, CollectiveKind kind, unsigned mask) const {
    for (unsigned lanes = mask; lanes != 0; lanes &= lanes - 1) {
        const LaneCall& other = warp.lanes[std::countr_zero(lanes)];
        if (other.kind != kind || other.mask != mask) return false;
    }
    return true;
}

void BlockScheduler::complete_collective(Warp& warp, unsigned mask) {
    const int first_lane = std::countr_zero(mask);
    const CollectiveKind kind = warp.lanes[first_lane].kind;
    if (is_shuffle(kind)) {
        for (unsigned lanes = mask; lanes != 0; lanes &= lanes - 1) {
            const int lane = std::countr_zero(lanes);
            LaneCall& call = warp.lanes[lane];
            const int source = shuffle_source(kind, lane, call.param, call.width);
            // A source outside the mask gives an undefined value on a GPU; the lane's
            // own value is as good as any and keeps runs reproducible.
            const bool valid = source >= 0 && ((mask >> source) & 1u);
            call.result = valid ? warp.lanes[source].value : call.value;
        }
        return;
    }
    unsigned ballot = 0;
    for (unsigned lanes = mask; lanes != 0; lanes &= lanes - 1) {
        const int lane = std::countr_zero(lanes);
        if (warp.lanes[lane].value != 0) ballot |= 1u << lane;
    }
    std::uint64_t result = 0;
    switch (kind) {
        case CollectiveKind::ballot: result = ballot; break;
        case CollectiveKind::any: result = ballot != 0; break;
        case CollectiveKind::all: result = ballot == mask; break;
        default: break;
    }
    for (unsigned lanes = mask; lanes != 0; lanes &= lanes - 1)
        warp.lanes[std::countr_zero(lanes)].result = result;
}

// ---------------------------------------------------------------------------------------
// Block and grid barriers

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

// ---------------------------------------------------------------------------------------
// Diagnostics

// No thread can run, yet some have not finished: name the most specific cause. Two lanes
// waiting at different collectives, each named in the other's mask, are the clearest one.
void BlockScheduler::diagnose_stall() const {
    for (unsigned w = 0; w < warps_.size(); ++w) {
        const Warp& warp = warps_[w];
        for (unsigned lanes = warp.waiting; lanes != 0; lanes &= lanes - 1) {
            const unsigned lane = std::countr_zero(lanes);
            const LaneCall& call = warp.lanes[lane];
            for (unsigned others = warp.waiting & call.mask; others != 0; others &= others - 1) {
                const LaneCall& other = warp.lanes[std::countr_zero(others)];
                if ((other.mask >> lane & 1u) &&
                    (other.kind != call.kind || other.mask != call.mask))
                    report_warp("divergent warp collective", w);
            }
        }
    }
    for (unsigned w = 0; w < warps_.size(); ++w)
        if (warps_[w].waiting != 0)
            report_warp("warp collective not reached by every lane of its mask", w);
    if (barrier_arrived_ > 0)
        report_block(barrier_kind_ == BarrierKind::block
                         ? "block barrier not reached by every thread"
                         : "grid barrier not reached by every thread of the block");
    report_block("deadlock");
}

std::string BlockScheduler::describe_thread(unsigned thread) const {
    switch (states_[thread]) {
        case ThreadState::ready: return "still running";
        case ThreadState::exited: return "exited";
        case ThreadState::block_barrier: return "at __syncthreads";
        case ThreadState::grid_barrier: return "at this_grid().sync()";
        case ThreadState::active_mask: return "at __activemask";
        case ThreadState::collective: {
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
    const unsigned base = warp * 32;
    const unsigned lanes = std::min(32u, threads_ - base);
    unsigned first = 0;
    while (first < lanes) {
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
