#include "utils.h"

#include <thrust/fill.h>

namespace vortan_cuda {

void* cuda_allocate(std::size_t bytes) {
    void* p = nullptr;
    if (VORTAN_CUDA_CHECK(cudaMalloc(&p, bytes)) != cudaSuccess) {
        return nullptr;
    }
    return p;
}

void cuda_free(void* p) {
    if (p != nullptr) {
        (void)VORTAN_CUDA_CHECK(cudaFree(p));
    }
}

void thrust_fill_float(float* p, std::size_t n, float value) {
    thrust::fill_n(default_policy(), p, n, value);
}

#if defined(VORTAN_HOST_PLATFORM)
void StreamPolicy::drain_before_host_algorithm(cudaStream_t stream) {
    (void)VORTAN_CUDA_CHECK(cudaStreamSynchronize(stream));
}
#endif

}  // namespace vortan_cuda
