// Streams: a stream is a device, its flags and the work queue that runs its operations.
// The queues of one device overlap; the legacy default stream and blocking streams order
// themselves against each other as the runtime documents, through dependencies each
// operation takes when it is queued. This file owns every device's streams (its legacy
// default stream and the queues of the streams created on it); it builds on the device
// registry, and events build on it, never the other way round.
#pragma once

#include "work_queue.h"

#include <hostcuda/runtime.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace hostcuda::detail {

struct Stream {
    Stream(int device_, unsigned int flags_, bool legacy_default_)
        : device(device_),
          flags(flags_),
          legacy_default(legacy_default_),
          queue(std::make_shared<WorkQueue>(device_)) {}
    ~Stream() { queue->close(); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Created without cudaStreamNonBlocking: ordered with the legacy default stream.
    bool blocking() const { return !legacy_default && (flags & cudaStreamNonBlocking) == 0; }

    const int device;
    const unsigned int flags;
    const bool legacy_default;  // stream 0 of its device
    const std::shared_ptr<WorkQueue> queue;
};

// Looks up a stream handle; 0, cudaStreamLegacy and cudaStreamPerThread give the current
// device's legacy default stream. Returns cudaErrorInvalidResourceHandle (not recorded)
// for an unknown or destroyed handle.
cudaError_t resolve_stream(cudaStream_t handle, std::shared_ptr<Stream>* stream);

// Appends an operation to the stream, ordered after its earlier operations, after the
// work the legacy default stream orders it behind, and after `after`; returns its
// sequence number in the stream's queue.
std::uint64_t enqueue_on(Stream& stream, std::function<void()> op,
                         std::vector<WorkQueue::Dependency> after = {});

// Blocks until everything the stream's next operation would wait for has completed.
void synchronize(const Stream& stream);
bool is_idle(const Stream& stream);
// Blocks until all work queued so far on any stream of `device` has completed.
void synchronize_device(int device);

}  // namespace hostcuda::detail
