#include "streams.h"

#include "device_registry.h"
#include "events.h"
#include "handle_registry.h"
#include "last_error.h"

#include <utility>

namespace hostcuda::detail {
namespace {

HandleRegistry<Stream, cudaStream_t>& stream_handles() {
    static auto* registry = new HandleRegistry<Stream, cudaStream_t>;
    return *registry;
}

// The last operation a synchronisation of `stream` must wait for. The legacy default
// stream waits for all earlier work of its device, as it orders with blocking streams.
std::uint64_t last_operation(const Stream& stream) {
    return stream.legacy_default ? device(stream.device).queue.last_submitted()
                                 : stream.tail.load(std::memory_order_acquire);
}

}  // namespace

cudaError_t resolve_stream(cudaStream_t handle, std::shared_ptr<Stream>* stream) {
    if (handle == nullptr || handle == cudaStreamLegacy || handle == cudaStreamPerThread) {
        *stream = device(current_device()).legacy_stream;
        return cudaSuccess;
    }
    *stream = stream_handles().find(handle);
    return *stream ? cudaSuccess : cudaErrorInvalidResourceHandle;
}

std::uint64_t enqueue_on(Stream& stream, std::function<void()> op) {
    return device(stream.device).queue.enqueue(std::move(op), &stream.tail);
}

void synchronize(const Stream& stream) { device(stream.device).queue.wait_for(last_operation(stream)); }

bool is_idle(const Stream& stream) { return device(stream.device).queue.reached(last_operation(stream)); }

}  // namespace hostcuda::detail

using namespace hostcuda::detail;

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
    return cudaStreamCreateWithFlags(stream, cudaStreamDefault);
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
    if (stream == nullptr || (flags & ~cudaStreamNonBlocking) != 0) {
        return record_error(cudaErrorInvalidValue);
    }
    *stream = stream_handles().add(std::make_shared<Stream>(current_device(), flags, false));
    return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t handle) {
    // Work still queued keeps running: the queue holds no reference to the stream.
    if (handle == nullptr || stream_handles().remove(handle) == nullptr) {
        return record_error(cudaErrorInvalidResourceHandle);
    }
    return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t handle) {
    std::shared_ptr<Stream> stream;
    if (cudaError_t status = resolve_stream(handle, &stream); status != cudaSuccess) {
        return record_error(status);
    }
    synchronize(*stream);
    return cudaSuccess;
}

cudaError_t cudaStreamQuery(cudaStream_t handle) {
    std::shared_ptr<Stream> stream;
    if (cudaError_t status = resolve_stream(handle, &stream); status != cudaSuccess) {
        return record_error(status);
    }
    return is_idle(*stream) ? cudaSuccess : cudaErrorNotReady;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t handle, cudaEvent_t event_handle,
                                unsigned int flags) {
    std::shared_ptr<Stream> stream;
    if (cudaError_t status = resolve_stream(handle, &stream); status != cudaSuccess) {
        return record_error(status);
    }
    std::shared_ptr<Event> event = find_event(event_handle);
    if (event == nullptr) {
        return record_error(cudaErrorInvalidResourceHandle);
    }
    if (flags != 0) {
        return record_error(cudaErrorInvalidValue);
    }
    // The wait covers the latest record issued before this call; an event never recorded
    // completes at once.
    std::uint64_t record = event->records_issued();
    // A record on the same device sits earlier in the same FIFO: already ordered.
    if (record == 0 || event->device == stream->device) {
        return cudaSuccess;
    }
    enqueue_on(*stream, [event, record] { event->wait_until_completed(record); });
    return cudaSuccess;
}
