// Streams: a stream is a device plus the sequence number of its last queued operation.
#pragma once

#include <hostcuda/runtime.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace hostcuda::detail {

struct Stream {
    Stream(int device_, unsigned int flags_, bool legacy_default_)
        : device(device_), flags(flags_), legacy_default(legacy_default_) {}

    const int device;
    const unsigned int flags;
    const bool legacy_default;  // stream 0: ordered after all work of its device
    std::atomic<std::uint64_t> tail{0};
};

// Looks up a stream handle; 0, cudaStreamLegacy and cudaStreamPerThread give the current
// device's legacy default stream. Returns cudaErrorInvalidResourceHandle (not recorded)
// for an unknown or destroyed handle.
cudaError_t resolve_stream(cudaStream_t handle, std::shared_ptr<Stream>* stream);

// Appends an operation to the stream's device queue; returns its sequence number.
std::uint64_t enqueue_on(Stream& stream, std::function<void()> op);

// Blocks until everything queued on the stream so far has completed.
void synchronize(const Stream& stream);
bool is_idle(const Stream& stream);

}  // namespace hostcuda::detail
