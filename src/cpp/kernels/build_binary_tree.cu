#include "build_binary_tree.h"

#include "../cuda_check.h"
#include "common.cuh"

namespace {

constexpr uint32_t kGatherBlockSize = 256;

uint32_t gather_blocks(uint32_t n) {
    return static_cast<uint32_t>((static_cast<uint64_t>(n) + kGatherBlockSize - 1) /
                                 kGatherBlockSize);
}

}  // namespace

__global__ void gather_triangles_aos_to_soa_kernel(float const* triangles,
                                                   uint32_t const* sorted_indices, float* out,
                                                   uint32_t n) {
    uint64_t const i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= n) {
        return;
    }
    float const* src = triangles + 9ull * __ldg(sorted_indices + i);
    for (uint32_t k = 0; k < 9; ++k) {
        out[i + k * static_cast<uint64_t>(n)] = __ldg(src + k);
    }
}

__global__ void gather_point_normals_soa_kernel(float const* points, float const* normals,
                                                uint32_t const* sorted_indices, float* out,
                                                uint32_t n) {
    uint64_t const i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= n) {
        return;
    }
    uint64_t const j = __ldg(sorted_indices + i);
    uint64_t const stride = n;
    for (uint32_t k = 0; k < 3; ++k) {
        out[i + k * stride] = __ldg(points + 3 * j + k);
        out[i + (k + 3) * stride] = __ldg(normals + 3 * j + k);
    }
}

void gather_triangles_soa(float const* triangles, uint32_t const* sorted_indices, float* out,
                          uint32_t n, cudaStream_t const& stream) {
    if (n == 0) {
        return;
    }
    vortan::launch<gather_triangles_aos_to_soa_kernel>(dim3(gather_blocks(n)),
                                                       dim3(kGatherBlockSize), 0, stream,
                                                       triangles, sorted_indices, out, n);
    (void)VORTAN_CHECK_LAUNCH();
}

void gather_point_normals_soa(float const* points, float const* normals,
                              uint32_t const* sorted_indices, float* out, uint32_t n,
                              cudaStream_t const& stream) {
    if (n == 0) {
        return;
    }
    vortan::launch<gather_point_normals_soa_kernel>(dim3(gather_blocks(n)),
                                                    dim3(kGatherBlockSize), 0, stream, points,
                                                    normals, sorted_indices, out, n);
    (void)VORTAN_CHECK_LAUNCH();
}

// ---------------------------------------------------------------------------------------
// Binary radix tree over the leaves

namespace {

constexpr uint32_t kTreeBlockSize = 256;

// Common-prefix length of the codes of leaves i and j, the 32-bit leaf index appended
// below equal codes as a tie-breaker, so duplicate codes still give a proper tree; -1
// when j is outside [0, n).
__device__ __forceinline__ int delta_with_tiebreaker(int i, int j, uint64_t const* codes, int n) {
    if (j < 0 || j >= n) {
        return -1;
    }
    uint64_t const ci = __ldg(codes + i);
    uint64_t const cj = __ldg(codes + j);
    if (ci == cj) {
        return 64 + __clz(i ^ j);
    }
    return __clzll(static_cast<long long>(ci ^ cj));
}

}  // namespace

__global__ void build_binary_topology_kernel(uint64_t const* leaf_codes, BinaryNode* nodes,
                                             uint32_t* binary_parents, uint32_t num_leaves) {
    uint32_t const index = blockIdx.x * blockDim.x + threadIdx.x;
    if (index >= num_leaves - 1) {
        return;
    }
    // Fewer than 2^27 leaves (N < 2^32): every position below stays within int.
    int const i = static_cast<int>(index);
    int const n = static_cast<int>(num_leaves);
    auto delta = [&](int j) { return delta_with_tiebreaker(i, j, leaf_codes, n); };

    // The range grows towards the neighbour sharing the longer prefix.
    int const d = delta(i + 1) < delta(i - 1) ? -1 : 1;
    int const delta_min = delta(i - d);
    int length_bound = 2;
    while (delta(i + length_bound * d) > delta_min) {
        length_bound *= 2;
    }
    int length = 0;
    for (int t = length_bound / 2; t >= 1; t /= 2) {
        if (delta(i + (length + t) * d) > delta_min) {
            length += t;
        }
    }
    int const j = i + length * d;

    // Split: the last position, counted from i, still sharing more than the range's prefix.
    int const delta_node = delta(j);
    int split = 0;
    for (int t = 1 << (31 - __clz(length)); t >= 1; t /= 2) {
        if (split + t < length && delta(i + (split + t) * d) > delta_node) {
            split += t;
        }
    }
    int const gamma = i + split * d + min(d, 0);

    uint32_t const left = min(i, j) == gamma ? static_cast<uint32_t>(gamma) + num_leaves - 1
                                             : static_cast<uint32_t>(gamma);
    uint32_t const right = max(i, j) == gamma + 1 ? static_cast<uint32_t>(gamma) + num_leaves
                                                  : static_cast<uint32_t>(gamma + 1);
    nodes[index] = BinaryNode{left, right};
    // Each node has one parent: no two threads write the same entry, and none writes
    // the root's (the fill after the kernel does).
    binary_parents[left] = index;
    binary_parents[right] = index;
}

