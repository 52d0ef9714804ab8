// Closest points natively: each query runs the kernel's per-query search (closest_point.cuh)
// on its own, over a float copy of the tree's widened boxes made for the call, queries
// taken along a Morton curve so that each starts from its predecessor's nearest primitive
// (only a faster start: the answer does not depend on it, see closest_point.cuh).
#pragma once

#include "cpu/query_tree.h"
#include "ops/closest_point_op.h"
#include "ops/traversal_op.h"

#include <cstdint>

namespace vortan::cpu {

// Writes params.distance[i] (and points, indices, visited where given) for every query
// (params.query_order is not read). Runs on thread_count() threads and returns when done;
// every query's result is the same for any thread count.
template <typename T>
void closest_points(ClosestPointParams<T> const& params);

// What a signed-distance call evaluated: queries whose sign needed w at the caller's beta,
// primitives summed exactly and expansions accepted by both walks of all queries, and,
// where coarse_w is given, each query's coarse w (the first value its sign pass took).
struct SignWork {
    uint64_t refined = 0;
    uint64_t exact = 0;
    uint64_t expansions = 0;
    float* coarse_w = nullptr;
};

// output[i] = the signed distance of query i (closest.queries, the same as
// winding.queries): closest.distance receives the distances (and points, indices, visited
// where given); w comes from the native walk at SIGN_COARSE_BETA and, where that leaves
// the side of 1/2 open, at winding.beta (resolved), each query's three steps one after
// the other in one pass. winding.output is not read. Runs on thread_count() threads and
// returns when done.
template <typename T>
void signed_distances(ClosestPointParams<T> const& closest,
                             ComputeWindingNumbersParams<T> const& winding,
                             QueryTree const& tree, float* output, SignWork* work = nullptr);

extern template void signed_distances<Triangle>(ClosestPointParams<Triangle> const&,
                                                       ComputeWindingNumbersParams<Triangle> const&,
                                                       QueryTree const&, float*, SignWork*);
extern template void signed_distances<PointNormal>(
    ClosestPointParams<PointNormal> const&, ComputeWindingNumbersParams<PointNormal> const&,
    QueryTree const&, float*, SignWork*);
extern template void closest_points<Triangle>(ClosestPointParams<Triangle> const&);
extern template void closest_points<PointNormal>(ClosestPointParams<PointNormal> const&);

}  // namespace vortan::cpu
