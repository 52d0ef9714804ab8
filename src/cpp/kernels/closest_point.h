// Closest points by a walk of the eight-wide tree, one thread per query (the search of
// closest_point.cuh: nearest child first, boxes farther than the best so far skipped).
#pragma once

#include "ops/closest_point_op.h"

namespace vortan::kernels {

// Enqueues the search of every query on `stream`: params.distance (and points, indices,
// visited where given) at each query's own index; threads take queries in
// params.query_order when given (neighbouring threads then search similar paths). Nothing
// for zero queries; nothing waits. A failed launch is printed and raised as
// vortan_cuda::CudaRuntimeError.
template <typename T>
void closest_points(ClosestPointParams<T> const& params, cudaStream_t stream);

// The kernel execution's steps of a signed distance (see closest_point.cuh), each enqueued
// on `stream`, none waiting on the host: out[i] = the signed distance of distance[i] and
// w[i] (signed_distance_value); the queries whose w leaves the sign open, taken in
// `order` (the Morton order of the walks) and written to `open` with their count in
// `open_count` (the order kept within each run of 32 positions, so a warp of the second
// walk gets neighbouring queries); and the signs of the open ones set again from fine_w
// (at each query's own index), over `count` positions of which those past *open_count
// exit at once. Nothing for a count of 0. Failed launches are raised.
void apply_signs(float const* distance, float const* w, uint32_t count, float max_distance,
                 float* out, cudaStream_t stream);
void find_open_signs(float const* w, uint32_t const* order, uint32_t count, uint32_t* open,
                     uint32_t* open_count, cudaStream_t stream);
void apply_signs_at(uint32_t const* open, uint32_t const* open_count, uint32_t count,
                    float const* distance, float const* fine_w, float max_distance, float* out,
                    cudaStream_t stream);

extern template void closest_points<Triangle>(ClosestPointParams<Triangle> const&, cudaStream_t);
extern template void closest_points<PointNormal>(ClosestPointParams<PointNormal> const&,
                                                 cudaStream_t);

}  // namespace vortan::kernels
