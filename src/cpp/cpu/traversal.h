// Approximate winding numbers natively: each query walks the eight-wide tree on its own,
// depth first, replacing far nodes and leaves by their expansions and summing the exact
// contributions of the leaves that are too close, eight or four slots at a time.
//
// The decisions are the kernel's: a node or leaf is replaced by its expansion exactly
// when the kernel would (the same far-field test on the same records; an expansion that
// is not finite is never accepted, its group is descended into instead), so the work per
// query is the kernel's. The order differs: a node's children are tested when the node
// is examined, near leaves summed at once, and far groups queued and their expansions
// evaluated eight at a time. The arithmetic differs too: expansions are widened to float and evaluated in
// float (the kernel evaluates them in half and bfloat16; float can only differ in
// accepting a group whose half evaluation overflowed), and a leaf's exact sum is formed
// in the vector order with SLEEF's atan2. Results agree with the kernel's within that
// rounding. Each query depends on nothing but itself: the bits are the same for any
// thread count and query order.
#pragma once

#include "kernels/traversal.h"

#include <cstdint>

namespace vortan::cpu {

// What one query evaluated: primitives summed exactly and expansions accepted.
struct QueryWork {
    uint64_t exact = 0;
    uint64_t expansions = 0;
};

// Writes params.output[i] for every query i (params.query_order and work_counter are not
// read). A query with a non-finite coordinate gets NaN. When `work` is given, work[i]
// receives query i's work. Runs on thread_count() threads and returns when done.
template <typename T>
void compute_winding_numbers_native(ComputeWindingNumbersParams<T> const& params,
                                    QueryWork* work = nullptr);

extern template void compute_winding_numbers_native<Triangle>(
    ComputeWindingNumbersParams<Triangle> const&, QueryWork*);
extern template void compute_winding_numbers_native<PointNormal>(
    ComputeWindingNumbersParams<PointNormal> const&, QueryWork*);

}  // namespace vortan::cpu
