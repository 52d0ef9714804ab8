#include "build_binary_tree.h"

#include "../cuda_check.h"

namespace {

constexpr uint32_t kGatherBlockSize = 256;

uint32_t gather_blocks(uint32_t n) {
    return static_cast<uint32_t>((static_cast<uint64_t>(n) + kGatherBlockSize - 1) /
                                 kGatherBlockSize);
}

}  // namespace

__global__ void gather_triangles_aos_to_soa_kernel(float const* triangles,
                                                   uint32_t const* sorted_indices, float* out,
                                                   uint32_t n, float engine_scale) {
    uint64_t const i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= n) {
        return;
    }
    float const* src = triangles + 9ull * __ldg(sorted_indices + i);
    for (uint32_t k = 0; k < 9; ++k) {
        out[i + k * static_cast<uint64_t>(n)] = to_engine_length(__ldg(src + k), engine_scale);
    }
}

__global__ void gather_point_normals_soa_kernel(float const* points, float const* normals,
                                                uint32_t const* sorted_indices, float* out,
                                                uint32_t n, float engine_scale) {
    uint64_t const i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= n) {
        return;
    }
    uint64_t const j = __ldg(sorted_indices + i);
    uint64_t const stride = n;
    for (uint32_t k = 0; k < 3; ++k) {
        out[i + k * stride] = to_engine_length(__ldg(points + 3 * j + k), engine_scale);
        out[i + (k + 3) * stride] = to_engine_area(__ldg(normals + 3 * j + k), engine_scale);
    }
}

void gather_triangles_soa(float const* triangles, uint32_t const* sorted_indices, float* out,
                          uint32_t n, float engine_scale, cudaStream_t const& stream) {
    if (n == 0) {
        return;
    }
    vortan::launch<gather_triangles_aos_to_soa_kernel>(dim3(gather_blocks(n)),
                                                       dim3(kGatherBlockSize), 0, stream,
                                                       triangles, sorted_indices, out, n,
                                                       engine_scale);
    VORTAN_REQUIRE_LAUNCH();
}

void gather_point_normals_soa(float const* points, float const* normals,
                              uint32_t const* sorted_indices, float* out, uint32_t n,
                              float engine_scale, cudaStream_t const& stream) {
    if (n == 0) {
        return;
    }
    vortan::launch<gather_point_normals_soa_kernel>(dim3(gather_blocks(n)),
                                                    dim3(kGatherBlockSize), 0, stream, points,
                                                    normals, sorted_indices, out, n,
                                                    engine_scale);
    VORTAN_REQUIRE_LAUNCH();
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

// A warp sums its lanes' values through shared memory: every lane writes one column,
// then lane k folds row k serially. Per leaf that is three warp barriers where a
// shuffle reduction needs five shuffles per value (about 190 per lane): fewer
// instructions on a GPU, and far less lane switching on the host platform.
constexpr uint32_t kWarpsPerBlock = kTreeBlockSize / 32;
// Row k is folded by lane k while the other lanes fold theirs: a row stride of 33 words
// puts element i of row k in bank (k + i) mod 32, so the folding lanes never collide.
constexpr int kRowStride = 33;
// First pass: lower and upper box corners (widened from half), the weighted point and
// the weight.
constexpr int kBoxRows = 10;
// Second pass: the radius, then the 30 expansion terms in stored order.
constexpr int kLeafRows = 31;

// Row k of a pass: a minimum for the lower corner, a maximum for the upper one, a sum
// otherwise (minNum / maxNum: the empty box of an absent lane gives way).
__device__ __forceinline__ float fold_box_row(float const* row, int k) {
    float value = row[0];
    for (int i = 1; i < 32; ++i) {
        value = k < 3 ? fminf(value, row[i]) : (k < 6 ? fmaxf(value, row[i]) : value + row[i]);
    }
    return value;
}

// Weight a leaf publishes when its primitives weigh nothing (zero-area triangles): every
// published weight is positive, so 0 in an accumulator always means "nobody yet".
constexpr float kZeroLeafWeight = 1e-10f;

// Stores value `index` (0..29, stored order) of a leaf expansion, rounded once.
__device__ __forceinline__ void store_expansion_entry(TailorCoefficientsF16& record, int index,
                                                      float value) {
    if (index < 3) {
        __half const h = __float2half_rn(value);
        if (index == 0) {
            record.zero_order.x = h;
        } else if (index == 1) {
            record.zero_order.y = h;
        } else {
            record.zero_order.z = h;
        }
        return;
    }
    if (index < 12) {
        record.first_order.m[(index - 3) / 3][(index - 3) % 3] = __float2half_rn(value);
        return;
    }
    record.second_order.data[index - 12] = __float2bfloat16_rn(value);
}

}  // namespace

