// Native binary radix tree over the leaves: the leaf codes and one node per internal
// binary node, through the topology kernel's own per-node function.
#pragma once

#include "../binary_node.h"

#include <cstdint>

namespace vortan::cpu {

// leaf_codes[k] = sorted_codes[32 k], the code of leaf k's first primitive.
void leaf_codes(const uint64_t* sorted_codes, uint32_t num_leaves, uint64_t* leaf_codes);

// nodes: L - 1 records; binary_parents: 2L - 1 entries, the root's NO_BINARY_NODE.
// Nothing for L = 0.
void build_binary_topology(const uint64_t* leaf_codes, BinaryNode* nodes,
                           uint32_t* binary_parents, uint32_t num_leaves);

}  // namespace vortan::cpu