void build_binary_topology(uint64_t const* leaf_codes, BinaryNode* nodes, uint32_t* binary_parents,
                           uint32_t num_leaves, cudaStream_t const& stream) {
    if (num_leaves == 0) {
        return;
    }
    if (num_leaves >= 2) {
        vortan::launch<build_binary_topology_kernel>(
            dim3((num_leaves + kTreeBlockSize - 2) / kTreeBlockSize), dim3(kTreeBlockSize), 0,
            stream, leaf_codes, nodes, binary_parents, num_leaves);
        VORTAN_REQUIRE_LAUNCH();
    }
    // The root's parent; with one leaf, node 0 is that leaf and the root.
    VORTAN_CUDA_REQUIRE(cudaMemsetAsync(binary_parents, 0xff, sizeof(uint32_t), stream));
}

// ---------------------------------------------------------------------------------------
// Leaf pass and bottom-up merge

namespace {

constexpr unsigned kFullWarp = 0xffffffffu;

// Two halves in one 32-bit word, so a box corner pair costs one shuffle.
__device__ __forceinline__ uint32_t pack_halves(__half lo, __half hi) {
    return static_cast<uint32_t>(__half_as_ushort(lo)) |
           (static_cast<uint32_t>(__half_as_ushort(hi)) << 16);
}
__device__ __forceinline__ __half low_half(uint32_t word) {
    return __ushort_as_half(static_cast<unsigned short>(word & 0xffffu));
}
__device__ __forceinline__ __half high_half(uint32_t word) {
    return __ushort_as_half(static_cast<unsigned short>(word >> 16));
}

// Butterfly union of the lanes' boxes: afterwards every lane holds the leaf box.
__device__ __forceinline__ void warp_union_box(Vec3_f16& lo, Vec3_f16& hi) {
    for (int mask = 16; mask > 0; mask >>= 1) {
        uint32_t const a = __shfl_xor_sync(kFullWarp, pack_halves(lo.x, lo.y), mask);
        uint32_t const b = __shfl_xor_sync(kFullWarp, pack_halves(lo.z, hi.x), mask);
        uint32_t const c = __shfl_xor_sync(kFullWarp, pack_halves(hi.y, hi.z), mask);
        lo = AABB::union_min(lo, {low_half(a), high_half(a), low_half(b)});
        hi = AABB::union_max(hi, {high_half(b), low_half(c), high_half(c)});
    }
}

__device__ __forceinline__ float warp_all_sum(float value) {
    for (int mask = 16; mask > 0; mask >>= 1) {
        value += __shfl_xor_sync(kFullWarp, value, mask);
    }
    return value;
}

__device__ __forceinline__ float warp_all_max(float value) {
    for (int mask = 16; mask > 0; mask >>= 1) {
        value = fmaxf(value, __shfl_xor_sync(kFullWarp, value, mask));
    }
    return value;
}

// Weight a leaf publishes when its primitives weigh nothing (zero-area triangles): every
// published weight is positive, so 0 in an accumulator always means "nobody yet".
constexpr float kZeroLeafWeight = 1e-10f;

}  // namespace

