// Indexed mesh to triangle soup: the first staging step of a mesh, after which the soup
// follows the same path as a caller-supplied one.
#pragma once

#include "platform.h"
#include "kernels/common.cuh"

#include <cstdint>

// Triangle g of the soup from its index triple: dst (9 floats) receives v0 v1 v2. Shared
// by the kernel and the native CPU construction.
__host__ __device__ __forceinline__ void gather_mesh_triangle(float const* vertices,
                                                              uint32_t const* index_triple,
                                                              float* dst) {
    for (uint32_t k = 0; k < 3; ++k) {
        float const* vertex = vertices + 3ull * index_triple[k];
        dst[3 * k + 0] = load_read_only(vertex + 0);
        dst[3 * k + 1] = load_read_only(vertex + 1);
        dst[3 * k + 2] = load_read_only(vertex + 2);
    }
}

// vertices: M x 3 floats; indices: n x 3 (already checked against M by the caller);
// out: n x 9 floats, v0 v1 v2 per triangle, in the caller's triangle order.
__global__ void gather_triangles_kernel(float const* vertices, uint32_t const* indices,
                                        float* out, uint32_t n);

// Does nothing for n = 0; a launch failure is printed, then raised (the soup would be garbage).
void gather_triangles(float const* vertices, uint32_t const* indices, uint32_t n, float* out,
                      cudaStream_t const& stream);
