/*
 * Implements the event calls on top of stream queues. Recording gives each record a number and
 * queues an operation that stamps a time and raises the completed number when a worker runs it.
 * Queries compare the two counters, while waits go to the queue operation of the latest record.
 * The public functions first turn handles into shared owners, so an event outlives a call even if
 * its handle is destroyed meanwhile. The event's mutex guards counters, time and latest record.
 */
#include "events.h"

#include "device_registry.h"
#include "handle_registry.h"
#include "last_error.h"
#include "streams.h"
#include "synchronising_calls.h"

#include <algorithm>

namespace hostcuda::detail {
namespace {

// Allocated once and never destroyed, so lookups still work while static objects are torn down at
// exit.
HandleRegistry<Event, cudaEvent_t>& event_handles() {
    static auto* registry = new HandleRegistry<Event, cudaEvent_t>;
    return *registry;
}

}  // namespace

std::shared_ptr<Event> find_event(cudaEvent_t handle) { return event_handles().find(handle); }

void Event::record_on(Stream& stream) {
    // Counting and queueing under the event's lock: whoever sees the new record also
    // finds it already queued.
    std::lock_guard lock(mutex_);
    const std::uint64_t record = ++issued_;
    // The queued record owns the event too, so destroying the handle meanwhile is safe.
    const std::uint64_t sequence = enqueue_on(stream, [self = shared_from_this(), record] {
        std::lock_guard worker_lock(self->mutex_);
        self->time_ = std::chrono::steady_clock::now();
        // Records on different streams can complete out of order: if record 2 finishes before
        // record 1, max keeps completed_ at 2.
        self->completed_ = std::max(self->completed_, record);
    });
    // A worker that has already reached the operation blocks on the mutex until this is stored, so
    // a record can't complete before latest_ is set.
    latest_ = WorkQueue::Dependency{stream.queue, sequence};
}

std::optional<WorkQueue::Dependency> Event::latest_record() const {
    std::lock_guard lock(mutex_);
    return latest_;
}

bool Event::completed() const {
    std::lock_guard lock(mutex_);
    // With no record 0 >= 0 holds, so a fresh event counts as complete; issued_ 3 with completed_
    // 2 does not.
    return completed_ >= issued_;
}

void Event::synchronize() const {
    // Waits on a copy with the mutex released: the queued operation needs that mutex, so holding
    // it here would deadlock.
    if (std::optional<WorkQueue::Dependency> record = latest_record()) {
        record->queue->wait_for(record->sequence);
    }
}

bool Event::latest_time(std::chrono::steady_clock::time_point* time) const {
    std::lock_guard lock(mutex_);
    *time = time_;
    // The time is written even when this returns false, so callers must check the result before
    // using it.
    return issued_ > 0 && completed_ >= issued_;
}

}  // namespace hostcuda::detail

using namespace hostcuda::detail;

cudaError_t cudaEventCreate(cudaEvent_t* event) {
    return cudaEventCreateWithFlags(event, cudaEventDefault);
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
    constexpr unsigned int known_flags =
        cudaEventBlockingSync | cudaEventDisableTiming | cudaEventInterprocess;
    if (event == nullptr || (flags & ~known_flags) != 0) {
        return record_error(cudaErrorInvalidValue);
    }
    *event = event_handles().add(std::make_shared<Event>(current_device(), flags));
    return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t handle, cudaStream_t stream_handle) {
    std::shared_ptr<Event> event = find_event(handle);
    std::shared_ptr<Stream> stream;
    // stream is dereferenced only after resolve_stream has succeeded, so the device check must
    // stay last.
    if (event == nullptr || resolve_stream(stream_handle, &stream) != cudaSuccess ||
        stream->device != event->device) {
        return record_error(cudaErrorInvalidResourceHandle);
    }
    event->record_on(*stream);
    return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t handle) {
    std::shared_ptr<Event> event = find_event(handle);
    if (event == nullptr) {
        return record_error(cudaErrorInvalidResourceHandle);
    }
    count_host_wait();
    event->synchronize();
    return cudaSuccess;
}

cudaError_t cudaEventQuery(cudaEvent_t handle) {
    std::shared_ptr<Event> event = find_event(handle);
    if (event == nullptr) {
        return record_error(cudaErrorInvalidResourceHandle);
    }
    return event->completed() ? cudaSuccess : cudaErrorNotReady;
}

cudaError_t cudaEventDestroy(cudaEvent_t handle) {
    // A record still queued keeps the event alive until the worker has processed it.
    if (event_handles().remove(handle) == nullptr) {
        return record_error(cudaErrorInvalidResourceHandle);
    }
    return cudaSuccess;
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start_handle, cudaEvent_t end_handle) {
    if (ms == nullptr) {
        return record_error(cudaErrorInvalidValue);
    }
    std::shared_ptr<Event> start = find_event(start_handle);
    std::shared_ptr<Event> end = find_event(end_handle);
    // Requiring a record on both events first means that a false from latest_time below can only
    // mean pending work.
    if (start == nullptr || end == nullptr || ((start->flags | end->flags) & cudaEventDisableTiming) ||
        !start->latest_record() || !end->latest_record()) {
        return record_error(cudaErrorInvalidResourceHandle);
    }
    // The result is negative when the end event completed first; times 10 ms and 12.5 ms give 2.5.
    std::chrono::steady_clock::time_point start_time, end_time;
    if (!start->latest_time(&start_time) || !end->latest_time(&end_time)) {
        return cudaErrorNotReady;
    }
    *ms = std::chrono::duration<float, std::milli>(end_time - start_time).count();
    return cudaSuccess;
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
    // The wait covers the latest record issued before this call, on whichever stream or
    // device; an event never recorded completes at once. Only this stream waits.
    if (std::optional<WorkQueue::Dependency> record = event->latest_record()) {
        // The operation does nothing itself; its dependency holds back the work queued behind it
        // on this stream.
        enqueue_on(*stream, [] {}, {std::move(*record)});
    }
    return cudaSuccess;
}
