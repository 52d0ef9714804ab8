#include "kernels/mesh.h"

#include "cuda_check.h"

using vortan::gather_mesh_triangle;

namespace {
constexpr uint32_t kBlockSize = 256;
}

__global__ void gather_triangles_kernel(float const* vertices, uint32_t const* indices,
                                        float* out, uint32_t n) {
    // A thread's three index words would be read with a stride of three across the warp:
    // stage the block's index triples in shared memory with coalesced reads first.
    VORTAN_DYNAMIC_SHARED(shared_mem);
    uint32_t* smem_indices = reinterpret_cast<uint32_t*>(shared_mem);

    uint32_t const t = threadIdx.x;
    uint64_t const total = 3ull * n;
    uint64_t const base = 3ull * blockIdx.x * blockDim.x;
    for (uint32_t k = 0; k < 3; ++k) {
        uint64_t const slot = t + static_cast<uint64_t>(k) * blockDim.x;
        if (base + slot < total) {
            smem_indices[slot] = __ldg(indices + base + slot);
        }
    }
    __syncthreads();

    uint64_t const g = static_cast<uint64_t>(blockIdx.x) * blockDim.x + t;
    if (g >= n) {
        return;
    }
    gather_mesh_triangle(vertices, smem_indices + 3 * t, out + 9 * g);
}

void gather_triangles(float const* vertices, uint32_t const* indices, uint32_t n, float* out,
                      cudaStream_t const& stream) {
    if (n == 0) {
        return;
    }
    uint32_t const blocks =
        static_cast<uint32_t>((static_cast<uint64_t>(n) + kBlockSize - 1) / kBlockSize);
    vortan::launch<gather_triangles_kernel>(dim3(blocks), dim3(kBlockSize),
                                            3 * kBlockSize * sizeof(uint32_t), stream, vertices,
                                            indices, out, n);
    VORTAN_REQUIRE_LAUNCH();
}
