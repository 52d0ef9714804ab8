#include "kernels/bvh8_m2m.h"
#include "ops/bvh8_m2m_op.h"

#include "cuda_check.h"

using vortan::compute_node_expansion;

namespace {

// An internal child's float result, written by another thread of this launch: read past
// the per-multiprocessor cache, which may hold a line fetched before it was written.
struct LoadPublished {
    __device__ __forceinline__ TailorCoefficients operator()(
        TailorCoefficients const* record) const {
        TailorCoefficients out;
        float const* src = reinterpret_cast<float const*>(record);
        float* dst = reinterpret_cast<float*>(&out);
VORTAN_UNROLL
        for (uint32_t k = 0; k < sizeof(TailorCoefficients) / sizeof(float); ++k) {
            dst[k] = __ldcg(src + k);
        }
        return out;
    }
};

}  // namespace

__global__ void __launch_bounds__(M2M_BLOCK_SIZE) compute_internal_tailor_coefficients_m2m_kernel(
    BVH8Node const* bvh8_nodes, uint32_t const* bvh8_parents, AABB const* leaf_aabbs,
    TailorCoefficientsF16 const* leaf_coefficients, uint32_t const* leaf_to_bvh8,
    LeafPointers const* leaf_pointers, TailorCoefficientsF16* node_coefficients,
    TailorCoefficients* node_coefficients_f32, uint32_t const* child_counts,
    uint32_t num_leaves, uint32_t* arrival_counters) {
    uint32_t const i = blockIdx.x * M2M_BLOCK_SIZE + threadIdx.x;
    if (i >= num_leaves) {
        return;
    }
    uint32_t node = __ldg(leaf_to_bvh8 + i);
    while (node != NO_BVH8_NODE) {
        uint32_t const occupied = __ldg(child_counts + node);
        // Only the thread bringing the last missing child computes the node.
        if (atomicAdd(arrival_counters + node, 1u) + 1u < occupied) {
            return;
        }
        // Acquire: every child published its result, then fenced, then arrived.
        __threadfence();

        compute_node_expansion(node, bvh8_nodes, leaf_aabbs, leaf_coefficients, leaf_pointers,
                               node_coefficients, node_coefficients_f32, LoadPublished{});
        // Release: both results visible before the parent's counter moves.
        __threadfence();
        node = __ldcg(bvh8_parents + node);
    }
}

void compute_internal_tailor_coefficients_m2m(
    BVH8Node const* bvh8_nodes, uint32_t const* bvh8_parents, AABB const* leaf_aabbs,
    TailorCoefficientsF16 const* leaf_coefficients, uint32_t const* leaf_to_bvh8,
    LeafPointers const* leaf_pointers, TailorCoefficientsF16* node_coefficients,
    TailorCoefficients* node_coefficients_f32, uint32_t const* child_counts,
    uint32_t num_leaves, uint32_t* arrival_counters, cudaStream_t const& stream) {
    if (num_leaves == 0) {
        return;  // a grid of zero blocks would only be refused
    }
    uint32_t const blocks = (num_leaves + M2M_BLOCK_SIZE - 1) / M2M_BLOCK_SIZE;
    vortan::launch<compute_internal_tailor_coefficients_m2m_kernel>(
        dim3(blocks), dim3(M2M_BLOCK_SIZE), 0, stream, bvh8_nodes, bvh8_parents, leaf_aabbs,
        leaf_coefficients, leaf_to_bvh8, leaf_pointers, node_coefficients, node_coefficients_f32,
        child_counts, num_leaves, arrival_counters);
    VORTAN_REQUIRE_LAUNCH();
}
