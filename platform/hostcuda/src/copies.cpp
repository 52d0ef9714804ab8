// Copies and fills: synchronous ones on the current device's legacy default stream,
// waiting for completion; asynchronous ones queued on their stream.
#include "allocation_registry.h"
#include "device_registry.h"
#include "device_variables.h"
#include "last_error.h"
#include "streams.h"
#include "synchronising_calls.h"

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace hostcuda::detail {
namespace {

// The range test relies on the runtime numbering its directions consecutively, from
// cudaMemcpyHostToHost (0) to cudaMemcpyDefault (4). A value cast from some other integer, such as
// 5, fails it.
bool is_known_kind(cudaMemcpyKind kind) {
    return kind >= cudaMemcpyHostToHost && kind <= cudaMemcpyDefault;
}

// The order of the checks decides what an empty copy may get away with: a bad direction is an
// error even for zero bytes, but null or unknown pointers are accepted when count is 0.
cudaError_t validate_copy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
    if (!is_known_kind(kind)) {
        return cudaErrorInvalidMemcpyDirection;
    }
    if (count == 0) {
        return cudaSuccess;
    }
    if (dst == nullptr || src == nullptr || !region_fits(dst, count) || !region_fits(src, count)) {
        return cudaErrorInvalidValue;
    }
    return cudaSuccess;
}

// Explicit directions are taken at their word; only cudaMemcpyDefault looks the pointer up, and a
// negative owner counts as host memory.
bool reads_host_memory(const void* src, cudaMemcpyKind kind) {
    return kind == cudaMemcpyHostToDevice || kind == cudaMemcpyHostToHost ||
           (kind == cudaMemcpyDefault && owning_device(src) < 0);
}

// Queues the copy and, unless `asynchronous`, waits for it. An asynchronous copy from host
// memory takes its data at the call, as the runtime stages pageable memory: the caller may
// reuse the source buffer as soon as the call returns. A copy to or from a device variable
// runs with the stream's device's variables installed.
cudaError_t queue_copy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind,
                       cudaStream_t handle, bool asynchronous, bool device_variable = false) {
    // Holding the shared_ptr for the whole call keeps the stream alive through the enqueue and any
    // wait. The handle is resolved first, so a bad stream is reported even for an empty copy.
    std::shared_ptr<Stream> stream;
    if (cudaError_t status = resolve_stream(handle, &stream); status != cudaSuccess) {
        return status;
    }
    if (cudaError_t status = validate_copy(dst, src, count, kind); status != cudaSuccess) {
        return status;
    }
    // Zero bytes passed validation without a look at the pointers, so they must not be used from
    // here on. Nothing is queued, and a synchronous empty copy does not wait for earlier work
    // either.
    if (count == 0) {
        return cudaSuccess;
    }
    std::uint64_t done;
    const int variables_of = device_variable ? stream->device : -1;
    // Runs later on the queue's worker, possibly after queue_copy has returned, so it captures the
    // device number by value. memmove keeps overlapping ranges correct.
    const auto copy = [variables_of](void* to, const void* from, std::size_t bytes) {
        if (variables_of < 0) {
            std::memmove(to, from, bytes);
        } else {
            // Built inside the operation so that it is in force on the thread that copies, at the
            // time it copies, rather than on the submitting thread.
            const DeviceVariablesScope scope(variables_of);
            std::memmove(to, from, bytes);
        }
    };
    // Synchronous copies skip the staging, since the caller is held here until the source has been
    // read.
    if (asynchronous && reads_host_memory(src, kind)) {
        // std::function needs a copyable callable; the shared_ptr lets copies of the closure share
        // one buffer, which is freed with the last of them.
        auto staged = std::make_shared<std::vector<unsigned char>>(
            static_cast<const unsigned char*>(src), static_cast<const unsigned char*>(src) + count);
        done = enqueue_on(*stream, [dst, staged, copy] { copy(dst, staged->data(), staged->size()); });
    } else {
        // Only the raw pointers are captured, so both regions must stay valid until the operation
        // has run.
        done = enqueue_on(*stream, [dst, src, count, copy] { copy(dst, src, count); });
    }
    if (!asynchronous) {
        count_host_wait();
        stream->queue->wait_for(done);
    }
    return cudaSuccess;
}

cudaError_t queue_fill(void* ptr, int value, std::size_t count, cudaStream_t handle,
                       bool asynchronous) {
    std::shared_ptr<Stream> stream;
    if (cudaError_t status = resolve_stream(handle, &stream); status != cudaSuccess) {
        return status;
    }
    if (count == 0) {
        return cudaSuccess;
    }
    if (ptr == nullptr || !region_fits(ptr, count)) {
        return cudaErrorInvalidValue;
    }
    std::uint64_t done = enqueue_on(*stream, [ptr, value, count] {
        // Only the low byte of value is used: 0x1FF fills with 0xFF.
        std::memset(ptr, static_cast<unsigned char>(value), count);
    });
    if (!asynchronous) {
        count_host_wait();
        stream->queue->wait_for(done);
    }
    return cudaSuccess;
}

}  // namespace

cudaError_t copy_to_symbol(void* symbol, std::size_t symbol_size, const void* src,
                           std::size_t count, std::size_t offset, cudaMemcpyKind kind,
                           cudaStream_t stream, bool asynchronous) {
    if (kind == cudaMemcpyHostToHost || kind == cudaMemcpyDeviceToHost) {
        return record_error(cudaErrorInvalidMemcpyDirection);
    }
    // Subtracting avoids overflow. With symbol_size 16 and offset 8, a count of 8 passes and 9
    // fails; offset + count would wrap to 7 for the largest 64-bit count and slip through.
    if (offset > symbol_size || count > symbol_size - offset) {
        return record_error(cudaErrorInvalidValue);
    }
    // Registers the whole variable, not just the addressed part, and does so even if queue_copy
    // then finds nothing to copy or fails.
    register_device_variable(symbol, symbol_size);
    return record_error(queue_copy(static_cast<unsigned char*>(symbol) + offset, src, count, kind,
                                   stream, asynchronous, true));
}

cudaError_t copy_from_symbol(void* dst, const void* symbol, std::size_t symbol_size,
                             std::size_t count, std::size_t offset, cudaMemcpyKind kind) {
    if (kind == cudaMemcpyHostToHost || kind == cudaMemcpyHostToDevice) {
        return record_error(cudaErrorInvalidMemcpyDirection);
    }
    if (offset > symbol_size || count > symbol_size - offset) {
        return record_error(cudaErrorInvalidValue);
    }
    // The const_cast only serves the parameter type of the registration; the copy itself just
    // reads from the symbol.
    register_device_variable(const_cast<void*>(symbol), symbol_size);
    return record_error(queue_copy(dst, static_cast<const unsigned char*>(symbol) + offset, count,
                                   kind, nullptr, false, true));
}

}  // namespace hostcuda::detail

using namespace hostcuda::detail;

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
    return record_error(queue_copy(dst, src, count, kind, nullptr, false));
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream) {
    return record_error(queue_copy(dst, src, count, kind, stream, true));
}

cudaError_t cudaMemset(void* ptr, int value, std::size_t count) {
    return record_error(queue_fill(ptr, value, count, nullptr, false));
}

cudaError_t cudaMemsetAsync(void* ptr, int value, std::size_t count, cudaStream_t stream) {
    return record_error(queue_fill(ptr, value, count, stream, true));
}
