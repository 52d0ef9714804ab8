// Closest points natively: each query runs the kernel's per-query search (closest_point.cuh)
// on its own, over a float copy of the tree's widened boxes made for the call, queries
// taken along a Morton curve so that each starts from its predecessor's nearest primitive
// (only a faster start: the answer does not depend on it, see closest_point.cuh).
#pragma once

#include "kernels/closest_point.cuh"

#include <cstdint>

namespace vortan::cpu {

// Writes params.distance[i] (and points, indices, visited where given) for every query
// (params.query_order is not read). Runs on thread_count() threads and returns when done;
// every query's result is the same for any thread count.
template <typename T>
void closest_points_native(ClosestPointParams<T> const& params);

extern template void closest_points_native<Triangle>(ClosestPointParams<Triangle> const&);
extern template void closest_points_native<PointNormal>(ClosestPointParams<PointNormal> const&);

}  // namespace vortan::cpu
