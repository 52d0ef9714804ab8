#include "bvh8_m2m.h"

#include "../cuda_check.h"

namespace {

// (a, b) of the coordinate pair p of the compressed second order: xx xy xz yy yz zz.
__device__ __forceinline__ uint32_t pair_first(uint32_t p) { return p < 3 ? 0u : (p < 5 ? 1u : 2u); }
__device__ __forceinline__ uint32_t pair_second(uint32_t p) {
    return p < 3 ? p : (p < 5 ? p - 2 : 2u);
}

// Adds the child's expansion (z, b, s), moved by t = child centre - node centre:
// zero order z; first order b(i, j) + t_i z_j; second order
// s(a, b, j) + (t_a b(b, j) + t_b b(a, j)) / 2 + t_a t_b z_j / 2.
__device__ __forceinline__ void add_translated(TailorCoefficients& sum,
                                               TailorCoefficients const& child, Vec3 const& t) {
    float const z[3] = {child.zero_order.x, child.zero_order.y, child.zero_order.z};
    float const tv[3] = {t.x, t.y, t.z};
    sum.zero_order += child.zero_order;
VORTAN_UNROLL
    for (uint32_t i = 0; i < 3; ++i) {
VORTAN_UNROLL
        for (uint32_t j = 0; j < 3; ++j) {
            sum.first_order.m[i][j] += fmaf(z[j], tv[i], child.first_order.m[i][j]);
        }
    }
VORTAN_UNROLL
    for (uint32_t p = 0; p < 6; ++p) {
        uint32_t const a = pair_first(p);
        uint32_t const b = pair_second(p);
VORTAN_UNROLL
        for (uint32_t j = 0; j < 3; ++j) {
            float const s = child.second_order.data[3 * p + j];
            float moved;
            if (a == b) {
                moved = fmaf(z[j], tv[a] * (tv[a] * 0.5f),
                             fmaf(child.first_order.m[a][j], tv[a], s));
            } else {
                moved = fmaf(z[j], (tv[a] * 0.5f) * tv[b],
                             fmaf(fmaf(child.first_order.m[b][j], tv[a],
                                       child.first_order.m[a][j] * tv[b]),
                                  0.5f, s));
            }
            sum.second_order.data[3 * p + j] += moved;
        }
    }
}

// An internal child's float result, written by another thread of this launch: read past
// the per-multiprocessor cache, which may hold a line fetched before it was written.
__device__ __forceinline__ TailorCoefficients load_published(TailorCoefficients const* record) {
    TailorCoefficients out;
    float const* src = reinterpret_cast<float const*>(record);
    float* dst = reinterpret_cast<float*>(&out);
VORTAN_UNROLL
    for (uint32_t k = 0; k < sizeof(TailorCoefficients) / sizeof(float); ++k) {
        dst[k] = __ldcg(src + k);
    }
    return out;
}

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

        uint32_t const child_base = bvh8_nodes[node].child_base;
        uint32_t const child_meta = bvh8_nodes[node].child_meta;
        Vec3 const centre = bvh8_nodes[node].com;
        TailorCoefficients sum{};
        uint32_t internal_seen = 0;
VORTAN_NO_UNROLL
        for (uint32_t slot = 0; slot < 8; ++slot) {
            uint32_t const kind = (child_meta >> (2 * slot)) & 3u;
            if (kind == static_cast<uint32_t>(ChildType::Empty)) {
                continue;
            }
            Vec3 child_centre;
            TailorCoefficients child;
            if (kind == static_cast<uint32_t>(ChildType::Leaf)) {
                int32_t const leaf = leaf_pointers[node].leaf_index[slot];
                child_centre = leaf_aabbs[leaf].com;
                child = TailorCoefficients::from_f16(leaf_coefficients[leaf]);
            } else {
                uint32_t const internal = child_base + internal_seen++;
                child_centre = bvh8_nodes[internal].com;
                child = load_published(node_coefficients_f32 + internal);
            }
            add_translated(sum, child, child_centre - centre);
        }

        TailorCoefficientsF16 stored;
        stored.zero_order = sum.zero_order;
        stored.first_order = sum.first_order;
        stored.second_order = sum.second_order;
        node_coefficients[node] = stored;
        node_coefficients_f32[node] = sum;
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
