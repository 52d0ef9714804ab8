// One kernel launch as the runtime hands it to the block executor: its configuration,
// its schedule and the body each emulated thread runs. A header of its own so that the
// executor's parts (block scheduler, grid barrier) share it without depending on the
// executor that drives them.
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

}  // namespace hostcuda::detail
