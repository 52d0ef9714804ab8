// Contract between the runtime (streams, device queues) and the block executor
// (fibers, barriers, warp collectives). The runtime's device worker thread calls
// run_grid() when a kernel launch reaches the head of its queue.
#pragma once

#include "grid_launch.h"

namespace hostcuda::detail {

// Runs every thread of every block of the grid to completion and returns. The
// configuration has already been validated by the runtime. A detected divergence or
// deadlock prints a diagnostic naming kernel, block, warp and lanes, then aborts.
void run_grid(const GridLaunch& launch);

}  // namespace hostcuda::detail
