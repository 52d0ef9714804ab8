// Exact winding numbers natively: every query sums the contributions of all primitives,
// four leaves at a time with the vectorised exact terms, those sums in double in index
// order. The reference the approximate queries are judged by.
#pragma once

#include "geometry.h"

#include <cstdint>

namespace vortan::cpu {

// output[i] for each of the num_queries queries (caller's units; the geometry and epsilon
// are taken to engine units with engine_scale, as the kernels do); a query with a non-finite coordinate
// gets NaN, any query of an empty geometry 0. Runs on thread_count() threads and returns
// when done; each query's bits are independent of the thread count and query order.
template <typename T>
void compute_brute_force(Vec3 const* queries, SoAView<T> geometry, uint32_t num_queries,
                         uint32_t num_primitives, float* output, float epsilon,
                         float engine_scale);

// The exact sums above for any quantity of kOut floats per query, at output + kOut i: the
// winding number (kOut = 1) or its gradient in the query, in the caller's units (kOut = 3,
// x y z), each component summed in double and rounded once.
template <typename T, int kOut>
void exact_sums(Vec3 const* queries, SoAView<T> geometry, uint32_t num_queries,
                uint32_t num_primitives, float* output, float epsilon, float engine_scale);

extern template void exact_sums<Triangle, 1>(Vec3 const*, SoAView<Triangle>, uint32_t,
                                             uint32_t, float*, float, float);
extern template void exact_sums<PointNormal, 1>(Vec3 const*, SoAView<PointNormal>,
                                                uint32_t, uint32_t, float*, float, float);
extern template void exact_sums<Triangle, 3>(Vec3 const*, SoAView<Triangle>, uint32_t,
                                             uint32_t, float*, float, float);
extern template void exact_sums<PointNormal, 3>(Vec3 const*, SoAView<PointNormal>,
                                                uint32_t, uint32_t, float*, float, float);
extern template void compute_brute_force<Triangle>(Vec3 const*, SoAView<Triangle>,
                                                   uint32_t, uint32_t, float*, float, float);
extern template void compute_brute_force<PointNormal>(Vec3 const*, SoAView<PointNormal>,
                                                      uint32_t, uint32_t, float*, float, float);

}  // namespace vortan::cpu
