#include "kernels/binary2bvh8.h"
#include "ops/binary2bvh8_op.h"

#include "binary_node.h"
#include "cuda_check.h"

#include <stdexcept>

using vortan::ChildList;
using vortan::build_child_list;
using vortan::quantize_bvh8_distance;
using vortan::write_node;

namespace cg = cooperative_groups;

namespace {

constexpr unsigned kFullMask = 0xFFFFFFFFu;
constexpr uint32_t kWarpsPerConversionBlock = BVH8_CONVERSION_BLOCK_SIZE / 32;
constexpr uint32_t kQuantizeBlockSize = 256;

__host__ __device__ __forceinline__ uint32_t ceil_div(uint32_t a, uint32_t b) {
    return static_cast<uint32_t>((static_cast<uint64_t>(a) + b - 1) / b);
}

// Exclusive prefix sum of `value` over the threads of a conversion block, in thread
// order; *total receives the block's sum. Every thread of the block must call it.
template <typename Int>
__device__ __forceinline__ Int block_exclusive_scan(Int value, Int* total) {
    __shared__ Int warp_totals[kWarpsPerConversionBlock];
    uint32_t const lane = threadIdx.x & 31u;
    uint32_t const warp = threadIdx.x >> 5;
    Int inclusive = value;
VORTAN_UNROLL
    for (uint32_t delta = 1; delta < 32; delta <<= 1) {
        Int const below = __shfl_up_sync(kFullMask, inclusive, delta);
        if (lane >= delta) {
            inclusive += below;
        }
    }
    if (lane == 31) {
        warp_totals[warp] = inclusive;
    }
    __syncthreads();
    Int before = 0;
    Int sum = 0;
VORTAN_UNROLL
    for (uint32_t w = 0; w < kWarpsPerConversionBlock; ++w) {
        Int const t = warp_totals[w];
        before += w < warp ? t : Int{0};
        sum += t;
    }
    __syncthreads();  // the next scan overwrites warp_totals
    *total = sum;
    return before + inclusive - value;
}

}  // namespace

// Level by level: the nodes of a level sit in the in-queue (binary node indices), their
// internal children are appended to the out-queue, which the next level reads. Each block
// takes one contiguous run of the level's queue positions, in whole chunks of 256, so the
// out-queue order (and with it every node number) is the queue order of the parents:
// a block's children start after the children of all blocks before it, a prefix sum
// over block totals that no arrival order changes.
//
// The block totals live at the tail of the out-queue, block b at capacity - 1 - b. The
// level's children fill positions below next_count <= capacity - next_base, and there are
// at most level_count <= next_base active blocks, so the two never meet: two grid
// barriers per level suffice.
// (The minimum of two resident blocks only steers ptxas's register allocation, which
// otherwise spills a word at no register pressure.)
__global__ void __launch_bounds__(BVH8_CONVERSION_BLOCK_SIZE, 2)
    convert_binary_tree_to_bvh8_kernel(ConvertBinary2BVH8Params params) {
    cg::grid_group grid = cg::this_grid();
    uint32_t const num_internal = params.num_leaves - 1;  // also the queues' capacity
    uint32_t const num_blocks = gridDim.x;
    uint32_t const block = blockIdx.x;
    uint32_t const t = threadIdx.x;

    uint32_t level_base = 0;
    uint32_t level_count = 1;  // level 0 is the binary root alone
    uint32_t levels = 0;
    bool odd_level = false;
    while (level_count != 0) {
        ++levels;
        uint32_t const* in_queue = odd_level ? params.queue1 : params.queue0;
        uint32_t* out_queue = odd_level ? params.queue0 : params.queue1;
        uint32_t* block_totals = out_queue + (num_internal - 1);  // entry b at block_totals[-b]
        uint32_t const next_base = level_base + level_count;
        uint32_t const per_block = ceil_div(ceil_div(level_count, num_blocks), 256) * 256;
        uint32_t const active_blocks = ceil_div(level_count, per_block);
        uint64_t const start = static_cast<uint64_t>(block) * per_block;
        uint32_t const begin = start < level_count ? static_cast<uint32_t>(start) : level_count;
        uint32_t const end = level_count - begin > per_block ? begin + per_block : level_count;
        uint32_t const chunks = ceil_div(end - begin, 256);

        // 1. Internal children of the block's nodes.
        ChildList list;
        uint32_t node = 0;
        uint32_t block_children = 0;
        for (uint32_t chunk = 0; chunk < chunks; ++chunk) {
            uint32_t const idx = begin + chunk * 256 + t;
            if (idx < end) {
                node = level_base == 0 ? 0u : in_queue[idx];
                list = build_child_list(node, num_internal, params.binary_nodes,
                                        params.binary_aabbs);
                block_children += list.internal_count;
            }
        }
        uint32_t block_total = 0;
        (void)block_exclusive_scan(block_children, &block_total);
        if (t == 0 && block < active_blocks) {
            *(block_totals - block) = block_total;
        }
        grid.sync();

        // 2. Where this block's children start, and how many the next level holds (the
        // two sums packed in one word, so one scan gives both).
        uint64_t sums = 0;
        for (uint32_t b = t; b < active_blocks; b += BVH8_CONVERSION_BLOCK_SIZE) {
            uint64_t const total = __ldcg(block_totals - b);
            sums += (total << 32) | (b < block ? total : 0u);
        }
        uint64_t packed = 0;
        (void)block_exclusive_scan(sums, &packed);
        uint32_t const block_base = static_cast<uint32_t>(packed);
        uint32_t const next_count = static_cast<uint32_t>(packed >> 32);

        // 3. Write the nodes. A block with a single chunk still holds its lists.
        uint32_t written = 0;
        for (uint32_t chunk = 0; chunk < chunks; ++chunk) {
            uint32_t const idx = begin + chunk * 256 + t;
            bool const active = idx < end;
            if (active && chunks > 1) {
                node = in_queue[idx];
                list = build_child_list(node, num_internal, params.binary_nodes,
                                        params.binary_aabbs);
            }
            uint32_t chunk_total = 0;
            uint32_t const offset =
                block_exclusive_scan(active ? list.internal_count : 0u, &chunk_total);
            if (active) {
                uint32_t const index = level_base + idx;
                if (index == 0) {
                    params.bvh8_parents[0] = NO_BVH8_NODE;
                }
                write_node(params, list, node, index, next_base,
                           block_base + written + offset, out_queue);
            }
            written += chunk_total;
        }
        grid.sync();  // the level's queue, nodes and parents are complete

        level_base = next_base;
        level_count = next_count;
        odd_level = !odd_level;
    }
    if (block == 0 && t == 0) {
        *params.node_count = level_base;
        *params.level_count = levels;
    }
}

