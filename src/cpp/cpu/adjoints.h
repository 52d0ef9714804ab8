// Vector-Jacobian products with respect to the sources, natively: the tree over the
// queries with their charges g_q and one walk of it per source, through the per-item
// functions of kernels/adjoints.cuh, and the exact O(N Q) forms the tests judge it by.
#pragma once

#include "kernels/adjoints.cuh"

#include <cstdint>
#include <vector>

namespace vortan::cpu {

// The tree over the queries (kernels/adjoints.cuh): charges in Morton order, nodes and
// topology in the binary numbering. No leaves when no query carries a charge.
struct ChargeTree {
    std::vector<Charge> charges;
    std::vector<ChargeNode> nodes;
    std::vector<BinaryNode> topology;
};

// Builds the tree over `num_queries` queries (caller's units) with charges grad_output.
// Runs on thread_count() threads; the tree does not depend on them.
ChargeTree build_charge_tree(Vec3 const* queries, float const* grad_output, uint32_t num_queries,
                             float engine_scale);

// The product the request asks for: the tree and a walk per source, or with
// request.exact every pair. Writes request.output; returns when done.
template <typename T>
void source_adjoints_native(SourceAdjointRequest<T> const& request);

extern template void source_adjoints_native<Triangle>(SourceAdjointRequest<Triangle> const&);
extern template void source_adjoints_native<PointNormal>(SourceAdjointRequest<PointNormal> const&);

}  // namespace vortan::cpu
