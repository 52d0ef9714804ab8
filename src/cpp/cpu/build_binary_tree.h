// Native binary half of the hierarchy: the primitives gathered into Morton order as
// structure of arrays, the leaf codes and binary radix tree, and the leaf pass and
// bottom-up merge (every leaf's box, centre, radius and expansion, every internal node's
// box and weighted centre, bit for bit the values of the warp-per-leaf kernel), through
// the kernels' own per-item functions where they have them.
#pragma once

#include "aabb.h"
#include "binary_node.h"
#include "tailor_coefficients.h"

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

// leaf_codes[k] = sorted_codes[32 k], the code of leaf k's first primitive.
void leaf_codes(const uint64_t* sorted_codes, uint32_t num_leaves, uint64_t* leaf_codes);

// nodes: L - 1 records; binary_parents: 2L - 1 entries, the root's NO_BINARY_NODE.
// Nothing for L = 0.
void build_binary_topology(const uint64_t* leaf_codes, BinaryNode* nodes,
                           uint32_t* binary_parents, uint32_t num_leaves);

// Position i of out receives the caller's primitive sorted_indices[i] in the engine units
// of engine_scale (out: 9 x n floats for triangles, 6 x n for points and normals).
void gather_triangles_soa(const float* triangles, const uint32_t* sorted_indices, float* out,
                          uint32_t n, float engine_scale);
void gather_point_normals_soa(const float* points, const float* normals,
                              const uint32_t* sorted_indices, float* out, uint32_t n,
                              float engine_scale);

}  // namespace vortan::cpu
