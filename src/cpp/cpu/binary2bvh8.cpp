#include "cpu/binary2bvh8.h"

#include "cpu/parallel.h"
#include "geometry.h"
#include "ops/binary2bvh8_op.h"

#include <atomic>
#include <bit>
#include <cmath>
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

namespace {

// Lane 0's value after the kernel's shuffle-down reduction over a warp: in each round,
// every lane below 32 - offset takes the maximum with the lane `offset` above it (lanes
// read before any writes, as a shuffle does; ascending order keeps that).
float warp_max_down(float (&lanes)[32]) {
    for (uint32_t offset = 1; offset < 32; offset <<= 1) {
        for (uint32_t lane = 0; lane + offset < 32; ++lane) {
            lanes[lane] = fmaxf(lanes[lane], lanes[lane + offset]);
        }
    }
    return lanes[0];
}

// The kernel's atomic maximum of the bit patterns read as signed integers (which orders
// non-negative floats), starting from the zero fill.
void raise_bound(float& slot, float value) {
    std::atomic_ref<float> bound(slot);
    float current = bound.load(std::memory_order_relaxed);
    while (std::bit_cast<int32_t>(value) > std::bit_cast<int32_t>(current) &&
           !bound.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
    }
}

}  // namespace

template <typename T>
void compute_max_distances(BVH8Node* nodes, const float* geometry, const uint32_t* leaf_to_bvh8,
                           const uint32_t* bvh8_parents, float* max_dists,
                           uint32_t num_primitives, uint32_t num_nodes) {
    if (num_nodes == 0) {
        return;
    }
    const SoAView<T> view{geometry, num_primitives};
    const uint32_t num_leaves = (num_primitives + 31) / 32;
    parallel_for(num_leaves, 128, [&](std::size_t begin, std::size_t end) {
        for (std::size_t leaf = begin; leaf < end; ++leaf) {
            T primitives[32];
            bool valid[32];
            for (uint32_t lane = 0; lane < 32; ++lane) {
                const uint32_t i = static_cast<uint32_t>(leaf * 32 + lane);
                valid[lane] = i < num_primitives;
                primitives[lane] = T::load(view, i, num_primitives);
            }
            // Lanes past the end carry no node and contribute 0.
            for (uint32_t node = leaf_to_bvh8[leaf]; node != NO_BVH8_NODE;
                 node = bvh8_parents[node]) {
                const Vec3 com = nodes[node].com;
                float lanes[32];
                for (uint32_t lane = 0; lane < 32; ++lane) {
                    lanes[lane] = valid[lane] ? primitives[lane].max_distance_to(com) : 0.0f;
                }
                raise_bound(max_dists[node], warp_max_down(lanes));
            }
        }
    });
    parallel_for(num_nodes, 65536, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            quantize_bvh8_distance(nodes, max_dists, static_cast<uint32_t>(i));
        }
    });
}

template void compute_max_distances<Triangle>(BVH8Node*, const float*, const uint32_t*,
                                              const uint32_t*, float*, uint32_t, uint32_t);
template void compute_max_distances<PointNormal>(BVH8Node*, const float*, const uint32_t*,
                                                 const uint32_t*, float*, uint32_t, uint32_t);

}  // namespace vortan::cpu
