#include "streams.h"

#include "device_registry.h"
#include "handle_registry.h"
#include "last_error.h"
#include "synchronising_calls.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace hostcuda::detail {
namespace {

HandleRegistry<Stream, cudaStream_t>& stream_handles() {
    static auto* registry = new HandleRegistry<Stream, cudaStream_t>;
    return *registry;
}

// The streams of one device.
struct DeviceStreams {
    // The queue of a stream created on the device; expires with the stream once its work
    // is done.
    struct StreamQueue {
        std::weak_ptr<WorkQueue> queue;
        bool blocking;
    };

    explicit DeviceStreams(int ordinal)
        : legacy_stream(std::make_shared<Stream>(ordinal, cudaStreamDefault, true)) {}

    const std::shared_ptr<Stream> legacy_stream;  // stream 0 of the device
    // Guards stream_queues and makes queueing an operation with the dependencies it takes
    // one step.
    std::mutex mutex;
    std::vector<StreamQueue> stream_queues;
};

// Created at first use for every device and never destroyed: worker threads may still be
// running when static destructors run at exit.
DeviceStreams& streams_of(int ordinal) {
    static std::vector<std::unique_ptr<DeviceStreams>>* all = [] {
        auto* created = new std::vector<std::unique_ptr<DeviceStreams>>;
        for (int each = 0; each < device_count(); ++each) {
            created->push_back(std::make_unique<DeviceStreams>(each));
        }
        return created;
    }();
    return *(*all)[static_cast<std::size_t>(ordinal)];
}

// The unfinished work that an operation queued now on `stream` must follow, besides the
// stream's own: a legacy default stream operation follows all work of the device's
// blocking streams, a blocking stream operation follows the legacy default stream's work.
// Called with the device's stream lock held, so two streams never wait on each other.
std::vector<WorkQueue::Dependency> implicit_dependencies(DeviceStreams& d,
                                                        const Stream& stream) {
    std::vector<WorkQueue::Dependency> after;
    const auto add = [&after](std::shared_ptr<const WorkQueue> queue) {
        const std::uint64_t last = queue->last_submitted();
        if (!queue->reached(last)) after.push_back({std::move(queue), last});
    };
    if (stream.legacy_default) {
        std::erase_if(d.stream_queues, [](const DeviceStreams::StreamQueue& entry) {
            return entry.queue.expired();
        });
        for (const DeviceStreams::StreamQueue& entry : d.stream_queues) {
            if (!entry.blocking) continue;
            if (std::shared_ptr<const WorkQueue> queue = entry.queue.lock()) add(std::move(queue));
        }
    } else if (stream.blocking()) {
        add(d.legacy_stream->queue);
    }
    return after;
}

}  // namespace

cudaError_t resolve_stream(cudaStream_t handle, std::shared_ptr<Stream>* stream) {
    if (handle == nullptr || handle == cudaStreamLegacy || handle == cudaStreamPerThread) {
        *stream = streams_of(current_device()).legacy_stream;
        return cudaSuccess;
    }
    *stream = stream_handles().find(handle);
    return *stream ? cudaSuccess : cudaErrorInvalidResourceHandle;
}

std::uint64_t enqueue_on(Stream& stream, std::function<void()> op,
                         std::vector<WorkQueue::Dependency> after) {
    if (stream.legacy_default) {
        count_device_synchronising_call();
    }
    DeviceStreams& d = streams_of(stream.device);
    std::lock_guard lock(d.mutex);
    std::vector<WorkQueue::Dependency> implicit = implicit_dependencies(d, stream);
    after.insert(after.end(), std::make_move_iterator(implicit.begin()),
                 std::make_move_iterator(implicit.end()));
    return stream.queue->enqueue(std::move(op), std::move(after));
}

// The stream's own last operation already waits for what it was ordered after; the legacy
// default stream is waited for as if a new operation were queued on it, which is what the
// runtime does: it covers the work of every blocking stream too.
void synchronize(const Stream& stream) {
    std::vector<WorkQueue::Dependency> after;
    if (stream.legacy_default) {
        count_device_synchronising_call();
        DeviceStreams& d = streams_of(stream.device);
        std::lock_guard lock(d.mutex);
        after = implicit_dependencies(d, stream);
    }
    after.push_back({stream.queue, stream.queue->last_submitted()});
    for (const WorkQueue::Dependency& dependency : after) {
        dependency.queue->wait_for(dependency.sequence);
    }
}

bool is_idle(const Stream& stream) {
    if (!stream.legacy_default) return stream.queue->idle();
    DeviceStreams& d = streams_of(stream.device);
    std::lock_guard lock(d.mutex);
    return stream.queue->idle() && implicit_dependencies(d, stream).empty();
}

void synchronize_device(int ordinal) {
    DeviceStreams& d = streams_of(ordinal);
    std::vector<WorkQueue::Dependency> work;
    {
        std::lock_guard lock(d.mutex);
        work.push_back({d.legacy_stream->queue, d.legacy_stream->queue->last_submitted()});
        for (const DeviceStreams::StreamQueue& entry : d.stream_queues) {
            if (std::shared_ptr<const WorkQueue> queue = entry.queue.lock()) {
                work.push_back({queue, queue->last_submitted()});
            }
        }
    }
    for (const WorkQueue::Dependency& dependency : work) {
        dependency.queue->wait_for(dependency.sequence);
    }
}

}  // namespace hostcuda::detail

using namespace hostcuda::detail;

cudaError_t cudaDeviceSynchronize() {
    count_device_synchronising_call();
    count_host_wait();
    synchronize_device(current_device());
    return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
    return cudaStreamCreateWithFlags(stream, cudaStreamDefault);
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
    if (stream == nullptr || (flags & ~cudaStreamNonBlocking) != 0) {
        return record_error(cudaErrorInvalidValue);
    }
    const int ordinal = current_device();
    auto created = std::make_shared<Stream>(ordinal, flags, false);
    {
        DeviceStreams& d = streams_of(ordinal);
        std::lock_guard lock(d.mutex);
        d.stream_queues.push_back({created->queue, created->blocking()});
    }
    *stream = stream_handles().add(std::move(created));
    return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t handle) {
    // Work still queued keeps running: its worker holds the queue until it is empty.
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
    count_host_wait();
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

cudaError_t cudaStreamGetDevice(cudaStream_t handle, int* device) {
    if (device == nullptr) {
        return record_error(cudaErrorInvalidValue);
    }
    std::shared_ptr<Stream> stream;
    if (cudaError_t status = resolve_stream(handle, &stream); status != cudaSuccess) {
        return record_error(status);
    }
    *device = stream->device;
    return cudaSuccess;
}

cudaError_t cudaLaunchHostFunc(cudaStream_t handle, cudaHostFn_t fn, void* user_data) {
    std::shared_ptr<Stream> stream;
    if (cudaError_t status = resolve_stream(handle, &stream); status != cudaSuccess) {
        return record_error(status);
    }
    if (fn == nullptr) {
        return record_error(cudaErrorInvalidValue);
    }
    // Runs on the stream's worker in stream order, like any other operation of it.
    enqueue_on(*stream, [fn, user_data] { fn(user_data); });
    return cudaSuccess;
}
