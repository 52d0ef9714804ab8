// Gradients of the winding number in the query, natively: the walk of the approximate
// query (cpu/traversal.h) with every term differentiated, the same decisions (a far group
// is accepted where its expansion's gradient is finite), and the exact form over all
// primitives (cpu/brute_force.h). Three floats per query (x y z) at the query's own index,
// in the caller's units; NaN for a query with a non-finite coordinate.
#pragma once

#include "cpu/query_tree.h"
#include "geometry.h"
#include "ops/gradient_op.h"

#include <cstdint>

namespace vortan::cpu {

// Writes params.gradients for every query (params.walk.output, query_order and
// work_counter are not read). Runs on thread_count() threads and returns when done; each
// query's bits are independent of the thread count and the query order.
template <typename T>
void compute_gradients(ComputeGradientsParams<T> const& params, QueryTree const& tree);

// The exact gradients: every primitive's closed form, each component summed in double.
template <typename T>
void compute_gradients_brute_force(Vec3 const* queries, SoAView<T> geometry,
                                   uint32_t num_queries, uint32_t num_primitives,
                                   float* output, float epsilon, float engine_scale);

extern template void compute_gradients<Triangle>(ComputeGradientsParams<Triangle> const&,
                                                 QueryTree const&);
extern template void compute_gradients<PointNormal>(
                                                    ComputeGradientsParams<PointNormal> const&, QueryTree const&);
extern template void compute_gradients_brute_force<Triangle>(
                                                             Vec3 const*, SoAView<Triangle>, uint32_t, uint32_t, float*, float, float);
extern template void compute_gradients_brute_force<PointNormal>(
                                                                Vec3 const*, SoAView<PointNormal>, uint32_t, uint32_t, float*, float, float);

}  // namespace vortan::cpu
