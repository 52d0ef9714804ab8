// Native upward translation: every eight-wide node's expansion about its com, the sum of
// its children's expansions translated there, with the kernel's own per-node function.
#pragma once

#include "aabb.h"
#include "bvh8.h"
#include "tailor_coefficients.h"

#include <cstdint>

namespace vortan::cpu {

// Same arrays and contract as the kernel's wrapper: arrival_counters, one per node, all
// 0; node_coefficients_f32 scratch, one per node. Nothing for num_leaves = 0.
void compute_internal_tailor_coefficients_m2m(
    const BVH8Node* bvh8_nodes, const uint32_t* bvh8_parents, const AABB* leaf_aabbs,
    const TailorCoefficientsF16* leaf_coefficients, const uint32_t* leaf_to_bvh8,
    const LeafPointers* leaf_pointers, TailorCoefficientsF16* node_coefficients,
    TailorCoefficients* node_coefficients_f32, const uint32_t* child_counts,
    uint32_t num_leaves, uint32_t* arrival_counters);

}  // namespace vortan::cpu
