// The tree as native queries read it: for every eight-wide node, its children's far-field
// data and widened expansions in one float block (a row per field, a lane per child), so
// that a node's eight children are tested and evaluated with plain vector loads; and for
// every leaf, the same for its sub-groups of 8 consecutive primitives, which let a query
// near a leaf expand the parts of it that are far (see traversal.h).
//
// Built once per engine from the stored tree, the first time it is queried natively
// (construction may have run emulated): QueryTreeCache builds it under std::call_once,
// so queries that start at once on several streams share one build.
#pragma once

#include "ops/traversal_op.h"

#include <cstdint>
#include <cstddef>
#include <memory>
#include <new>
#include <mutex>
#include <vector>

namespace vortan::cpu {

// Rows of a group block: the centre (x, y, z), the far-field radius (far_field_radius of
// the stored one for nodes and leaves), then the expansion's terms regrouped so that
// evaluating it takes the fewest operations: the zero order A (3), tr B, the symmetric
// part of B (xx, xy, xz, yy, yz, zz), the second order S as stored (18), and the
// coefficients g of u in -(6 V + 3 W) (3). See expansion_value in query_arithmetic_impl.h.
inline constexpr uint32_t kGroupFields = 35;
// Rows a block reserves per lane: one more than its fields, so that a node's block (8 lanes)
// and a leaf's (4) are whole cache lines, and each starts on a line of its own.
inline constexpr uint32_t kBlockRows = 36;
// A child slot holding a leaf (leaf numbers stay below 2^26), or nothing.
inline constexpr uint32_t kLeafChild = 0x80000000u;
inline constexpr uint32_t kNoChild = 0xFFFFFFFFu;

// Storage of blocks on cache-line boundaries.
template <typename V>
struct CacheLineAllocator {
    using value_type = V;
    CacheLineAllocator() = default;
    template <typename U>
    CacheLineAllocator(CacheLineAllocator<U> const&) {}
    V* allocate(std::size_t count) {
        return static_cast<V*>(::operator new(count * sizeof(V), std::align_val_t{64}));
    }
    void deallocate(V* p, std::size_t) { ::operator delete(p, std::align_val_t{64}); }
    bool operator==(CacheLineAllocator const&) const { return true; }
    bool operator!=(CacheLineAllocator const&) const { return false; }
};
using BlockStorage = std::vector<float, CacheLineAllocator<float>>;

struct QueryTree {
    // Root: one lane. Nodes: 8 lanes each, children[8 * node + slot] is the child's node
    // number, kLeafChild | leaf number, or kNoChild. Leaves: SUBGROUPS_PER_LEAF lanes each.
    BlockStorage root_block;
    BlockStorage node_blocks;
    std::vector<uint32_t> children;
    BlockStorage leaf_blocks;

    float const* node_block(uint32_t node) const {
        return node_blocks.data() + std::size_t(node) * kBlockRows * 8;
    }
    float const* leaf_block(uint32_t leaf) const {
        return leaf_blocks.data() + std::size_t(leaf) * kBlockRows * SUBGROUPS_PER_LEAF;
    }

};

// The number of eight-wide nodes reachable from the root at nodes[0] (the node array has
// spare capacity beyond them). Only for a tree of more than one leaf.
uint32_t reachable_node_count(BVH8Node const* nodes);

// Writes lane `lane` of a block of `lanes` lanes: a group's centre, far-field radius and
// its expansion's terms regrouped for evaluation (the rows above), in double, rounded once.
void set_lane(float* block, uint32_t lanes, uint32_t lane, Vec3 const& centre, float radius,
              TailorCoefficients const& terms);

// Nothing for an engine of at most one leaf (it has no tree).
template <typename T>
QueryTree build_query_tree(ComputeWindingNumbersParams<T> const& params);

extern template QueryTree build_query_tree<Triangle>(ComputeWindingNumbersParams<Triangle> const&);
extern template QueryTree build_query_tree<PointNormal>(
    ComputeWindingNumbersParams<PointNormal> const&);

// One engine's query tree, built on first use.
class QueryTreeCache {
public:
    template <typename T>
    QueryTree const& get(ComputeWindingNumbersParams<T> const& params) {
        std::call_once(once_, [&] { tree_ = std::make_unique<QueryTree>(build_query_tree(params)); });
        return *tree_;
    }

private:
    std::once_flag once_;
    std::unique_ptr<QueryTree> tree_;
};

}  // namespace vortan::cpu
