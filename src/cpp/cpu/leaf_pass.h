// Native leaf pass and bottom-up merge of the binary tree: every leaf's box, centre,
// radius and expansion, then every internal node's box and weighted centre, bit for bit
// the values of the warp-per-leaf kernel.
#pragma once

#include "../aabb.h"
#include "../binary_node.h"
#include "../tailor_coefficients.h"

#include <cstdint>

namespace vortan::cpu {

// Same arrays and contract as the kernel's wrapper: data holds the N sorted primitives
// (structure of arrays, stride N); leaf_coefficients L records; binary_aabbs 2L - 1;
// node_weights (L - 1 floats) zero on entry. Nothing for N = 0.
template <typename T>
void populate_binary_tree_aabb_and_leaf_coefficients(
    const float* data, TailorCoefficientsF16* leaf_coefficients, uint32_t num_leaves,
    const BinaryNode* binary_nodes, AABB* binary_aabbs, const uint32_t* binary_parents,
    float* node_weights, uint32_t num_primitives);

}  // namespace vortan::cpu
