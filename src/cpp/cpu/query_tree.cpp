/*
 * Every group, whether root, child node, leaf or sub-group, ends up in set_lane, which spreads its
 * widened terms over the rows of one lane. build_query_tree first sizes the node arrays by the
 * highest reachable node number, fills them one node after another, then fills the leaf blocks in
 * parallel. Lanes without a group keep their filler: an infinite radius in node blocks, zeros in
 * leaf blocks.
 */
#include "cpu/query_tree.h"

#include "cpu/parallel.h"
#include "cpu/query_arithmetic.h"
#include "ops/node_approx.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace vortan::cpu {

// Row f of the lane lands at f * lanes + lane, so one field of all lanes is contiguous: with 8
// lanes, the radius (row 3) of lane 2 is at index 26. Other lanes are left untouched.
void set_lane(float* block, uint32_t lanes, uint32_t lane, Vec3 const& centre, float radius,
              TailorCoefficients const& terms) {
    float t[30];
    static_assert(sizeof(TailorCoefficients) == sizeof t);
    __builtin_memcpy(t, &terms, sizeof t);
    auto d = [&](int k) { return double(t[k]); };
    double const b[9] = {d(3), d(4), d(5), d(6), d(7), d(8), d(9), d(10), d(11)};
    double s[18];
    for (int k = 0; k < 18; ++k) s[k] = d(12 + k);
    // Each off-diagonal pair of B is averaged: b[1] = 1 and b[3] = 3 are stored as 2. The radius
    // must stay at index 3, the row build_query_tree presets to INFINITY.
    double const fields[kGroupFields] = {
        centre.x, centre.y, centre.z, radius,
        d(0), d(1), d(2),
        b[0] + b[4] + b[8],
        b[0], 0.5 * (b[1] + b[3]), 0.5 * (b[2] + b[6]), b[4], 0.5 * (b[5] + b[7]), b[8],
        s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8],
        s[9], s[10], s[11], s[12], s[13], s[14], s[15], s[16], s[17],
        -(6.0 * (s[0] + s[4] + s[8]) + 3.0 * (s[0] + s[9] + s[15])),
        -(6.0 * (s[3] + s[10] + s[14]) + 3.0 * (s[1] + s[10] + s[16])),
        -(6.0 * (s[6] + s[13] + s[17]) + 3.0 * (s[2] + s[11] + s[17]))};
    for (uint32_t f = 0; f < kGroupFields; ++f) block[f * lanes + lane] = static_cast<float>(fields[f]);
}

namespace {

// A stored group (node or leaf) as the kernel's far-field test and evaluation see it.
void set_stored_lane(float* block, uint32_t lanes, uint32_t lane, AABB const& box,
                     TailorCoefficientsF16 const& record) {
    set_lane(block, lanes, lane, box.com, far_field_radius(box.radius),
             TailorCoefficients::from_f16(record));
}

// Sub-group k of the primitives as the kernels read it: the record construction packed
// (pack_subgroups), or, for a walk given no packed records, the same record made here.
template <typename T>
void set_subgroup_lane(float* block, uint32_t lane, ComputeWindingNumbersParams<T> const& params,
                       uint32_t k) {
    SubgroupSphere sphere;
    TailorCoefficientsF16 record;
    if (params.subgroup_spheres != nullptr && params.subgroup_coefficients != nullptr) {
        sphere = params.subgroup_spheres[k];
        record = params.subgroup_coefficients[k];
    } else {
        subgroup_record<T>(params.geometry, params.num_primitives, k, sphere, record);
    }
    // Unlike a stored node's or leaf's, this radius goes in as it is, without far_field_radius.
    set_lane(block, SUBGROUPS_PER_LEAF, lane, sphere.com, sphere.radius,
             TailorCoefficients::from_f16(record));
}

}  // namespace

