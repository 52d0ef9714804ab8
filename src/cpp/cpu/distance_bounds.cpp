#include "cpu/distance_bounds.h"

#include "cpu/parallel.h"
#include "kernels/binary2bvh8.cuh"
#include "../geometry.h"

#include <atomic>
#include <bit>
#include <cmath>

namespace vortan::cpu {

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
