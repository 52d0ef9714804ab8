// Per-item body of the upward translation, shared by the kernel and the native CPU
// construction: one eight-wide node's expansion, the sum of its children's expansions
// translated to its centre, in slot order.
#pragma once

#include "aabb.h"
#include "bvh8.h"
#include "platform.h"
#include "tailor_coefficients.h"

#include <cstdint>

namespace vortan {

// (a, b) of the coordinate pair p of the compressed second order: xx xy xz yy yz zz.
__host__ __device__ __forceinline__ uint32_t pair_first(uint32_t p) {
    return p < 3 ? 0u : (p < 5 ? 1u : 2u);
}
__host__ __device__ __forceinline__ uint32_t pair_second(uint32_t p) {
    return p < 3 ? p : (p < 5 ? p - 2 : 2u);
}

// Adds the child's expansion (z, b, s), moved by t = child centre - node centre:
// zero order z; first order b(i, j) + t_i z_j; second order
// s(a, b, j) + (t_a b(b, j) + t_b b(a, j)) / 2 + t_a t_b z_j / 2.
__host__ __device__ __forceinline__ void add_translated(TailorCoefficients& sum,
                                                        TailorCoefficients const& child,
                                                        Vec3 const& t) {
    float const z[3] = {child.zero_order.x, child.zero_order.y, child.zero_order.z};
    float const tv[3] = {t.x, t.y, t.z};
    sum.zero_order += child.zero_order;
VORTAN_UNROLL
    for (uint32_t i = 0; i < 3; ++i) {
VORTAN_UNROLL
        for (uint32_t j = 0; j < 3; ++j) {
            sum.first_order.m[i][j] += fmaf(z[j], tv[i], child.first_order.m[i][j]);
        }
    }
VORTAN_UNROLL
    for (uint32_t p = 0; p < 6; ++p) {
        uint32_t const a = pair_first(p);
        uint32_t const b = pair_second(p);
VORTAN_UNROLL
        for (uint32_t j = 0; j < 3; ++j) {
            float const s = child.second_order.data[3 * p + j];
            float moved;
            if (a == b) {
                moved = fmaf(z[j], tv[a] * (tv[a] * 0.5f),
                             fmaf(child.first_order.m[a][j], tv[a], s));
            } else {
                moved = fmaf(z[j], (tv[a] * 0.5f) * tv[b],
                             fmaf(fmaf(child.first_order.m[b][j], tv[a],
                                       child.first_order.m[a][j] * tv[b]),
                                  0.5f, s));
            }
            sum.second_order.data[3 * p + j] += moved;
        }
    }
}

// Computes node `node` from its finished children, in slot order, and stores both forms:
// the rounded expansion (node_coefficients) and the float sum its parent will read
// (node_coefficients_f32). load_internal(record) reads an internal child's float result.
template <typename LoadInternal>
__host__ __device__ __forceinline__ void compute_node_expansion(
    uint32_t node, BVH8Node const* bvh8_nodes, AABB const* leaf_aabbs,
    TailorCoefficientsF16 const* leaf_coefficients, LeafPointers const* leaf_pointers,
    TailorCoefficientsF16* node_coefficients, TailorCoefficients* node_coefficients_f32,
    LoadInternal const& load_internal) {
    uint32_t const child_base = bvh8_nodes[node].child_base;
    uint32_t const child_meta = bvh8_nodes[node].child_meta;
    Vec3 const centre = bvh8_nodes[node].com;
    TailorCoefficients sum{};
    uint32_t internal_seen = 0;
VORTAN_NO_UNROLL
    for (uint32_t slot = 0; slot < 8; ++slot) {
        uint32_t const kind = (child_meta >> (2 * slot)) & 3u;
        if (kind == static_cast<uint32_t>(ChildType::Empty)) {
            continue;
        }
        Vec3 child_centre;
        TailorCoefficients child;
        if (kind == static_cast<uint32_t>(ChildType::Leaf)) {
            int32_t const leaf = leaf_pointers[node].leaf_index[slot];
            child_centre = leaf_aabbs[leaf].com;
            child = TailorCoefficients::from_f16(leaf_coefficients[leaf]);
        } else {
            uint32_t const internal = child_base + internal_seen++;
            child_centre = bvh8_nodes[internal].com;
            child = load_internal(node_coefficients_f32 + internal);
        }
        add_translated(sum, child, child_centre - centre);
    }

    TailorCoefficientsF16 stored;
    stored.zero_order = sum.zero_order;
    stored.first_order = sum.first_order;
    stored.second_order = sum.second_order;
    node_coefficients[node] = stored;
    node_coefficients_f32[node] = sum;
}

// Every eight-wide node's expansion about its com, from its children's.
struct UpwardTranslationParams {
    BVH8Node const* bvh8_nodes;
    uint32_t const* bvh8_parents;
    AABB const* leaf_aabbs;  // leaf k's box record at k
    TailorCoefficientsF16 const* leaf_coefficients;
    uint32_t const* leaf_to_bvh8;
    LeafPointers const* leaf_pointers;
    TailorCoefficientsF16* node_coefficients;
    TailorCoefficients* node_coefficients_f32;  // scratch, one per node
    uint32_t const* child_counts;
    uint32_t num_leaves;
    uint32_t* arrival_counters;  // one per node, zero on entry
};

}  // namespace vortan
