#include "kernels/build_binary_tree.h"
#include "ops/build_binary_tree_op.h"

#include "cuda_check.h"

using vortan::LEAF_BOX_ROWS;
using vortan::LEAF_TERM_ROWS;
using vortan::build_binary_node;
using vortan::fold_box_row;
using vortan::fold_radius_row;
using vortan::gather_point_normal_soa;
using vortan::gather_triangle_soa;
using vortan::leaf_box_terms;
using vortan::leaf_centre;
using vortan::leaf_lane_terms;
using vortan::leaf_record;
using vortan::merge_binary_node;
using vortan::published_leaf_weight;
using vortan::store_expansion_entry;
using vortan::sum_term_row;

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
    if (i < n) {
        gather_triangle_soa(i, triangles, sorted_indices, out, n, engine_scale);
    }
}

__global__ void gather_point_normals_soa_kernel(float const* points, float const* normals,
                                                uint32_t const* sorted_indices, float* out,
                                                uint32_t n, float engine_scale) {
    uint64_t const i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i < n) {
        gather_point_normal_soa(i, points, normals, sorted_indices, out, n, engine_scale);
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
}  // namespace

__global__ void build_binary_topology_kernel(uint64_t const* leaf_codes, BinaryNode* nodes,
                                             uint32_t* binary_parents, uint32_t num_leaves) {
    uint32_t const index = blockIdx.x * blockDim.x + threadIdx.x;
    if (index < num_leaves - 1) {
        build_binary_node(index, leaf_codes, nodes, binary_parents, num_leaves);
    }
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

}  // namespace

template <typename T>
__global__ void populate_binary_tree_aabb_and_leaf_coefficients_kernel(
    SoAView<T> view, TailorCoefficientsF16* leaf_coefficients, uint32_t num_leaves,
    BinaryNode const* binary_nodes, AABB* binary_aabbs, uint32_t const* binary_parents,
    float* node_weights, uint32_t num_primitives) {
    __shared__ float rows[kWarpsPerBlock][LEAF_TERM_ROWS][kRowStride];
    __shared__ float box_totals[kWarpsPerBlock][LEAF_BOX_ROWS];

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

    // Leaf box and weighted centre.
    float box_terms[LEAF_BOX_ROWS];
    leaf_box_terms(primitive, valid, box_terms);
    for (int k = 0; k < LEAF_BOX_ROWS; ++k) {
        row[k][lane] = box_terms[k];
    }
    __syncwarp();
    if (lane < static_cast<uint32_t>(LEAF_BOX_ROWS)) {
        totals[lane] = fold_box_row(row[lane], static_cast<int>(lane));
    }
    __syncwarp();
    float const total_weight = totals[9];
    Vec3 const centre = leaf_centre(totals);

    // Radius and expansion terms about the centre. The rows of the first pass have all
    // been folded: the barrier above orders the reuse.
    float lane_terms[LEAF_TERM_ROWS];
    leaf_lane_terms(primitive, centre, valid, lane_terms);
    for (int k = 0; k < LEAF_TERM_ROWS; ++k) {
        row[k][lane] = lane_terms[k];
    }
    __syncwarp();
    uint32_t const leaf_node = num_leaves - 1 + static_cast<uint32_t>(leaf);
    if (lane != 0) {
        // Lanes 1..30 each fold and store one value: one coalesced 64-byte record.
        if (lane < static_cast<uint32_t>(LEAF_TERM_ROWS)) {
            store_expansion_entry(leaf_coefficients[leaf], static_cast<int>(lane) - 1,
                                  sum_term_row(row[lane]));
        }
        return;
    }
    binary_aabbs[leaf_node] = leaf_record(totals, centre, fold_radius_row(row[0]));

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
    float mine = published_leaf_weight(total_weight);
    uint32_t parent = __ldg(binary_parents + previous);
    while (parent != NO_BINARY_NODE) {
        __threadfence();  // release: this child's record before its arrival
        float const other = atomicAdd(node_weights + parent, mine);
        if (other == 0.0f) {
            return;  // first to arrive: the sibling completes the node
        }
        __threadfence();  // acquire: the sibling's record after its arrival
        merge_binary_node(binary_nodes, binary_aabbs, parent, previous, mine, other);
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
