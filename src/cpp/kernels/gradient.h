// Gradients of the winding number with respect to the query position: the approximate
// form (the tree walk of compute, each term differentiated) and the exact form (every
// primitive's closed-form gradient, as brute_force is to compute).
#pragma once

#include "geometry.h"
#include "ops/brute_force_op.h"
#include "ops/gradient_op.h"
#include "platform.h"

#include <cstdint>

namespace vortan::kernels {

// Enqueues the approximate gradients on `stream`: one thread per query (taken in
// params.walk.query_order) walks the eight-wide tree with the decisions of
// compute_winding_numbers (the same far-field test; an expansion whose float gradient is
// not finite is descended into) and sums the expansions' gradients and the near
// primitives' exact ones. Three floats per query at the query's own index, NaN for a query
// with a non-finite coordinate.
// Nothing for zero queries; a failed launch is printed and raised as
// vortan_cuda::CudaRuntimeError; nothing waits.
template <typename T>
void compute_gradients(ComputeGradientsParams<T> const& params, cudaStream_t stream);

// Enqueues the exact gradients: params.output[3 i .. 3 i + 2] the sum of every primitive's
// gradient at query i (caller's units), compensated, in index order. As compute_brute_force
// otherwise.
template <typename T>
void compute_gradients_brute_force(BruteForceParams<T> const& params, cudaStream_t stream);

extern template void compute_gradients<Triangle>(ComputeGradientsParams<Triangle> const&,
                                                 cudaStream_t);
extern template void compute_gradients<PointNormal>(ComputeGradientsParams<PointNormal> const&,
                                                    cudaStream_t);
extern template void compute_gradients_brute_force<Triangle>(BruteForceParams<Triangle> const&,
                                                             cudaStream_t);
extern template void compute_gradients_brute_force<PointNormal>(
    BruteForceParams<PointNormal> const&, cudaStream_t);

}  // namespace vortan::kernels