void convert_binary_tree_to_bvh8(ConvertBinary2BVH8Params params, int device_id,
                                 cudaStream_t const& stream) {
    if (params.num_leaves == 0) {
        return;
    }
    if (params.num_leaves == 1) {
        // The only leaf is the whole tree: no eight-wide node holds it.
        VORTAN_CUDA_REQUIRE(cudaMemsetAsync(params.leaf_to_bvh8, 0xFF, sizeof(uint32_t), stream));
        VORTAN_CUDA_REQUIRE(cudaMemsetAsync(params.node_count, 0, sizeof(uint32_t), stream));
        VORTAN_CUDA_REQUIRE(cudaMemsetAsync(params.level_count, 0, sizeof(uint32_t), stream));
        return;
    }
    // Occupancy and attribute queries are not checked: a failure leaves 0 blocks or
    // multiprocessors, which the launch then refuses.
    int blocks_per_multiprocessor = 0;
    (void)cudaOccupancyMaxActiveBlocksPerMultiprocessor(
        &blocks_per_multiprocessor, convert_binary_tree_to_bvh8_kernel,
        static_cast<int>(BVH8_CONVERSION_BLOCK_SIZE), 0);
    int multiprocessors = 0;
    int cooperative = 0;
    (void)cudaDeviceGetAttribute(&multiprocessors, cudaDevAttrMultiProcessorCount, device_id);
    (void)cudaDeviceGetAttribute(&cooperative, cudaDevAttrCooperativeLaunch, device_id);
    (void)cudaGetLastError();
    if (cooperative == 0) {
        throw std::runtime_error("Device does not support Cooperative Launch");
    }
    // Until the conversion completes the count reads 0, which no tree of L >= 2 has: a
    // conversion that never ran is recognised by whoever reads the count.
    VORTAN_CUDA_REQUIRE(cudaMemsetAsync(params.node_count, 0, sizeof(uint32_t), stream));
    cudaError_t const launched = vortan::launch_cooperative<convert_binary_tree_to_bvh8_kernel>(
        dim3(static_cast<unsigned>(multiprocessors * blocks_per_multiprocessor)),
        dim3(BVH8_CONVERSION_BLOCK_SIZE), 0, stream, params);
    if (launched != cudaSuccess) {
        (void)cudaGetLastError();  // raised here; must not surface at a later check
        VORTAN_CUDA_REQUIRE(launched);
    }
}

