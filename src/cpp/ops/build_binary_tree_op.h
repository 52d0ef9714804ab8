// Per-item bodies of the binary-tree kernels (gathers, topology, leaf pass and merge),
// shared by the kernels and the native CPU construction, so both compute every value
// with the very same operations in the very same order.
#pragma once

#include "aabb.h"
#include "binary_node.h"
#include "engine_units.h"
#include "geometry.h"
#include "platform.h"
#include "tailor_coefficients.h"
#include "ops/common.h"

#include <cstdint>

namespace vortan {

// ---------------------------------------------------------------------------------------
// Gathers into Morton order (structure of arrays, stride n)

// Sorted position i receives the caller's triangle sorted_indices[i] (9 floats), times
// the engine unit s.
__host__ __device__ __forceinline__ void gather_triangle_soa(uint64_t i, float const* triangles,
                                                             uint32_t const* sorted_indices,
                                                             float* out, uint32_t n,
                                                             float engine_scale) {
    float const* src = triangles + 9ull * load_read_only(sorted_indices + i);
    for (uint32_t k = 0; k < 9; ++k) {
        out[i + k * static_cast<uint64_t>(n)] =
            to_engine_length(load_read_only(src + k), engine_scale);
    }
}

// Sorted position i receives the caller's point (times s) and normal (an area: times
// s^2) sorted_indices[i].
__host__ __device__ __forceinline__ void gather_point_normal_soa(uint64_t i, float const* points,
                                                                 float const* normals,
                                                                 uint32_t const* sorted_indices,
                                                                 float* out, uint32_t n,
                                                                 float engine_scale) {
    uint64_t const j = load_read_only(sorted_indices + i);
    uint64_t const stride = n;
    for (uint32_t k = 0; k < 3; ++k) {
        out[i + k * stride] = to_engine_length(load_read_only(points + 3 * j + k), engine_scale);
        out[i + (k + 3) * stride] =
            to_engine_area(load_read_only(normals + 3 * j + k), engine_scale);
    }
}

// ---------------------------------------------------------------------------------------
// Binary radix tree over the leaves

// Common-prefix length of the codes of leaves i and j, the 32-bit leaf index appended
// below equal codes as a tie-breaker, so duplicate codes still give a proper tree; -1
// when j is outside [0, n).
__host__ __device__ __forceinline__ int delta_with_tiebreaker(int i, int j, uint64_t const* codes,
                                                              int n) {
    if (j < 0 || j >= n) {
        return -1;
    }
    uint64_t const ci = load_read_only(codes + i);
    uint64_t const cj = load_read_only(codes + j);
    if (ci == cj) {
        return 64 + leading_zeros32(static_cast<uint32_t>(i ^ j));
    }
    return leading_zeros64(ci ^ cj);
}

// Internal node `index` (< num_leaves - 1): its leaf range, split and the two child links,
// and the parent entries of both children.
__host__ __device__ __forceinline__ void build_binary_node(uint32_t index,
                                                           uint64_t const* leaf_codes,
                                                           BinaryNode* nodes,
                                                           uint32_t* binary_parents,
                                                           uint32_t num_leaves) {
    // Fewer than 2^27 leaves (N < 2^32): every position below stays within int.
    int const i = static_cast<int>(index);
    int const n = static_cast<int>(num_leaves);
    auto delta = [&](int j) { return delta_with_tiebreaker(i, j, leaf_codes, n); };

    // The range grows towards the neighbour sharing the longer prefix.
    int const d = delta(i + 1) < delta(i - 1) ? -1 : 1;
    int const delta_min = delta(i - d);
    int length_bound = 2;
    while (delta(i + length_bound * d) > delta_min) {
        length_bound *= 2;
    }
    int length = 0;
    for (int t = length_bound / 2; t >= 1; t /= 2) {
        if (delta(i + (length + t) * d) > delta_min) {
            length += t;
        }
    }
    int const j = i + length * d;

    // Split: the last position, counted from i, still sharing more than the range's prefix.
    int const delta_node = delta(j);
    int split = 0;
    for (int t = 1 << (31 - leading_zeros32(static_cast<uint32_t>(length))); t >= 1; t /= 2) {
        if (split + t < length && delta(i + (split + t) * d) > delta_node) {
            split += t;
        }
    }
    int const gamma = i + split * d + (d < 0 ? d : 0);
    int const first = i < j ? i : j;
    int const last = i < j ? j : i;

    uint32_t const left = first == gamma ? static_cast<uint32_t>(gamma) + num_leaves - 1
                                         : static_cast<uint32_t>(gamma);
    uint32_t const right = last == gamma + 1 ? static_cast<uint32_t>(gamma) + num_leaves
                                             : static_cast<uint32_t>(gamma + 1);
    nodes[index] = BinaryNode{left, right};
    // Each node has one parent: no two items write the same entry, and none writes the
    // root's.
    binary_parents[left] = index;
    binary_parents[right] = index;
}

// ---------------------------------------------------------------------------------------
// Leaf pass: one leaf's 32 lanes (primitive 32k + lane), folded in lane order

// First fold: lower and upper box corners (widened from half), the weighted point and the
// weight.
inline constexpr int LEAF_BOX_ROWS = 10;
// Second fold: the radius, then the 30 expansion terms in stored order.
inline constexpr int LEAF_TERM_ROWS = 31;

// Weight a leaf publishes when its primitives weigh nothing (zero-area triangles): every
// published weight is positive, so 0 in an accumulator always means "nobody yet".
inline constexpr float LEAF_ZERO_WEIGHT = 1e-10f;

// One lane's first-fold values. An absent lane adds the empty box and nothing to the sums;
// its primitive (the far sentinel) is never used.
template <typename T>
__host__ __device__ __forceinline__ void leaf_box_terms(T const& primitive, bool valid,
                                                        float (&terms)[LEAF_BOX_ROWS]) {
    AABB box = AABB::empty();
    Vec3 weighted{0.0f, 0.0f, 0.0f};
    float weight = 0.0f;
    if (valid) {
        box = primitive.get_aabb();
        weight = primitive.get_weight();
        weighted = primitive.centroid() * weight;
    }
    terms[0] = widen_half(box.min.x);
    terms[1] = widen_half(box.min.y);
    terms[2] = widen_half(box.min.z);
    terms[3] = widen_half(box.max.x);
    terms[4] = widen_half(box.max.y);
    terms[5] = widen_half(box.max.z);
    terms[6] = weighted.x;
    terms[7] = weighted.y;
    terms[8] = weighted.z;
    terms[9] = weight;
}

// Row k of the first fold over lanes 0..31 in order: a minimum for the lower corner, a
// maximum for the upper one, a sum otherwise (minNum / maxNum: the empty box of an absent
// lane gives way).
__host__ __device__ __forceinline__ float fold_box_row(float const* row, int k) {
    float value = row[0];
    for (int i = 1; i < 32; ++i) {
        value = k < 3 ? fminf(value, row[i]) : (k < 6 ? fmaxf(value, row[i]) : value + row[i]);
    }
    return value;
}

// The leaf's weighted centre from the folded first rows; the origin for a weightless leaf.
__host__ __device__ __forceinline__ Vec3 leaf_centre(float const* totals) {
    float const total_weight = totals[9];
    return total_weight > 0.0f ? Vec3{totals[6], totals[7], totals[8]} / total_weight
                               : Vec3{0.0f, 0.0f, 0.0f};
}

// One lane's second-fold values about the leaf centre: its distance, then its expansion
// terms in stored order (exact zeros for an absent lane).
template <typename T>
__host__ __device__ __forceinline__ void leaf_lane_terms(T const& primitive, Vec3 const& centre,
                                                         bool valid,
                                                         float (&values)[LEAF_TERM_ROWS]) {
    TailorCoefficients terms;
    primitive.get_tailor_terms(centre, valid, terms.zero_order, terms.first_order,
                               terms.second_order);
    values[0] = valid ? primitive.max_distance_to(centre) : 0.0f;
    values[1] = terms.zero_order.x;
    values[2] = terms.zero_order.y;
    values[3] = terms.zero_order.z;
    for (int k = 0; k < 9; ++k) {
        values[4 + k] = terms.first_order.m[k / 3][k % 3];
    }
    for (int k = 0; k < 18; ++k) {
        values[13 + k] = terms.second_order.data[k];
    }
}

// The leaf radius: the largest lane distance (row 0 of the second fold), lanes in order.
__host__ __device__ __forceinline__ float fold_radius_row(float const* row) {
    float radius = 0.0f;
    for (int i = 0; i < 32; ++i) {
        radius = fmaxf(radius, row[i]);
    }
    return radius;
}

// An expansion row of the second fold: the sum of the 32 lane values, lanes in order.
__host__ __device__ __forceinline__ float sum_term_row(float const* row) {
    float value = 0.0f;
    for (int i = 0; i < 32; ++i) {
        value += row[i];
    }
    return value;
}

// Stores value `index` (0..29, stored order) of a leaf expansion, rounded once.
__host__ __device__ __forceinline__ void store_expansion_entry(TailorCoefficientsF16& record,
                                                               int index, float value) {
    if (index < 3) {
        __half const h = __float2half_rn(value);
        if (index == 0) {
            record.zero_order.x = h;
        } else if (index == 1) {
            record.zero_order.y = h;
        } else {
            record.zero_order.z = h;
        }
        return;
    }
    if (index < 12) {
        record.first_order.m[(index - 3) / 3][(index - 3) % 3] = __float2half_rn(value);
        return;
    }
    record.second_order.data[index - 12] = __float2bfloat16_rn(value);
}

// The leaf's box record. Corners are half values widened exactly, so rounding them again
// is exact.
__host__ __device__ __forceinline__ AABB leaf_record(float const* totals, Vec3 const& centre,
                                                     float radius) {
    return AABB{Vec3_f16::from_float({totals[0], totals[1], totals[2]}),
                Vec3_f16::from_float({totals[3], totals[4], totals[5]}), centre,
                __float2half_rn(radius)};
}

// The weight a leaf publishes for the merge: its total, or LEAF_ZERO_WEIGHT for none.
__host__ __device__ __forceinline__ float published_leaf_weight(float total_weight) {
    return total_weight == 0.0f ? LEAF_ZERO_WEIGHT : total_weight;
}

// Merges both children's boxes and centres into internal node `parent`, completed by the
// second child to arrive: `previous` is that child, `mine` its published weight, `other`
// its sibling's. The left child is always the left operand, whichever arrived last. The
// radius of an internal node stays untouched: the eight-wide tree gets exact distance
// bounds of its own.
__host__ __device__ __forceinline__ void merge_binary_node(BinaryNode const* binary_nodes,
                                                           AABB* binary_aabbs, uint32_t parent,
                                                           uint32_t previous, float mine,
                                                           float other) {
    BinaryNode const node = binary_nodes[parent];
    bool const from_left = node.left == previous;
    AABB const merged =
        AABB::merge_weighted(binary_aabbs[node.left], binary_aabbs[node.right],
                             from_left ? mine : other, from_left ? other : mine);
    AABB& record = binary_aabbs[parent];
    record.min = merged.min;
    record.max = merged.max;
    record.com = merged.com;
}

// The caller's primitives into Morton order as structure of arrays, in engine units.
struct GatherParams {
    float const* primitives;  // triangles: n x 9 floats; points: n x 3 floats
    float const* normals;     // points: n x 3 floats; triangles: unused
    uint32_t const* sorted_indices;
    float* out;  // kComponents x n floats
    uint32_t n;
    float engine_scale;
};

// Leaf boxes and expansions, then internal boxes and centres of the binary tree.
struct LeafPassParams {
    float const* geometry;  // the N sorted primitives, structure of arrays
    TailorCoefficientsF16* leaf_coefficients;  // L records
    uint32_t num_leaves;
    BinaryNode const* binary_nodes;  // L - 1 records
    AABB* binary_aabbs;              // 2L - 1 records
    uint32_t const* binary_parents;  // 2L - 1 entries
    float* node_weights;             // L - 1 floats, zero on entry
    uint32_t num_primitives;
};

}  // namespace vortan
