// Upward translation: every eight-wide node gets the expansion of all primitives below
// it, about its own com, as the sum of its children's expansions translated there.
#pragma once

#include "aabb.h"
#include "bvh8.h"
#include "platform.h"
#include "tailor_coefficients.h"

#include <cstdint>

inline constexpr uint32_t M2M_BLOCK_SIZE = 256;

// One thread per leaf climbs from the node holding its leaf; at each node an arrival
// counter lets only the thread bringing the last missing child go on, which sums the
// children in slot order (so the result does not depend on arrival order).
// leaf_aabbs: the leaves' box records (entry k is leaf k); arrival_counters: one per
// node, all 0; node_coefficients_f32: scratch, one per node. Centres and expansions are
// all in engine units.
__global__ void compute_internal_tailor_coefficients_m2m_kernel(
    BVH8Node const* bvh8_nodes, uint32_t const* bvh8_parents, AABB const* leaf_aabbs,
    TailorCoefficientsF16 const* leaf_coefficients, uint32_t const* leaf_to_bvh8,
    LeafPointers const* leaf_pointers, TailorCoefficientsF16* node_coefficients,
    TailorCoefficients* node_coefficients_f32, uint32_t const* child_counts,
    uint32_t num_leaves, uint32_t* arrival_counters);

// Enqueues the pass over num_leaves threads; nothing for num_leaves = 0. A refused launch
// is raised as CudaRuntimeError.
void compute_internal_tailor_coefficients_m2m(
    BVH8Node const* bvh8_nodes, uint32_t const* bvh8_parents, AABB const* leaf_aabbs,
    TailorCoefficientsF16 const* leaf_coefficients, uint32_t const* leaf_to_bvh8,
    LeafPointers const* leaf_pointers, TailorCoefficientsF16* node_coefficients,
    TailorCoefficients* node_coefficients_f32, uint32_t const* child_counts,
    uint32_t num_leaves, uint32_t* arrival_counters, cudaStream_t const& stream);