// ---------------------------------------------------------------------------------------
// Distance bounds

template <typename T>
__global__ void __launch_bounds__(BVH8_CACHED_DISTANCE_NODES)
    compute_exact_max_distances_kernel(BVH8Node* nodes, SoAView<T> view,
                                       uint32_t const* leaf_to_bvh8,
                                       uint32_t const* bvh8_parents, float* max_dists,
                                       uint32_t num_primitives, uint32_t num_nodes) {
    // Every walk passes the top of the tree: its maxima are gathered per block first.
    __shared__ float shared_max_dists[BVH8_CACHED_DISTANCE_NODES];
    uint32_t const t = threadIdx.x;
    uint32_t const i = blockIdx.x * BVH8_CACHED_DISTANCE_NODES + t;
    shared_max_dists[t] = 0.0f;
    __syncthreads();

    T const primitive = T::load(view, i, num_primitives);
    // A warp holds the 32 primitives of one leaf, so its lanes share every ancestor;
    // lanes past the end carry no node and contribute 0.
    uint32_t node = i < num_primitives ? __ldg(leaf_to_bvh8 + i / 32) : NO_BVH8_NODE;
    while (__any_sync(kFullMask, node != NO_BVH8_NODE)) {
        float distance = node != NO_BVH8_NODE ? primitive.max_distance_to(nodes[node].com) : 0.0f;
VORTAN_UNROLL
        for (uint32_t offset = 1; offset < 32; offset <<= 1) {
            distance = fmaxf(distance, __shfl_down_sync(kFullMask, distance, offset));
        }
        // Non-negative floats order as their bit patterns read as signed integers.
        if ((t & 31u) == 0 && node != NO_BVH8_NODE) {
            if (node < BVH8_CACHED_DISTANCE_NODES) {
                atomicMax(reinterpret_cast<int*>(shared_max_dists + node),
                          __float_as_int(distance));
            } else {
                atomicMax(reinterpret_cast<int*>(max_dists + node), __float_as_int(distance));
            }
        }
        node = node != NO_BVH8_NODE ? __ldcg(bvh8_parents + node) : NO_BVH8_NODE;
    }
    __syncthreads();
    if (t < num_nodes) {
        int const cached = __float_as_int(shared_max_dists[t]);
        if (cached >= 1) {  // positive: a zero maximum needs no global atomic
            atomicMax(reinterpret_cast<int*>(max_dists + t), cached);
        }
    }
}

__global__ void quantize_bvh8_distances_kernel(BVH8Node* nodes, float const* max_dists,
                                               uint32_t num_nodes) {
    uint32_t const i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < num_nodes) {
        quantize_bvh8_distance(nodes, max_dists, i);
    }
}

template <typename T>
void compute_max_distances(BVH8Node* nodes, float const* geometry, uint32_t const* leaf_to_bvh8,
                           uint32_t const* bvh8_parents, float* max_dists,
                           uint32_t num_primitives, uint32_t num_nodes,
                           cudaStream_t const& stream) {
    if (num_nodes == 0) {
        return;
    }
    SoAView<T> const view{geometry, num_primitives};
    vortan::launch<compute_exact_max_distances_kernel<T>>(
        dim3(ceil_div(num_primitives, BVH8_CACHED_DISTANCE_NODES)),
        dim3(BVH8_CACHED_DISTANCE_NODES), 0, stream, nodes, view, leaf_to_bvh8, bvh8_parents,
        max_dists, num_primitives, num_nodes);
    VORTAN_REQUIRE_LAUNCH();
    vortan::launch<quantize_bvh8_distances_kernel>(dim3(ceil_div(num_nodes, kQuantizeBlockSize)),
                                                   dim3(kQuantizeBlockSize), 0, stream, nodes,
                                                   max_dists, num_nodes);
    VORTAN_REQUIRE_LAUNCH();
}

template void compute_max_distances<Triangle>(BVH8Node*, float const*, uint32_t const*,
                                              uint32_t const*, float*, uint32_t, uint32_t,
                                              cudaStream_t const&);
template void compute_max_distances<PointNormal>(BVH8Node*, float const*, uint32_t const*,
                                                 uint32_t const*, float*, uint32_t, uint32_t,
                                                 cudaStream_t const&);
