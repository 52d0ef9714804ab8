// Per-item bodies of the eight-wide conversion and the distance bounds, shared by the
// kernels and the native CPU construction: which binary nodes become the slots of an
// eight-wide node, and how one node is written.
#pragma once

#include "aabb.h"
#include "binary_node.h"
#include "bvh8.h"
#include "platform.h"

#include <cstdint>

namespace vortan {

// Up to eight binary nodes that become the slots of one eight-wide node.
struct ChildList {
    uint32_t entry[8];
    uint32_t count;
    uint32_t internal_count;
};

// The larger an internal node's box, the sooner it is opened. Leaves are never opened,
// and a NaN size never compares greater than the running best.
__host__ __device__ __forceinline__ float opening_priority(uint32_t node,
                                                           uint32_t num_internal,
                                                           AABB const* aabbs) {
    return node < num_internal ? aabbs[node].radius_sq() : -1.0f;
}

// Splits the queued (internal) node, then keeps opening the largest internal entry (the
// lowest slot among equals) until eight slots are used or only leaves remain. The opened
// entry's left child takes its slot and its right child is appended. Fully unrolled, so
// the list stays in registers.
__host__ __device__ __forceinline__ ChildList build_child_list(uint32_t node,
                                                               uint32_t num_internal,
                                                               BinaryNode const* nodes,
                                                               AABB const* aabbs) {
    ChildList list;
    float priority[8];
    BinaryNode const root = nodes[node];
    list.entry[0] = root.left;
    list.entry[1] = root.right;
    priority[0] = opening_priority(root.left, num_internal, aabbs);
    priority[1] = opening_priority(root.right, num_internal, aabbs);
VORTAN_UNROLL
    for (uint32_t k = 2; k < 8; ++k) {
        list.entry[k] = 0;
        priority[k] = -1.0f;
    }
    list.count = 2;
VORTAN_UNROLL
    for (uint32_t next = 2; next < 8; ++next) {
        float best = -1.0f;
        uint32_t pick = 8;
        uint32_t picked = 0;
VORTAN_UNROLL
        for (uint32_t k = 0; k < next; ++k) {
            if (priority[k] > best) {
                best = priority[k];
                pick = k;
                picked = list.entry[k];
            }
        }
        if (pick == 8) {
            break;
        }
        BinaryNode const opened = nodes[picked];
        float const left_priority = opening_priority(opened.left, num_internal, aabbs);
VORTAN_UNROLL
        for (uint32_t k = 0; k < next; ++k) {
            if (k == pick) {
                list.entry[k] = opened.left;
                priority[k] = left_priority;
            }
        }
        list.entry[next] = opened.right;
        priority[next] = opening_priority(opened.right, num_internal, aabbs);
        list.count = next + 1;
    }
    list.internal_count = 0;
VORTAN_UNROLL
    for (uint32_t k = 0; k < 8; ++k) {
        list.internal_count += (k < list.count && list.entry[k] < num_internal) ? 1u : 0u;
    }
    return list;
}

// Writes eight-wide node `index`, made from binary node `node`, whose internal children
// take out-queue positions first, first + 1, ... (node indices next_base + first, ...).
__host__ __device__ __forceinline__ void write_node(ConvertBinary2BVH8Params const& p,
                                                    ChildList const& list, uint32_t node,
                                                    uint32_t index, uint32_t next_base,
                                                    uint32_t first, uint32_t* out_queue) {
    uint32_t const num_internal = p.num_leaves - 1;
    BVH8Node out;
    LeafPointers leaves;
    out.child_base = next_base + first;
    out.child_meta = 0;
    uint32_t j = 0;
VORTAN_UNROLL
    for (uint32_t k = 0; k < 8; ++k) {
        uint32_t const c = list.entry[k];
        leaves.leaf_index[k] = -1;
        if (k >= list.count) {
            out.setChildMeta(k, ChildType::Empty);
        } else if (c >= num_internal) {
            uint32_t const leaf = c - num_internal;
            out.setChildMeta(k, ChildType::Leaf);
            leaves.leaf_index[k] = static_cast<int32_t>(leaf);
            p.leaf_to_bvh8[leaf] = index;
        } else {
            out.setChildMeta(k, ChildType::Internal);
            out_queue[first + j] = c;
            p.bvh8_parents[next_base + first + j] = index;
            ++j;
        }
    }
    p.child_counts[index] = list.count;
    AABB const box = p.binary_aabbs[node];
    out.min = box.min;
    out.max = box.max;
    out.com = box.com;
    out.max_distance = box.radius;  // replaced by the exact bound later
    p.bvh8_nodes[index] = out;
    p.leaf_pointers[index] = leaves;
}

// The stored bound of node i: the nearest half to its exact running maximum.
__host__ __device__ __forceinline__ void quantize_bvh8_distance(BVH8Node* nodes,
                                                                float const* max_dists,
                                                                uint32_t i) {
    nodes[i].max_distance = __float2half_rn(max_dists[i]);
}

// The exact distance bound of every eight-wide node.
struct DistanceBoundsParams {
    BVH8Node* nodes;
    float const* geometry;
    uint32_t const* leaf_to_bvh8;
    uint32_t const* bvh8_parents;
    float* max_dists;  // num_nodes floats, zero on entry
    uint32_t num_primitives;
    uint32_t num_nodes;
};

}  // namespace vortan