// Returns the highest reachable index plus one, which is what arrays indexed by node number need.
uint32_t reachable_node_count(BVH8Node const* nodes) {
    uint32_t node_count = 1;
    std::vector<uint32_t> pending{0};
    while (!pending.empty()) {
        BVH8Node const& node = nodes[pending.back()];
        pending.pop_back();
        // Internal children are numbered consecutively from child_base, counting internal slots
        // only: with child_base 5 and slots 0 and 2 internal, slot 0 is node 5 and slot 2 is node
        // 6.
        uint32_t internal = node.child_base;
        for (uint32_t slot = 0; slot < 8; ++slot) {
            if (((node.child_meta >> (2 * slot)) & 3u) == static_cast<uint32_t>(ChildType::Internal)) {
                node_count = std::max(node_count, internal + 1);
                pending.push_back(internal++);
            }
        }
    }
    return node_count;
}

template <typename T>
QueryTree build_query_tree(ComputeWindingNumbersParams<T> const& params) {
    QueryTree tree;
    uint32_t const n = params.num_primitives;
    if (n <= LEAF_SIZE) {
        return tree;
    }
    tree.root_block.assign(kGroupFields, 0.0f);
    set_stored_lane(tree.root_block.data(), 1, 0, params.nodes[0].getAABB(),
                    params.node_coefficients[0]);

    uint32_t const node_count = reachable_node_count(params.nodes);
    tree.node_blocks.assign(std::size_t(node_count) * kBlockRows * 8, 0.0f);
    tree.children.assign(std::size_t(node_count) * 8, kNoChild);
    for (uint32_t index = 0; index < node_count; ++index) {
        BVH8Node const& node = params.nodes[index];
        float* const block = tree.node_blocks.data() + std::size_t(index) * kBlockRows * 8;
        // Set for all slots before the occupied ones are overwritten below.
        for (uint32_t slot = 0; slot < 8; ++slot) {  // an empty slot is never far
            block[3 * 8 + slot] = INFINITY;
        }
        uint32_t internal = node.child_base;
        for (uint32_t slot = 0; slot < 8; ++slot) {
            uint32_t const type = (node.child_meta >> (2 * slot)) & 3u;
            uint32_t& child = tree.children[8 * std::size_t(index) + slot];
            if (type == static_cast<uint32_t>(ChildType::Leaf)) {
                uint32_t const leaf = static_cast<uint32_t>(params.leaf_pointers[index].leaf_index[slot]);
                set_stored_lane(block, 8, slot, params.leaf_aabbs[leaf], params.leaf_coefficients[leaf]);
                // Leaf 5 becomes 0x80000005. kNoChild has the top bit set too, so a reader must
                // test for it before testing kLeafChild.
                child = kLeafChild | leaf;
            } else if (type == static_cast<uint32_t>(ChildType::Internal)) {
                set_stored_lane(block, 8, slot, params.nodes[internal].getAABB(),
                                params.node_coefficients[internal]);
                child = internal++;
            }
        }
    }

    uint32_t const leaves = (n + LEAF_SIZE - 1) / LEAF_SIZE;
    tree.leaf_blocks.assign(std::size_t(leaves) * kBlockRows * SUBGROUPS_PER_LEAF, 0.0f);
    // Each leaf writes only its own block, so the threads share no output.
    parallel_for(leaves, 256, [&](std::size_t begin, std::size_t end) {
        for (std::size_t leaf = begin; leaf < end; ++leaf) {
            float* const block = tree.leaf_blocks.data() + leaf * kBlockRows * SUBGROUPS_PER_LEAF;
            for (uint32_t k = 0; k < SUBGROUPS_PER_LEAF; ++k) {
                uint32_t const subgroup = static_cast<uint32_t>(leaf) * SUBGROUPS_PER_LEAF + k;
                // The last leaf may be partly filled: with 4 sub-groups of 8 slots and n = 33,
                // leaf 1 fills lane 0 (32 < 33) and leaves lane 1 zero (40 is past the end).
                // walk_from passes the occupied count, so it never tests those zero lanes.
                if (subgroup * SUBGROUP_SLOTS < n) {
                    set_subgroup_lane(block, k, params, subgroup);
                }
            }
        }
    });
    return tree;
}

// The template's body is visible only here, so another primitive type needs its own instantiation.
template QueryTree build_query_tree<Triangle>(ComputeWindingNumbersParams<Triangle> const&);
template QueryTree build_query_tree<PointNormal>(ComputeWindingNumbersParams<PointNormal> const&);

}  // namespace vortan::cpu
