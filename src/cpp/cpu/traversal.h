// Approximate winding numbers natively: each query walks the eight-wide tree on its own,
// depth first, replacing far nodes and leaves by their expansions and summing the exact
// contributions of the leaves that are too close, eight or four slots at a time.
//
// Down to the leaves the decisions are the kernel's: a node or leaf is replaced by its
// expansion exactly when the kernel would (the same far-field test in the same float
// operations on the same records; an expansion that is not finite is never accepted, its
// group is descended into instead). Below them the native walk refines: a leaf that is too
// close is split into its sub-groups of 8 consecutive primitives (query_tree.h), each with
// its own centre, bounding radius and second-order expansion, and the same test (at
// sqrt(2) beta, and for points the clearance) decides for each sub-group whether its
// expansion or its exact terms are summed. The same criterion at a finer level (a little
// stricter) keeps the error of the unrefined walk, and removes most of the exact work of
// a near leaf. Without refinement the work per query is the kernel's.
//
// The order differs from the kernel's: a node's children are tested and their
// expansions evaluated together when the node is examined, near leaves summed at once.
// The arithmetic differs too: expansions are widened to float and evaluated in float
// (the kernel evaluates them in half and bfloat16; float can only differ in accepting a
// group whose half evaluation overflowed), and exact sums are formed in the vector order
// with SLEEF's atan2. Results agree with the kernel's within that rounding. Each query
// depends on nothing but itself: the bits are the same for any thread count and query
// order.
#pragma once

#include "cpu/query_tree.h"
#include "kernels/traversal.h"

#include <cstdint>
#include <vector>

namespace vortan::cpu {

// What one query evaluated: primitives summed exactly and expansions accepted.
struct QueryWork {
    uint64_t exact = 0;
    uint64_t expansions = 0;
};

// Writes params.output[i] for every query i (params.query_order and work_counter are not
// read). A query with a non-finite coordinate gets NaN. When `work` is given, work[i]
// receives query i's work. `refine` = false keeps the kernel's decisions (for tests that
// compare work with the kernel's). Runs on thread_count() threads and returns when done.
template <typename T>
void compute_winding_numbers(ComputeWindingNumbersParams<T> const& params,
                             QueryTree const& tree, QueryWork* work = nullptr,
                             bool refine = true);

// The walk above for any quantity of kOut floats per query, written at output + kOut i:
// the winding number (kOut = 1, what compute_winding_numbers writes) or its
// gradient in the query, in the caller's units (kOut = 3, x y z; see cpu/gradient.h).
template <typename T, int kOut>
void walk_queries(ComputeWindingNumbersParams<T> const& params, QueryTree const& tree,
                  float* output, QueryWork* work, bool refine);

// The same with a query tree built for this call.
template <typename T>
void compute_winding_numbers(ComputeWindingNumbersParams<T> const& params,
                             QueryWork* work = nullptr, bool refine = true);

extern template void walk_queries<Triangle, 1>(ComputeWindingNumbersParams<Triangle> const&,
                                               QueryTree const&, float*, QueryWork*, bool);
extern template void walk_queries<PointNormal, 1>(ComputeWindingNumbersParams<PointNormal> const&,
                                                  QueryTree const&, float*, QueryWork*, bool);
extern template void walk_queries<Triangle, 3>(ComputeWindingNumbersParams<Triangle> const&,
                                               QueryTree const&, float*, QueryWork*, bool);
extern template void walk_queries<PointNormal, 3>(ComputeWindingNumbersParams<PointNormal> const&,
                                                  QueryTree const&, float*, QueryWork*, bool);
// spheres[k] = LeafSphere::of(leaf_aabbs[k]) for every k < leaves (the kernels' leaf
// spheres, built natively). Returns when done.
void pack_leaf_spheres(AABB const* leaf_aabbs, uint32_t leaves, LeafSphere* spheres);
// The queries' positions along a Morton curve over their own box (non-finite ones at an
// end): neighbouring queries walk similar paths and read the same leaves. Only the order
// of the work changes, never a result.
std::vector<uint32_t> morton_order(Vec3 const* queries, uint32_t count);

extern template void compute_winding_numbers<Triangle>(
    ComputeWindingNumbersParams<Triangle> const&, QueryTree const&, QueryWork*, bool);
extern template void compute_winding_numbers<PointNormal>(
    ComputeWindingNumbersParams<PointNormal> const&, QueryTree const&, QueryWork*, bool);
extern template void compute_winding_numbers<Triangle>(
    ComputeWindingNumbersParams<Triangle> const&, QueryWork*, bool);
extern template void compute_winding_numbers<PointNormal>(
    ComputeWindingNumbersParams<PointNormal> const&, QueryWork*, bool);

}  // namespace vortan::cpu
