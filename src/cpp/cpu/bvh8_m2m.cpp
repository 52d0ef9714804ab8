#include "cpu/bvh8_m2m.h"

#include "cpu/parallel.h"
#include "ops/bvh8_m2m_op.h"

#include <atomic>

namespace vortan::cpu {

// One climb per leaf, as in the kernel: the thread bringing a node's last missing child
// computes it (children summed in slot order, so arrival order changes nothing) and goes
// on to the parent. The acquire-release increments order every child's results before
// the node's computation.
void compute_internal_tailor_coefficients_m2m(
    const BVH8Node* bvh8_nodes, const uint32_t* bvh8_parents, const AABB* leaf_aabbs,
    const TailorCoefficientsF16* leaf_coefficients, const uint32_t* leaf_to_bvh8,
    const LeafPointers* leaf_pointers, TailorCoefficientsF16* node_coefficients,
    TailorCoefficients* node_coefficients_f32, const uint32_t* child_counts,
    uint32_t num_leaves, uint32_t* arrival_counters) {
    const auto load_internal = [](const TailorCoefficients* record) { return *record; };
    parallel_for(num_leaves, 512, [&](std::size_t begin, std::size_t end) {
        for (std::size_t leaf = begin; leaf < end; ++leaf) {
            uint32_t node = leaf_to_bvh8[leaf];
            while (node != NO_BVH8_NODE) {
                const uint32_t arrived = std::atomic_ref<uint32_t>(arrival_counters[node])
                                             .fetch_add(1u, std::memory_order_acq_rel);
                if (arrived + 1u < child_counts[node]) {
                    break;
                }
                compute_node_expansion(node, bvh8_nodes, leaf_aabbs, leaf_coefficients,
                                       leaf_pointers, node_coefficients, node_coefficients_f32,
                                       load_internal);
                node = bvh8_parents[node];
            }
        }
    });
}

}  // namespace vortan::cpu
