/*
 * Passes a heap-allocated callable through the runtime's void pointer; ownership moves to the
 * callback only when the launch succeeds.
 */
#include "host_task.h"

#include <memory>
#include <utility>

namespace vortan {
namespace {

void run_and_release(void* user_data) {
    // Frees the callable and its captures on the worker, after the call.
    const std::unique_ptr<std::function<void()>> task(
        static_cast<std::function<void()>*>(user_data));
    (*task)();
}

}  // namespace

cudaError_t enqueue_host_task(cudaStream_t stream, std::function<void()> task) {
    int stream_device = -1;
    int current_device = -1;
    cudaError_t status = cudaStreamGetDevice(stream, &stream_device);
    if (status == cudaSuccess) {
        status = cudaGetDevice(&current_device);
    }
    // A failed lookup keeps its own status.
    if (status == cudaSuccess && stream_device != current_device) {
        status = cudaErrorInvalidResourceHandle;
    }
    auto owned = std::make_unique<std::function<void()>>(std::move(task));
    if (status == cudaSuccess) {
        status = cudaLaunchHostFunc(stream, run_and_release, owned.get());
    }
    if (status == cudaSuccess) {
        // The callback may already have deleted the task here; release() only drops the pointer
        // without touching it.
        owned.release();  // run_and_release owns it now
    } else {
        (void)cudaGetLastError();
    }
    return status;
}

}  // namespace vortan
