// The per-host-thread last error that every failing runtime call updates.
#pragma once

#include <hostcuda/runtime.h>

namespace hostcuda::detail {

// Records `code` as the calling thread's last error unless it is a success or the
// "not ready" answer of a query (which the runtime does not treat as an error), and
// returns it, so that entry points can end with `return record_error(...)`.
cudaError_t record_error(cudaError_t code);

}  // namespace hostcuda::detail
