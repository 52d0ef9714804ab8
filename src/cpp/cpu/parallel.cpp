/*
 * Splits an index range into chunks run by an OpenMP team, whose size each loop looks up afresh:
 * the atomic override, then the environment, then the processor count.
 */
#include "cpu/parallel.h"

#include <hostcuda/float_mode.h>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace vortan::cpu {

namespace {
// Set at run time by the Python layer; 0: not set.
std::atomic<int> thread_count_override{0};
}  // namespace

void set_thread_count(int threads) { thread_count_override.store(threads); }

int thread_count() {
    if (const int threads = thread_count_override.load(); threads > 0) {
        return threads;
    }
    if (const char* value = std::getenv("VORTAN_NUM_THREADS")) {
        char* end = nullptr;
        const long threads = std::strtol(value, &end, 10);
        // Trailing text as in "8x", zero, negatives and values above 4096 fall back to the
        // processor count.
        if (end != value && *end == '\0' && threads > 0 && threads <= 4096) {
            return static_cast<int>(threads);
        }
    }
    return omp_get_num_procs();
}

void parallel_for(std::size_t count, std::size_t grain,
                  const std::function<void(std::size_t, std::size_t)>& body) {
    if (count == 0) {
        return;
    }
    if (grain == 0) {
        grain = 1;
    }
    // Rounds up: 10 items at grain 4 give 3 chunks, the last holding items 8 and 9, and so at most
    // 3 threads.
    const std::size_t chunks = (count + grain - 1) / grain;
    const int threads = static_cast<int>(
        std::min<std::size_t>(chunks, static_cast<std::size_t>(thread_count())));
#pragma omp parallel num_threads(threads)
    {
        // Constructed inside the region, once per thread, because the floating-point mode is
        // per-thread state.
        const hostcuda::DeviceFloatMode float_mode;
#pragma omp for schedule(dynamic, 1)
        for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
            const std::size_t begin = chunk * grain;
            const std::size_t end = begin + grain < count ? begin + grain : count;
            body(begin, end);
        }
    }
}

}  // namespace vortan::cpu
