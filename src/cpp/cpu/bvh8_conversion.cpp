#include "cpu/bvh8_conversion.h"

#include "cpu/parallel.h"
#include "kernels/binary2bvh8.cuh"

#include <vector>

namespace vortan::cpu {

// A level's nodes sit in the in-queue in order; node idx of the level is numbered
// level_base + idx, and its internal children take the next level's queue positions
// after the children of every node before it in the level (an exclusive prefix sum over
// the level, in queue order), in slot order: the kernel's numbering, which its blocks
// reach through per-block totals and scans.
void convert_binary_tree_to_bvh8(const ConvertBinary2BVH8Params& params) {
    const uint32_t num_leaves = params.num_leaves;
    if (num_leaves == 0) {
        return;
    }
    if (num_leaves == 1) {
        params.leaf_to_bvh8[0] = NO_BVH8_NODE;
        *params.node_count = 0;
        *params.level_count = 0;
        return;
    }
    const uint32_t num_internal = num_leaves - 1;
    // A level is cheap (a few thousand nodes at a million primitives): smaller ones run on
    // the calling thread alone, sparing a meeting of all threads per level.
    constexpr std::size_t kGrain = 16384;
    std::vector<ChildList> lists;
    std::vector<uint32_t> first_child;

    uint32_t level_base = 0;
    uint32_t level_count = 1;  // level 0 is the binary root alone
    uint32_t levels = 0;
    bool odd_level = false;
    while (level_count != 0) {
        ++levels;
        const uint32_t* in_queue = odd_level ? params.queue1 : params.queue0;
        uint32_t* out_queue = odd_level ? params.queue0 : params.queue1;
        const uint32_t next_base = level_base + level_count;
        auto binary_node = [&](std::size_t idx) {
            return level_base == 0 ? 0u : in_queue[idx];
        };
        lists.resize(level_count);
        parallel_for(level_count, kGrain, [&](std::size_t begin, std::size_t end) {
            for (std::size_t idx = begin; idx < end; ++idx) {
                lists[idx] = build_child_list(binary_node(idx), num_internal,
                                              params.binary_nodes, params.binary_aabbs);
            }
        });
        first_child.resize(level_count);
        uint32_t next_count = 0;
        for (uint32_t idx = 0; idx < level_count; ++idx) {
            first_child[idx] = next_count;
            next_count += lists[idx].internal_count;
        }
        parallel_for(level_count, kGrain, [&](std::size_t begin, std::size_t end) {
            for (std::size_t idx = begin; idx < end; ++idx) {
                write_node(params, lists[idx], binary_node(idx),
                           level_base + static_cast<uint32_t>(idx), next_base, first_child[idx],
                           out_queue);
            }
        });
        level_base = next_base;
        level_count = next_count;
        odd_level = !odd_level;
    }
    params.bvh8_parents[0] = NO_BVH8_NODE;
    *params.node_count = level_base;
    *params.level_count = levels;
}

}  // namespace vortan::cpu
