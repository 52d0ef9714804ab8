// The native CPU loops' threading: every native stage and query is a parallel loop over
// its items (chosen instead of the kernels by the seam, execution.h).
#pragma once

#include <cstddef>
#include <functional>

namespace vortan::cpu {

// Threads of a native parallel loop: the count set by set_thread_count when there is one,
// else VORTAN_NUM_THREADS when it holds a positive integer (read at every call), otherwise
// the processors this process may run on. Results never depend on it.
int thread_count();

// Sets the thread count of the loops that start from now on (1 to 4096); 0 returns to
// VORTAN_NUM_THREADS or the processor count. Safe to call from any thread.
void set_thread_count(int threads);

// Calls body(begin, end) over consecutive chunks of [0, count), each at most `grain`
// items long, on thread_count() threads, chunks handed out dynamically. Every thread
// computes in the device float mode (subnormals flushed to zero), so each item's result
// is the same whichever thread computes it. The body must not throw. Returns when all
// chunks are done.
void parallel_for(std::size_t count, std::size_t grain,
                  const std::function<void(std::size_t begin, std::size_t end)>& body);

}  // namespace vortan::cpu
