// Indexed mesh to triangle soup: the first staging step of a mesh, after which the soup
// follows the same path as a caller-supplied one.
#pragma once

#include "ops/mesh_op.h"
#include "platform.h"

#include <cstdint>

// vertices: M x 3 floats; indices: n x 3 (already checked against M by the caller);
// out: n x 9 floats, v0 v1 v2 per triangle, in the caller's triangle order.
__global__ void gather_triangles_kernel(float const* vertices, uint32_t const* indices,
                                        float* out, uint32_t n);

// Does nothing for n = 0; a launch failure is printed, then raised (the soup would be garbage).
void gather_triangles(float const* vertices, uint32_t const* indices, uint32_t n, float* out,
                      cudaStream_t const& stream);
