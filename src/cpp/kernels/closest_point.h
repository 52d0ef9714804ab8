// Closest points by a walk of the eight-wide tree, one thread per query (the search of
// closest_point.cuh: nearest child first, boxes farther than the best so far skipped).
#pragma once

#include "closest_point.cuh"

// Enqueues the search of every query on `stream`: params.distance (and points, indices,
// visited where given) at each query's own index; threads take queries in
// params.query_order when given (neighbouring threads then search similar paths). Nothing
// for zero queries; nothing waits. A failed launch is printed and raised as
// vortan_cuda::CudaRuntimeError.
template <typename T>
void closest_points(ClosestPointParams<T> const& params, cudaStream_t stream);

extern template void closest_points<Triangle>(ClosestPointParams<Triangle> const&, cudaStream_t);
extern template void closest_points<PointNormal>(ClosestPointParams<PointNormal> const&,
                                                 cudaStream_t);
