// Records of the eight-wide tree that queries and the upward expansion pass walk: each
// node has up to eight child slots, each empty, an internal node or a leaf (a group of
// up to 32 Morton-ordered primitives).
#pragma once

#include "aabb.h"
#include "platform.h"
#include "vec3.h"

#include <cstddef>
#include <cstdint>

struct BinaryNode;

// Index standing for "no eight-wide node": the root's parent, and the holder of a tree's
// only leaf (a single leaf makes no eight-wide node).
inline constexpr uint32_t NO_BVH8_NODE = 0xFFFFFFFFu;

// 2-bit code of one child slot; 3 is never written.
enum class ChildType : uint32_t {
    Empty = 0,
    Internal = 1,
    Leaf = 2,
};

struct BVH8Node {
    // First internal child. The internal children are consecutive in slot order, so the
    // one in slot k is child_base + (number of Internal slots before k).
    uint32_t child_base;
    Vec3_f16 min;
    Vec3_f16 max;
    Vec3 com;              // weighted centre: the centre of the node's expansion
    __half max_distance;   // largest distance from com to any point of the primitives below
    uint16_t child_meta;   // slot k's ChildType in bits 2k and 2k+1

    __host__ __device__ __forceinline__ void setChildMeta(uint32_t slot, ChildType type) {
        uint32_t const shift = 2u * slot;
        child_meta = static_cast<uint16_t>((child_meta & ~(3u << shift)) |
                                           (static_cast<uint32_t>(type) << shift));
    }
    __host__ __device__ __forceinline__ ChildType getChildMeta(uint32_t slot) const {
        return static_cast<ChildType>((static_cast<uint32_t>(child_meta) >> (2u * slot)) & 3u);
    }
    // The node's box, with max_distance as the radius.
    __host__ __device__ __forceinline__ AABB getAABB() const {
        return {min, max, com, max_distance};
    }
};

// Parallel to the node array: the leaf number held in each slot, -1 where the slot holds
// no leaf.
struct LeafPointers {
    int32_t leaf_index[8];
};

// Everything the cooperative conversion of the binary tree into the eight-wide tree reads
// and writes (passed by value to the kernel). The level sizes need no counter: each level
// is sized by a prefix sum over its blocks' totals, kept in the free tail of the queue
// the level writes.
struct ConvertBinary2BVH8Params {
    uint32_t* queue0;            // binary nodes of the even levels, L - 1 entries
    uint32_t* queue1;            // binary nodes of the odd levels, L - 1 entries
    uint32_t* bvh8_parents;      // out: parent of each node, NO_BVH8_NODE for the root
    uint32_t num_leaves;
    AABB const* binary_aabbs;          // 2L - 1 binary node boxes
    BinaryNode const* binary_nodes;    // L - 1 internal binary nodes
    uint32_t* child_counts;      // out: occupied slots per node
    uint32_t* leaf_to_bvh8;      // out: the node holding each leaf in a slot (L entries)
    BVH8Node* bvh8_nodes;        // out: capacity L - 1
    LeafPointers* leaf_pointers; // out: parallel to bvh8_nodes
    uint32_t* node_count;        // out: number of nodes
    uint32_t* level_count;       // out: number of levels (the root's alone is one)
};

static_assert(sizeof(BVH8Node) == 32, "a node fills one 32-byte sector");
// The dump and the traversal read the record as laid out here (the far-field sphere in the
// second 16 bytes).
static_assert(offsetof(BVH8Node, child_base) == 0 && offsetof(BVH8Node, min) == 4 &&
              offsetof(BVH8Node, max) == 10 && offsetof(BVH8Node, com) == 16 &&
              offsetof(BVH8Node, max_distance) == 28 && offsetof(BVH8Node, child_meta) == 30);
static_assert(sizeof(LeafPointers) == 32);
