// Native gathers of the caller's arrays: an indexed mesh into a triangle soup, and the
// primitives into Morton order as structure of arrays, through the kernels' own per-item
// functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vortan::cpu {

// The largest of `count` indices (0 for none).
uint32_t max_index(const uint32_t* indices, std::size_t count);

// vertices: M x 3 floats; indices: n x 3 (already checked against M); out: n x 9 floats.
void gather_mesh_triangles(const float* vertices, const uint32_t* indices, uint32_t n,
                           float* out);

// Position i of out receives the caller's primitive sorted_indices[i] in the engine units
// of engine_scale (out: 9 x n floats for triangles, 6 x n for points and normals).
void gather_triangles_soa(const float* triangles, const uint32_t* sorted_indices, float* out,
                          uint32_t n, float engine_scale);
void gather_point_normals_soa(const float* points, const float* normals,
                              const uint32_t* sorted_indices, float* out, uint32_t n,
                              float engine_scale);

}  // namespace vortan::cpu
