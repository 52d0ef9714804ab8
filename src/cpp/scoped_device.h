// Selects a device for the lifetime of a scope and selects the caller's device again
// when the scope ends, also when it ends by an exception: host entry points of the
// backend work on the engine's device without disturbing the caller's choice.
#pragma once

#include "cuda_check.h"
#include "platform.h"

namespace vortan_cuda {

class ScopedDevice {
public:
    explicit ScopedDevice(int device) {
        (void)VORTAN_CUDA_CHECK(cudaGetDevice(&previous_));
        (void)VORTAN_CUDA_CHECK(cudaSetDevice(device));
    }
    ~ScopedDevice() { (void)VORTAN_CUDA_CHECK(cudaSetDevice(previous_)); }

    ScopedDevice(const ScopedDevice&) = delete;
    ScopedDevice& operator=(const ScopedDevice&) = delete;

private:
    int previous_ = 0;
};

}  // namespace vortan_cuda
