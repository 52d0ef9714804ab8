// Native collapse of the finished binary tree into the eight-wide tree, level by level
// with the cooperative kernel's breadth-first numbering.
#pragma once

#include "../bvh8.h"

namespace vortan::cpu {

// Same arrays and results as the kernel's wrapper (nodes, leaf pointers, parents, child
// counts, leaf holders, node count); queue0 and queue1 serve as the level queues.
// L = 1: no node, leaf_to_bvh8[0] = NO_BVH8_NODE, node count 0. L = 0: nothing.
void convert_binary_tree_to_bvh8(const ConvertBinary2BVH8Params& params);

}  // namespace vortan::cpu
