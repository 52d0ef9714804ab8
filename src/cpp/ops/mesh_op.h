// Indexed mesh to triangle soup, per triangle: shared by the gather kernel and the native
// CPU construction.
#pragma once

#include "ops/common.h"
#include "platform.h"

#include <cstdint>

namespace vortan {

// Triangle g of the soup from its index triple: dst (9 floats) receives v0 v1 v2.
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

}  // namespace vortan
