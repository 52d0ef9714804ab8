// Binary radix tree over the leaves. Node numbering shared by every per-node array of
// the tree: internal nodes 0 .. L-2 (node 0 is the root when L >= 2), then the leaves,
// leaf k being node L-1+k. With one leaf, node 0 is that leaf and the root.
#pragma once

#include "platform.h"

#include <cstdint>

// Parent entry of the root: no node.
inline constexpr uint32_t NO_BINARY_NODE = 0xFFFFFFFFu;

// One internal node; each child covers a contiguous run of leaves, the left one the
// lower run.
struct BinaryNode {
    uint32_t left;
    uint32_t right;

    __host__ __device__ __forceinline__ static bool is_leaf(uint32_t index, uint32_t num_leaves) {
        return index >= num_leaves - 1;
    }
};

static_assert(sizeof(BinaryNode) == 8);
