// Staging of the engine's geometry buffer: the caller's primitives, permuted into Morton
// order and laid out as structure of arrays (component k of sorted primitive i at
// out[i + k * n]), so a warp reads each component of a leaf with one coalesced access.
#pragma once

#include "../platform.h"

#include <cstdint>

// triangles: n x 9 floats (v0 v1 v2 per triangle); out: 9 x n floats.
__global__ void gather_triangles_aos_to_soa_kernel(float const* triangles,
                                                   uint32_t const* sorted_indices, float* out,
                                                   uint32_t n);
// points, normals: n x 3 floats each; out: 6 x n floats (position, then normal).
__global__ void gather_point_normals_soa_kernel(float const* points, float const* normals,
                                                uint32_t const* sorted_indices, float* out,
                                                uint32_t n);

// Position i of out receives the caller's primitive sorted_indices[i]. Both do nothing
// for n = 0; a launch failure is printed, not raised.
void gather_triangles_soa(float const* triangles, uint32_t const* sorted_indices, float* out,
                          uint32_t n, cudaStream_t const& stream);
void gather_point_normals_soa(float const* points, float const* normals,
                              uint32_t const* sorted_indices, float* out, uint32_t n,
                              cudaStream_t const& stream);
