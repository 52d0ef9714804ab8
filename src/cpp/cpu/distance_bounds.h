// Native exact distance bounds of the eight-wide nodes: the largest distance of any point
// of a node's primitives from its com, rounded to the nearest half.
#pragma once

#include "../bvh8.h"

#include <cstdint>

namespace vortan::cpu {

// Same arrays and contract as the kernels' wrapper: max_dists, num_nodes zero-filled
// floats (scratch). Nothing for num_nodes = 0.
template <typename T>
void compute_max_distances(BVH8Node* nodes, const float* geometry, const uint32_t* leaf_to_bvh8,
                           const uint32_t* bvh8_parents, float* max_dists,
                           uint32_t num_primitives, uint32_t num_nodes);

}  // namespace vortan::cpu
