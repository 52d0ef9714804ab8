// Native CPU execution on the host target. The backend runs construction and queries
// either as ordinary multi-threaded CPU code over the same buffers the kernels use
// (`native`, the default) or through the kernels on the platform layer's emulated device
// (`emulated`, the test bed of the CUDA code), chosen by VORTAN_HOST_EXECUTION.
#pragma once

#include <cstddef>
#include <functional>

namespace vortan::cpu {

enum class HostExecution { native, emulated };

// VORTAN_HOST_EXECUTION, read at every call so that a process can switch between runs:
// unset, empty or "native" selects native; "emulated" the kernels. Any other value throws
// std::invalid_argument naming it.
HostExecution host_execution();

// Threads of a native parallel loop: VORTAN_NUM_THREADS when it holds a positive integer
// (read at every call), otherwise the processors this process may run on. Results never
// depend on it.
int thread_count();

// Calls body(begin, end) over consecutive chunks of [0, count), each at most `grain`
// items long, on thread_count() threads, chunks handed out dynamically. Every thread
// computes in the device float mode (subnormals flushed to zero), so each item's result
// is the same whichever thread computes it. The body must not throw. Returns when all
// chunks are done.
void parallel_for(std::size_t count, std::size_t grain,
                  const std::function<void(std::size_t begin, std::size_t end)>& body);

}  // namespace vortan::cpu
