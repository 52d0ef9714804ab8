// The eight-wide tree: the cooperative collapse of the finished binary tree into it, and
// the exact distance bounds of its nodes.
#pragma once

#include "bvh8.h"
#include "geometry.h"
#include "platform.h"

#include <cstdint>

// Threads per block of the conversion (the kernel is compiled for exactly this many).
inline constexpr uint32_t BVH8_CONVERSION_BLOCK_SIZE = 256;
// Nodes whose running distance maxima each block caches in shared memory, and the block
// size of the distance kernel (one thread flushes one cached entry).
inline constexpr uint32_t BVH8_CACHED_DISTANCE_NODES = 128;

// One cooperative launch, level by level with grid-wide barriers between levels. Node
// numbering is breadth-first and fixed by the input alone: a node's children follow the
// children of every node before it in its level, in slot order, whatever order the
// blocks run in and however many there are.
__global__ void convert_binary_tree_to_bvh8_kernel(ConvertBinary2BVH8Params params);

// L >= 2: launches the conversion cooperatively on every resident block of `device_id`;
// throws std::runtime_error "Device does not support Cooperative Launch" (nothing
// enqueued) when the device cannot, and raises a refused launch as CudaRuntimeError.
// node_count reads 0 until the conversion has completed; level_count then holds the number
// of levels. L = 1: no node; leaf_to_bvh8[0], node_count and level_count are set to
// NO_BVH8_NODE, 0 and 0. L = 0: nothing.
void convert_binary_tree_to_bvh8(ConvertBinary2BVH8Params params, int device_id,
                                 cudaStream_t const& stream);

// Every primitive walks from the node holding its leaf up to the root, raising each
// node's running maximum of its distance from that node's com (one warp per leaf).
template <typename T>
__global__ void compute_exact_max_distances_kernel(BVH8Node* nodes, SoAView<T> view,
                                                   uint32_t const* leaf_to_bvh8,
                                                   uint32_t const* bvh8_parents,
                                                   float* max_dists, uint32_t num_primitives,
                                                   uint32_t num_nodes);
__global__ void quantize_bvh8_distances_kernel(BVH8Node* nodes, float const* max_dists,
                                               uint32_t num_nodes);

// max_distance of every node = the nearest half to the largest distance of any point of
// its primitives from its com. max_dists: num_nodes zero-filled floats (scratch).
// Nothing for num_nodes = 0; launch failures are raised as CudaRuntimeError.
template <typename T>
void compute_max_distances(BVH8Node* nodes, float const* geometry, uint32_t const* leaf_to_bvh8,
                           uint32_t const* bvh8_parents, float* max_dists,
                           uint32_t num_primitives, uint32_t num_nodes,
                           cudaStream_t const& stream);

extern template void compute_max_distances<Triangle>(BVH8Node*, float const*, uint32_t const*,
                                                     uint32_t const*, float*, uint32_t,
                                                     uint32_t, cudaStream_t const&);
extern template void compute_max_distances<PointNormal>(BVH8Node*, float const*,
                                                        uint32_t const*, uint32_t const*,
                                                        float*, uint32_t, uint32_t,
                                                        cudaStream_t const&);
