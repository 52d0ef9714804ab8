// Contract between the runtime (streams, device queues) and the block executor
// (fibers, barriers, warp collectives). The runtime's device worker thread calls
// run_grid() when a kernel launch reaches the head of its queue.
#pragma once

#include "schedule.h"

#include <hostcuda/runtime.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace hostcuda::detail {

struct GridLaunch {
    const char* kernel_name = "";  // used in every diagnostic the executor prints
    dim3 grid{1, 1, 1};
    dim3 block{1, 1, 1};
    std::size_t dynamic_shared_bytes = 0;
    bool cooperative = false;      // all blocks resident at once (grid barriers complete)
    int device = 0;
    ScheduleOrder order = ScheduleOrder::index;  // of threads and blocks (HOSTCUDA_SCHEDULE)
    std::uint64_t seed = 0;                      // of this launch's random order
    std::function<void()> body;    // runs the kernel for the calling emulated thread
};

// Runs every thread of every block of the grid to completion and returns. The
// configuration has already been validated by the runtime. A detected divergence or
// deadlock prints a diagnostic naming kernel, block, warp and lanes, then aborts.
void run_grid(const GridLaunch& launch);

}  // namespace hostcuda::detail