template <typename T>
__global__ void populate_binary_tree_aabb_and_leaf_coefficients_kernel(
    SoAView<T> view, TailorCoefficientsF16* leaf_coefficients, uint32_t num_leaves,
    BinaryNode const* binary_nodes, AABB* binary_aabbs, uint32_t const* binary_parents,
    float* node_weights, uint32_t num_primitives) {
    __shared__ float rows[kWarpsPerBlock][kLeafRows][kRowStride];
    __shared__ float box_totals[kWarpsPerBlock][kBoxRows];

    uint64_t const t = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    uint64_t const leaf = t / 32;
    if (leaf >= num_leaves) {
        return;  // the whole warp: the grid is a whole number of warps
    }
    uint32_t const lane = threadIdx.x % 32;
    uint32_t const warp = threadIdx.x / 32;
    float(*const row)[kRowStride] = rows[warp];
    float* const totals = box_totals[warp];
    bool const valid = t < num_primitives;
    T const primitive = T::load(view, static_cast<uint32_t>(t), num_primitives);

    // Leaf box and weighted centre. An absent lane adds the empty box and nothing to the
    // sums; its primitive (the far sentinel) is never used.
    AABB box = AABB::empty();
    Vec3 weighted{0.0f, 0.0f, 0.0f};
    float weight = 0.0f;
    if (valid) {
        box = primitive.get_aabb();
        weight = primitive.get_weight();
        weighted = primitive.centroid() * weight;
    }
    float const box_terms[kBoxRows] = {
        widen_half(box.min.x), widen_half(box.min.y), widen_half(box.min.z),
        widen_half(box.max.x), widen_half(box.max.y), widen_half(box.max.z),
        weighted.x,            weighted.y,            weighted.z,
        weight};
    for (int k = 0; k < kBoxRows; ++k) {
        row[k][lane] = box_terms[k];
    }
    __syncwarp();
    if (lane < kBoxRows) {
        totals[lane] = fold_box_row(row[lane], static_cast<int>(lane));
    }
    __syncwarp();
    float const total_weight = totals[9];
    Vec3 const centre = total_weight > 0.0f ? Vec3{totals[6], totals[7], totals[8]} / total_weight
                                            : Vec3{0.0f, 0.0f, 0.0f};

    // Radius and expansion terms about the centre (exact zeros for an absent lane). The
    // rows of the first pass have all been folded: the barrier above orders the reuse.
    TailorCoefficients terms;
    primitive.get_tailor_terms(centre, valid, terms.zero_order, terms.first_order,
                               terms.second_order);
    row[0][lane] = valid ? primitive.max_distance_to(centre) : 0.0f;
    row[1][lane] = terms.zero_order.x;
    row[2][lane] = terms.zero_order.y;
    row[3][lane] = terms.zero_order.z;
    for (int k = 0; k < 9; ++k) {
        row[4 + k][lane] = terms.first_order.m[k / 3][k % 3];
    }
    for (int k = 0; k < 18; ++k) {
        row[13 + k][lane] = terms.second_order.data[k];
    }
    __syncwarp();
    uint32_t const leaf_node = num_leaves - 1 + static_cast<uint32_t>(leaf);
    if (lane != 0) {
        // Lanes 1..30 each fold and store one value: one coalesced 64-byte record.
        if (lane < static_cast<uint32_t>(kLeafRows)) {
            float value = 0.0f;
            for (int i = 0; i < 32; ++i) {
                value += row[lane][i];
            }
            store_expansion_entry(leaf_coefficients[leaf], static_cast<int>(lane) - 1, value);
        }
        return;
    }
    float radius = 0.0f;
    for (int i = 0; i < 32; ++i) {
        radius = fmaxf(radius, row[0][i]);
    }
    // Corners are half values widened exactly, so rounding them again is exact.
    binary_aabbs[leaf_node] =
        AABB{Vec3_f16::from_float({totals[0], totals[1], totals[2]}),
             Vec3_f16::from_float({totals[3], totals[4], totals[5]}), centre,
             __float2half_rn(radius)};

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
        AABB& record = binary_aabbs[parent];
        record.min = merged.min;
        record.max = merged.max;
        record.com = merged.com;
        mine += other;
        previous = parent;
        parent = __ldg(binary_parents + parent);
    }
}

template <typename T>
void populate_binary_tree_aabb_and_leaf_coefficients(
    float const* data, TailorCoefficientsF16* leaf_coefficients, uint32_t num_leaves,
    BinaryNode const* binary_nodes, AABB* binary_aabbs, uint32_t const* binary_parents,
    float* node_weights, uint32_t num_primitives, cudaStream_t const& stream) {
    if (num_primitives == 0) {
        return;
    }
    uint64_t const threads = static_cast<uint64_t>(num_leaves) * 32;
    vortan::launch<populate_binary_tree_aabb_and_leaf_coefficients_kernel<T>>(
        dim3(static_cast<uint32_t>((threads + kTreeBlockSize - 1) / kTreeBlockSize)),
        dim3(kTreeBlockSize), 0, stream, SoAView<T>{data, num_primitives}, leaf_coefficients,
        num_leaves, binary_nodes, binary_aabbs, binary_parents, node_weights, num_primitives);
    VORTAN_REQUIRE_LAUNCH();
}

template void populate_binary_tree_aabb_and_leaf_coefficients<Triangle>(
    float const*, TailorCoefficientsF16*, uint32_t, BinaryNode const*, AABB*, uint32_t const*,
    float*, uint32_t, cudaStream_t const&);
template void populate_binary_tree_aabb_and_leaf_coefficients<PointNormal>(
    float const*, TailorCoefficientsF16*, uint32_t, BinaryNode const*, AABB*, uint32_t const*,
    float*, uint32_t, cudaStream_t const&);
