// Native work that keeps a query's stream semantics: the task runs on the stream's worker
// after everything queued on the stream before it, and work queued after it (the result's
// stream-ordered free, an event record) runs after it, exactly as a kernel launch would.
#pragma once

#include "platform.h"

#include <functional>

namespace vortan {

// Queues `task` on `stream`. A stream of another device than the current one is refused
// with cudaErrorInvalidResourceHandle, as a kernel launch on it would be. Returns the
// runtime's status; on failure the task is destroyed without running, and the failure
// is only returned (the runtime's last error is left clear for the next launch check).
cudaError_t enqueue_host_task(cudaStream_t stream, std::function<void()> task);

}  // namespace vortan
