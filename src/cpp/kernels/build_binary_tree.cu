#include "build_binary_tree.h"

#include "../cuda_check.h"

namespace {

constexpr uint32_t kGatherBlockSize = 256;

uint32_t gather_blocks(uint32_t n) {
    return static_cast<uint32_t>((static_cast<uint64_t>(n) + kGatherBlockSize - 1) /
                                 kGatherBlockSize);
}

}  // namespace

__global__ void gather_triangles_aos_to_soa_kernel(float const* triangles,
                                                   uint32_t const* sorted_indices, float* out,
                                                   uint32_t n) {
    uint64_t const i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= n) {
        return;
    }
    float const* src = triangles + 9ull * __ldg(sorted_indices + i);
    for (uint32_t k = 0; k < 9; ++k) {
        out[i + k * static_cast<uint64_t>(n)] = __ldg(src + k);
    }
}

__global__ void gather_point_normals_soa_kernel(float const* points, float const* normals,
                                                uint32_t const* sorted_indices, float* out,
                                                uint32_t n) {
    uint64_t const i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= n) {
        return;
    }
    uint64_t const j = __ldg(sorted_indices + i);
    uint64_t const stride = n;
    for (uint32_t k = 0; k < 3; ++k) {
        out[i + k * stride] = __ldg(points + 3 * j + k);
        out[i + (k + 3) * stride] = __ldg(normals + 3 * j + k);
    }
}

void gather_triangles_soa(float const* triangles, uint32_t const* sorted_indices, float* out,
                          uint32_t n, cudaStream_t const& stream) {
    if (n == 0) {
        return;
    }
    vortan::launch<gather_triangles_aos_to_soa_kernel>(dim3(gather_blocks(n)),
                                                       dim3(kGatherBlockSize), 0, stream,
                                                       triangles, sorted_indices, out, n);
    (void)VORTAN_CHECK_LAUNCH();
}

void gather_point_normals_soa(float const* points, float const* normals,
                              uint32_t const* sorted_indices, float* out, uint32_t n,
                              cudaStream_t const& stream) {
    if (n == 0) {
        return;
    }
    vortan::launch<gather_point_normals_soa_kernel>(dim3(gather_blocks(n)),
                                                    dim3(kGatherBlockSize), 0, stream, points,
                                                    normals, sorted_indices, out, n);
    (void)VORTAN_CHECK_LAUNCH();
}
