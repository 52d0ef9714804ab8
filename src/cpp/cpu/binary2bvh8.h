// Native eight-wide tree: the collapse of the finished binary tree into it, level by level
// with the cooperative kernel's breadth-first numbering, and the exact distance bounds of
// its nodes (the largest distance of any point of a node's primitives from its com,
// rounded to the nearest half).
#pragma once

#include "bvh8.h"

#include <cstdint>

namespace vortan::cpu {

// Same arrays and results as the kernel's wrapper (nodes, leaf pointers, parents, child
// counts, leaf holders, node count); queue0 and queue1 serve as the level queues.
// L = 1: no node, leaf_to_bvh8[0] = NO_BVH8_NODE, node count 0. L = 0: nothing.
void convert_binary_tree_to_bvh8(const ConvertBinary2BVH8Params& params);

// Same arrays and contract as the kernels' wrapper: max_dists, num_nodes zero-filled
// floats (scratch). Nothing for num_nodes = 0.
template <typename T>
void compute_max_distances(BVH8Node* nodes, const float* geometry, const uint32_t* leaf_to_bvh8,
                           const uint32_t* bvh8_parents, float* max_dists,
                           uint32_t num_primitives, uint32_t num_nodes);

}  // namespace vortan::cpu
