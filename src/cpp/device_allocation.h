// Stream-ordered device allocation for the backend and its queries. A failed allocation
// is reported like every runtime failure and then raised, so no device work is ever
// issued on a null buffer and the caller learns why instead of getting a wrong result.
#pragma once

#include "cuda_check.h"
#include "platform.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace vortan_cuda {

// Raised when the runtime refuses a device allocation. Derives from std::bad_alloc so
// that the Python binding turns it into MemoryError; what() carries the runtime's text.
class DeviceAllocationError : public std::bad_alloc {
public:
    DeviceAllocationError(cudaError_t code, std::size_t bytes)
        : message_("device allocation of " + std::to_string(bytes) +
                   " bytes failed: " + cudaGetErrorString(code)) {}
    const char* what() const noexcept override { return message_.what(); }

private:
    std::runtime_error message_;  // reference-counted text: copying cannot throw
};

// Allocates `count` elements of T on `stream` (stream-ordered): the one way every
// operation allocates device memory. Zero elements allocate nothing and give null. A
// byte size beyond the address space is refused with std::length_error (ValueError in
// Python) before the runtime is asked. A failure is reported on standard error, cleared
// as the runtime's last error (the next call does not see it), then raised:
// DeviceAllocationError when memory ran out, std::runtime_error otherwise.
template <typename T>
T* allocate_on_stream(std::size_t count, cudaStream_t stream) {
    if (count == 0) {
        return nullptr;
    }
    if (count > SIZE_MAX / sizeof(T)) {
        throw std::length_error("device allocation of " + std::to_string(count) + " elements of " +
                                std::to_string(sizeof(T)) + " bytes exceeds the address space.");
    }
    const std::size_t bytes = count * sizeof(T);
    void* p = nullptr;
    const cudaError_t code = VORTAN_CUDA_CHECK(cudaMallocAsync(&p, bytes, stream));
    if (code != cudaSuccess) {
        // A failed call leaves the runtime's last error set; the failure is handled here.
        (void)cudaGetLastError();
        if (code == cudaErrorMemoryAllocation) {
            throw DeviceAllocationError(code, bytes);
        }
        // Not a lack of memory (an invalid stream handle, say): a plain runtime error.
        throw std::runtime_error("device allocation of " + std::to_string(bytes) +
                                 " bytes failed: " + cudaGetErrorString(code));
    }
    return static_cast<T*>(p);
}

// Stream-ordered free of a non-null pointer, reported on failure; nulls the pointer.
template <typename T>
void free_on_stream(T*& p, cudaStream_t stream) {
    if (p != nullptr) {
        (void)VORTAN_CUDA_CHECK(cudaFreeAsync(static_cast<void*>(p), stream));
        p = nullptr;
    }
}

// A temporary device array owned by one scope and released on its stream, after every
// consumer enqueued before the release, also when an exception leaves the scope.
template <typename T>
class StreamBuffer {
public:
    StreamBuffer(std::size_t count, cudaStream_t stream)
        : data_(allocate_on_stream<T>(count, stream)), stream_(stream) {}
    StreamBuffer(StreamBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), stream_(other.stream_) {}
    StreamBuffer& operator=(StreamBuffer&& other) noexcept {
        if (this != &other) {
            reset();
            data_ = std::exchange(other.data_, nullptr);
            stream_ = other.stream_;
        }
        return *this;
    }
    StreamBuffer(const StreamBuffer&) = delete;
    StreamBuffer& operator=(const StreamBuffer&) = delete;
    ~StreamBuffer() { reset(); }

    T* get() const { return data_; }
    void reset() { free_on_stream(data_, stream_); }

private:
    T* data_;
    cudaStream_t stream_;
};

}  // namespace vortan_cuda
