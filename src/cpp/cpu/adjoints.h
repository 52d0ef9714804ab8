// Vector-Jacobian products with respect to the sources, natively: the tree over the
// queries with their charges g_q and one walk of it per source, through the per-item
// functions of ops/adjoints_op.h, and the exact O(N Q) forms the tests judge it by.
#pragma once

#include "ops/adjoints_op.h"

#include <cstdint>
#include <vector>

namespace vortan::cpu {

// What the native walk reads of a node at every visit, in one record of 32 bytes (a
// ChargeNode and its BinaryNode take three cache lines): its sphere, its charges, its
// children (valid where count > CHARGE_LEAF_SIZE).
struct ChargeWalkNode {
    Vec3 centre;
    float radius;
    uint32_t first;
    uint32_t count;
    uint32_t left;
    uint32_t right;
};

// The tree over the queries (ops/adjoints_op.h): charges in Morton order, nodes and
// topology in the binary numbering. No leaves when no query carries a charge.
struct ChargeTree {
    std::vector<Charge> charges;
    // The charges' x, y, z and g as four rows of `lane_stride` floats each (count plus
    // padding, so that a vector load from any charge stays inside its row).
    std::vector<float> lanes;
    uint64_t lane_stride = 0;
    // The nodes' ChargeWalkNode records, in the nodes' numbering.
    std::vector<ChargeWalkNode> walk_nodes;
    std::vector<ChargeNode> nodes;
    std::vector<BinaryNode> topology;
};

// The charges' rows of a ChargeTree and its walk nodes.
struct ChargeLanes {
    float const* x;
    float const* y;
    float const* z;
    float const* g;
    ChargeWalkNode const* walk_nodes;
};

// Floats of padding after each row of ChargeTree::lanes: one vector of the widest build.
inline constexpr uint32_t kChargeLanePadding = 8;

// The walks of sources begin .. end - 1 (Morton positions), written to p.output, in the
// AVX2 build (cpu/adjoints_avx2.cpp); only to be called when simd_level() is avx2.
void walk_sources_avx2(SourceAdjointParams<PointNormal> const& p, ChargeLanes const& lanes,
                       uint32_t begin, uint32_t end);
void walk_sources_avx2(SourceAdjointParams<Triangle> const& p, ChargeLanes const& lanes,
                       uint32_t begin, uint32_t end);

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
