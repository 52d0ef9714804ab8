// Native work that keeps a query's stream semantics: the task runs on the stream's worker
// after everything queued on the stream before it, and work queued after it (the result's
// stream-ordered free, an event record) runs after it, exactly as a kernel launch would.
#pragma once

#include "platform.h"

#include <functional>

namespace vortan::cpu {

// Queues `task` on `stream`. Returns the runtime's status; on failure the task is
// destroyed without running and the status is also the runtime's last error.
cudaError_t enqueue_host_task(cudaStream_t stream, std::function<void()> task);

}  // namespace vortan::cpu
