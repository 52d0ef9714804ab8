// The barrier behind cooperative_groups::this_grid().sync(): every block of a cooperative
// launch runs on its own OS thread, and each block enters once all its threads arrived.
#pragma once

#include <hostcuda/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace hostcuda::detail {

struct GridLaunch;

class GridBarrier {
public:
    GridBarrier(const GridLaunch& launch, unsigned long long blocks)
        : launch_(launch), blocks_(blocks) {}

    // Called by one thread of a block once the whole block has arrived; returns when
    // every block has. A block that already finished can never arrive: reported.
    void arrive_and_wait(uint3 block);
    // A block whose threads all exited; blocks waiting at the barrier would wait forever.
    void block_finished(uint3 block);

private:
    [[noreturn]] void report_deadlock(uint3 finished, uint3 waiting) const;

    const GridLaunch& launch_;
    const unsigned long long blocks_;
    std::mutex mutex_;
    std::condition_variable released_;
    unsigned long long arrived_ = 0;
    unsigned long long generation_ = 0;
    bool any_finished_ = false;
    uint3 first_finished_{};
    uint3 first_waiting_{};
};

}  // namespace hostcuda::detail
