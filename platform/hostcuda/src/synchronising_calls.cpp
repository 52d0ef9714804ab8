/*
 * Keeps two process-wide tallies that start at zero and only grow, so a test takes the difference
 * of two readings; relaxed order is enough because no other data is published through them.
 */
#include "synchronising_calls.h"

#include <hostcuda/testing.h>

#include <atomic>
#include <cstddef>

namespace hostcuda::detail {
namespace {
std::atomic<std::size_t> synchronising_calls{0};
std::atomic<std::size_t> host_waits{0};
}

void count_device_synchronising_call() {
    synchronising_calls.fetch_add(1, std::memory_order_relaxed);
}

void count_host_wait() {
    host_waits.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace hostcuda::detail

std::size_t hostcuda::testing::device_synchronising_calls() {
    return detail::synchronising_calls.load(std::memory_order_relaxed);
}

std::size_t hostcuda::testing::host_waits() {
    return detail::host_waits.load(std::memory_order_relaxed);
}
