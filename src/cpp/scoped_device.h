// Selects a device for the lifetime of a scope and selects the caller's device again
// when the scope ends, also when it ends by an exception: host entry points of the
// backend work on the engine's device without disturbing the caller's choice.
#pragma once

#include "cuda_check.h"
#include "platform.h"

namespace vortan_cuda {

class ScopedDevice {
public:
    // A device the runtime refuses (an ordinal that does not exist) is printed and raised
    // as CudaRuntimeError: nothing may run on whatever device happens to be current.
    explicit ScopedDevice(int device) {
        (void)VORTAN_CUDA_CHECK(cudaGetDevice(&previous_));
        const cudaError_t selected = VORTAN_CUDA_CHECK(cudaSetDevice(device));
        if (selected != cudaSuccess) {
            // Handled here: left as the runtime's last error, it would be taken for the
            // failure of the next launch of an unrelated, valid call.
            (void)cudaGetLastError();
            throw CudaRuntimeError(selected);
        }
    }
    ~ScopedDevice() {
        if (VORTAN_CUDA_CHECK(cudaSetDevice(previous_)) != cudaSuccess) {
            (void)cudaGetLastError();
        }
    }

    ScopedDevice(const ScopedDevice&) = delete;
    ScopedDevice& operator=(const ScopedDevice&) = delete;

private:
    int previous_ = 0;
};

}  // namespace vortan_cuda
