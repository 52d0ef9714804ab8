#include "cpu/binary_topology.h"

#include "cpu/parallel.h"
#include "kernels/build_binary_tree.cuh"
#include "vortan_cuda.h"

namespace vortan::cpu {

void leaf_codes(const uint64_t* sorted_codes, uint32_t num_leaves, uint64_t* leaf_codes) {
    parallel_for(num_leaves, 65536, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            leaf_codes[k] = sorted_codes[k * LEAF_SIZE];
        }
    });
}

void build_binary_topology(const uint64_t* leaf_codes, BinaryNode* nodes,
                           uint32_t* binary_parents, uint32_t num_leaves) {
    if (num_leaves == 0) {
        return;
    }
    // Cheap per node: only very large trees are worth a meeting of all threads.
    parallel_for(num_leaves - 1, 65536, [&](std::size_t begin, std::size_t end) {
        for (std::size_t index = begin; index < end; ++index) {
            build_binary_node(static_cast<uint32_t>(index), leaf_codes, nodes, binary_parents,
                              num_leaves);
        }
    });
    // The root's parent; with one leaf, node 0 is that leaf and the root.
    binary_parents[0] = NO_BINARY_NODE;
}

}  // namespace vortan::cpu
