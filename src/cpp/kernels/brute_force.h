// Exact winding numbers: every query sums the contributions of all primitives, in index
// order, with compensated summation. The reference the tree traversal is judged by.
#pragma once

#include "geometry.h"
#include "platform.h"

#include <cstddef>
#include <cstdint>

// One thread per query; the block stages tiles of blockDim primitives in dynamic shared
// memory (blockDim * sizeof(T) bytes). Queries are in the caller's units and enter times
// engine_scale; lambda = 1 / eps (eps in engine units) is read by points only.
template <typename T>
__global__ void compute_winding_numbers_brute_force_kernel(Vec3 const* queries,
                                                           SoAView<T> geometry,
                                                           unsigned int num_queries,
                                                           unsigned int num_primitives,
                                                           float* output, float lambda,
                                                           float engine_scale);

// geometry: the structure-of-arrays buffer of num_primitives primitives in the engine
// units of engine_scale (s); queries and epsilon in the caller's units (both enter times
// s); output: one float per query, NaN for a query with a non-finite coordinate. Does
// nothing for zero queries; nothing waits. A failed launch (a bad
// configuration, a stream of another device) is printed, then raised as
// vortan_cuda::CudaRuntimeError. Instantiated for Triangle and PointNormal.
template <typename T>
void compute_brute_force(Vec3 const* queries, float const* geometry, unsigned int num_queries,
                         unsigned int num_primitives, float* output, float epsilon,
                         float engine_scale, cudaStream_t stream);

// Queries whose threads one launch keeps resident on `device` at once (every
// multiprocessor at the kernel's full occupancy): fewer leave the device partly idle.
// 0 when the runtime cannot tell.
template <typename T>
std::size_t brute_force_resident_queries(int device);

extern template std::size_t brute_force_resident_queries<Triangle>(int);
extern template std::size_t brute_force_resident_queries<PointNormal>(int);
extern template void compute_brute_force<Triangle>(Vec3 const*, float const*, unsigned int,
                                                   unsigned int, float*, float, float,
                                                   cudaStream_t);
extern template void compute_brute_force<PointNormal>(Vec3 const*, float const*, unsigned int,
                                                      unsigned int, float*, float, float,
                                                      cudaStream_t);