template <typename T>
__global__ void populate_binary_tree_aabb_and_leaf_coefficients_kernel(
    SoAView<T> view, TailorCoefficientsF16* leaf_coefficients, uint32_t num_leaves,
    BinaryNode const* binary_nodes, AABB* binary_aabbs, uint32_t const* binary_parents,
    float* node_weights, uint32_t num_primitives, float expansion_scale) {
    uint64_t const t = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    uint64_t const leaf = t / 32;
    if (leaf >= num_leaves) {
        return;  // the whole warp: the grid is a whole number of warps
    }
    uint32_t const lane = threadIdx.x % 32;
    bool const valid = t < num_primitives;
    T const primitive = T::load(view, static_cast<uint32_t>(t), num_primitives);

    // Leaf box, weighted centre and radius. An absent lane adds the empty box and
    // nothing to the sums.
    AABB box = AABB::empty();
    Vec3 weighted{0.0f, 0.0f, 0.0f};
    float weight = 0.0f;
    if (valid) {
        box = primitive.get_aabb();
        weight = primitive.get_weight();
        weighted = primitive.centroid() * weight;
    }
    Vec3_f16 lo = box.min;
    Vec3_f16 hi = box.max;
    warp_union_box(lo, hi);
    Vec3 const sum{warp_all_sum(weighted.x), warp_all_sum(weighted.y), warp_all_sum(weighted.z)};
    float const total_weight = warp_all_sum(weight);
    Vec3 const centre = total_weight > 0.0f ? sum / total_weight : Vec3{0.0f, 0.0f, 0.0f};
    float const radius = warp_all_max(valid ? primitive.max_distance_to(centre) : 0.0f);

    uint32_t const leaf_node = num_leaves - 1 + static_cast<uint32_t>(leaf);
    if (lane == 0) {
        binary_aabbs[leaf_node] = AABB{lo, hi, centre, __float2half_rn(radius)};
    }

    // Leaf expansion about the centre: 30 terms, each summed over the warp into lane 0.
    TailorCoefficients terms;
    primitive.get_tailor_terms(centre, valid, terms.zero_order, terms.first_order,
                               terms.second_order);
    TailorCoefficients total;
    total.zero_order = {warp_reduce_add_down(terms.zero_order.x),
                        warp_reduce_add_down(terms.zero_order.y),
                        warp_reduce_add_down(terms.zero_order.z)};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            total.first_order.m[i][j] = warp_reduce_add_down(terms.first_order.m[i][j]);
        }
    }
    for (int k = 0; k < 18; ++k) {
        total.second_order.data[k] = warp_reduce_add_down(terms.second_order.data[k]);
    }
    if (lane != 0) {
        return;
    }
    // Stored in the expansion unit, rounded once; the padding is written as zeros.
    TailorCoefficients const scaled = total.scaled(expansion_scale);
    TailorCoefficientsF16 record{};
    record.zero_order = scaled.zero_order;
    record.first_order = scaled.first_order;
    record.second_order = scaled.second_order;
    leaf_coefficients[leaf] = record;

    // Climb: at each node the second child to arrive merges both children. The float
    // accumulator is the arrival flag and the sum of the children's weights.
    //
    // Memory ordering, which must hold on a GPU and not only on the host platform (whose
    // atomics and fences are sequentially consistent): the child record a thread wrote
    // (the leaf record above, or a merged node record below) is followed by a device-scope
    // fence before its atomic add (release), so the record is visible before the arrival.
    // The second arriver reads the first's published weight through its own atomic add
    // and then issues another device-scope fence before reading the sibling's record
    // (acquire): fence, atomic / atomic, fence synchronises the two threads, so the
    // sibling's record is read after it was written, not from a stale line of the
    // non-coherent per-SM cache or a load the compiler or hardware hoisted above the
    // atomic. Records are read with plain loads, never the read-only path.
    uint32_t previous = leaf_node;
    float mine = total_weight == 0.0f ? kZeroLeafWeight : total_weight;
    uint32_t parent = __ldg(binary_parents + previous);
    while (parent != NO_BINARY_NODE) {
        __threadfence();  // release: this child's record before its arrival
        float const other = atomicAdd(node_weights + parent, mine);
        if (other == 0.0f) {
            return;  // first to arrive: the sibling completes the node
        }
        __threadfence();  // acquire: the sibling's record after its arrival
        BinaryNode const node = binary_nodes[parent];
        bool const from_left = node.left == previous;
        AABB const merged =
            AABB::merge_weighted(binary_aabbs[node.left], binary_aabbs[node.right],
                                 from_left ? mine : other, from_left ? other : mine);
        // The radius of an internal node stays untouched: the eight-wide tree gets exact
        // distance bounds of its own.
        AABB& record_out = binary_aabbs[parent];
        record_out.min = merged.min;
        record_out.max = merged.max;
        record_out.com = merged.com;
        mine += other;
        previous = parent;
        parent = __ldg(binary_parents + parent);
    }
}

template <typename T>
void populate_binary_tree_aabb_and_leaf_coefficients(
    float const* data, TailorCoefficientsF16* leaf_coefficients, uint32_t num_leaves,
    BinaryNode const* binary_nodes, AABB* binary_aabbs, uint32_t const* binary_parents,
    float* node_weights, uint32_t num_primitives, float expansion_scale,
    cudaStream_t const& stream) {
    if (num_primitives == 0) {
        return;
    }
    uint64_t const threads = static_cast<uint64_t>(num_leaves) * 32;
    vortan::launch<populate_binary_tree_aabb_and_leaf_coefficients_kernel<T>>(
        dim3(static_cast<uint32_t>((threads + kTreeBlockSize - 1) / kTreeBlockSize)),
        dim3(kTreeBlockSize), 0, stream, SoAView<T>{data, num_primitives}, leaf_coefficients,
        num_leaves, binary_nodes, binary_aabbs, binary_parents, node_weights, num_primitives,
        expansion_scale);
    VORTAN_REQUIRE_LAUNCH();
}

template void populate_binary_tree_aabb_and_leaf_coefficients<Triangle>(
    float const*, TailorCoefficientsF16*, uint32_t, BinaryNode const*, AABB*, uint32_t const*,
    float*, uint32_t, float, cudaStream_t const&);
template void populate_binary_tree_aabb_and_leaf_coefficients<PointNormal>(
    float const*, TailorCoefficientsF16*, uint32_t, BinaryNode const*, AABB*, uint32_t const*,
    float*, uint32_t, float, cudaStream_t const&);
