// The binary half of the hierarchy. Staging of the engine's geometry buffer: the
// caller's primitives, permuted into Morton order, brought into engine units
// (engine_units.h) and laid out as structure of arrays (component k of sorted primitive
// i at out[i + k * n]), so a warp reads each component of a leaf with one coalesced
// access. Then the binary radix tree over the leaves, and
// the leaf pass that gives every leaf its box, centre, radius and expansion and every
// internal node its box and weighted centre.
#pragma once

#include "aabb.h"
#include "engine_units.h"
#include "binary_node.h"
#include "geometry.h"
#include "platform.h"
#include "tailor_coefficients.h"

#include <cstdint>

// triangles: n x 9 floats (v0 v1 v2 per triangle); out: 9 x n floats, vertices times s.
__global__ void gather_triangles_aos_to_soa_kernel(float const* triangles,
                                                   uint32_t const* sorted_indices, float* out,
                                                   uint32_t n, float engine_scale);
// points, normals: n x 3 floats each; out: 6 x n floats (position times s, then normal
// times s^2).
__global__ void gather_point_normals_soa_kernel(float const* points, float const* normals,
                                                uint32_t const* sorted_indices, float* out,
                                                uint32_t n, float engine_scale);

// Position i of out receives the caller's primitive sorted_indices[i], in the engine
// units of engine_scale (s). Both do nothing for n = 0; a launch failure is printed, then
// raised (the geometry would be garbage).
void gather_triangles_soa(float const* triangles, uint32_t const* sorted_indices, float* out,
                          uint32_t n, float engine_scale, cudaStream_t const& stream);
void gather_point_normals_soa(float const* points, float const* normals,
                              uint32_t const* sorted_indices, float* out, uint32_t n,
                              float engine_scale, cudaStream_t const& stream);

// One thread per internal node: its leaf range, split and the two child links.
__global__ void build_binary_topology_kernel(uint64_t const* leaf_codes, BinaryNode* nodes,
                                             uint32_t* binary_parents, uint32_t num_leaves);

// Binary radix tree over num_leaves ascending leaf codes: nodes (L - 1 records) and
// binary_parents (2L - 1 entries, the root's NO_BINARY_NODE). Enqueued on the stream;
// nothing for L = 0. A failed launch or fill is reported and raised.
void build_binary_topology(uint64_t const* leaf_codes, BinaryNode* nodes, uint32_t* binary_parents,
                           uint32_t num_leaves, cudaStream_t const& stream);

// One warp per leaf: the leaf's box, centre, radius and expansion (in the units of the
// primitives, the engine's); then lane 0 climbs the tree and the second child to arrive at
// a node merges both children's boxes and centres into it. node_weights (L - 1 floats)
// must be zero on entry.
template <typename T>
__global__ void populate_binary_tree_aabb_and_leaf_coefficients_kernel(
    SoAView<T> view, TailorCoefficientsF16* leaf_coefficients, uint32_t num_leaves,
    BinaryNode const* binary_nodes, AABB* binary_aabbs, uint32_t const* binary_parents,
    float* node_weights, uint32_t num_primitives);

// data: the N sorted primitives (structure of arrays, stride N); leaf_coefficients: L
// records; binary_aabbs: 2L - 1 records. Nothing for N = 0. A failed launch is reported
// and raised.
template <typename T>
void populate_binary_tree_aabb_and_leaf_coefficients(
    float const* data, TailorCoefficientsF16* leaf_coefficients, uint32_t num_leaves,
    BinaryNode const* binary_nodes, AABB* binary_aabbs, uint32_t const* binary_parents,
    float* node_weights, uint32_t num_primitives, cudaStream_t const& stream);
