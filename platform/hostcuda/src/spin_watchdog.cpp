/*
 * Polls registered BlockProgress records from one detached thread and aborts the process once a
 * running block's switch count has stood still for the timeout. Schedulers publish through atomics
 * without taking a lock; the mutex guards the list of records and the start flag. The list holds
 * plain pointers, so a record must be forgotten before its memory goes away.
 */
#include "spin_watchdog.h"

#include "environment.h"

#include <hostcuda/testing.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace hostcuda::detail {
namespace {

using Clock = std::chrono::steady_clock;

struct Watched {
    BlockProgress* progress;
    std::uint64_t switches;  // when last seen
    Clock::time_point since;  // that count has not changed
};

class SpinWatchdog {
public:
    static SpinWatchdog& instance() {
        // Never destroyed: the watchdog thread runs until the process ends.
        static auto* watchdog = new SpinWatchdog;
        return *watchdog;
    }

    void watch(BlockProgress* progress) {
        std::lock_guard lock(mutex_);
        watched_.push_back(Watched{progress, progress->switches.load(), Clock::now()});
        // Tested under the lock, so two first callers cannot both start a thread.
        if (!started_) {
            started_ = true;
            std::thread([this] { run(); }).detach();
        }
    }

    // Scans hold the same mutex, so this waits for one in progress; afterwards the watchdog no
    // longer reads the record.
    void forget(BlockProgress* progress) {
        std::lock_guard lock(mutex_);
        std::erase_if(watched_, [&](const Watched& w) { return w.progress == progress; });
    }

    void set_timeout(std::chrono::milliseconds timeout) { timeout_ms_.store(timeout.count()); }

private:
    SpinWatchdog()
        : timeout_ms_(1000 * environment_integer("HOSTCUDA_SPIN_TIMEOUT", 60, 0, 86400)) {}

    void run() {
        for (;;) {
            // Read afresh each round, so a changed timeout applies after the current sleep. The
            // sleep is a quarter of it, kept within 10 to 250 ms: 20 gives 5, raised to 10; 60000
            // gives 15000, cut to 250.
            const long long timeout = timeout_ms_.load();
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::clamp(timeout / 4, 10ll, 250ll)));
            if (timeout == 0) continue;  // switched off
            std::lock_guard lock(mutex_);
            const Clock::time_point now = Clock::now();
            for (Watched& w : watched_) {
                const std::uint64_t switches = w.progress->switches.load(std::memory_order_relaxed);
                // A block that is not running restarts its clock too, so time spent at a grid
                // barrier does not count as a stall.
                if (switches != w.switches || !w.progress->running.load()) {
                    w.switches = switches;
                    w.since = now;
                } else if (now - w.since >= std::chrono::milliseconds(timeout)) {
                    report(*w.progress, now - w.since);
                }
            }
        }
    }

    [[noreturn]] static void report(const BlockProgress& p, Clock::duration stalled) {
        const std::uint64_t block = p.block.load();
        const std::uint32_t dim = p.block_dim.load();
        // Undoes pack_block_dim; z is not needed, as the last quotient gives it. In a (4,3,5)
        // block, thread 17 is (17 % 4, 17 / 4 % 3, 17 / 12) = (1,1,1), warp 0, lane 17.
        const unsigned dim_x = dim & 0x7ff, dim_y = (dim >> 11) & 0x7ff;
        const unsigned t = p.thread.load();
        std::fprintf(stderr,
                     "hostcuda: kernel '%s' block (%u,%u,%u) thread (%u,%u,%u) warp %u lane %u "
                     "has run for %.1f s without letting another thread of its block run; a "
                     "thread that waits for another thread of its block needs an atomic, a "
                     "fence, __nanosleep or a barrier in its loop\n",
                     p.kernel.load(), static_cast<unsigned>(block & 0xffffffffu),
                     static_cast<unsigned>((block >> 32) & 0xffff),
                     static_cast<unsigned>(block >> 48), t % dim_x, t / dim_x % dim_y,
                     t / (dim_x * dim_y), t / 32, t % 32,
                     std::chrono::duration<double>(stalled).count());
        std::fflush(stderr);
        std::abort();
    }

    std::mutex mutex_;
    std::vector<Watched> watched_;
    bool started_ = false;
    std::atomic<long long> timeout_ms_;
};

}  // namespace

void watch_block_progress(BlockProgress* progress) { SpinWatchdog::instance().watch(progress); }

void forget_block_progress(BlockProgress* progress) { SpinWatchdog::instance().forget(progress); }

}  // namespace hostcuda::detail

namespace hostcuda::testing {

void set_spin_timeout(std::chrono::milliseconds timeout) {
    detail::SpinWatchdog::instance().set_timeout(timeout);
}

}  // namespace hostcuda::testing
