// One block of 128 threads per leaf tile (8 x 8 x 8 cells) of the requested block:
//
// 1. The block walks the tree for its tile, level by level: each round the threads test
//    the groups of the current list against the tile (is_far_for_tile), and a block-wide
//    scan gives every far group, near group and opened group's children its place in the
//    far, near and next lists, so that the lists (and every sum over them) come out in
//    the same order in every run. A node larger than the tile is opened when no cell of
//    the tile can take it whole (rejected_by_every_cell); every other group not far is
//    near. A cell's walk from the near groups thus takes the decisions of a walk from the
//    root below the tile's far groups.
// 2. Each warp translates every fourth far group into the tile's local expansion: the
//    lanes form the kernel's Taylor coefficients degree by degree in shared memory and
//    lane b accumulates coefficient b (and b + 32). The warps' partial sums are added in
//    warp order.
// 3. Each thread evaluates the expansion at its cells and walks the near groups for each,
//    as the traversal decides (the same far-field tests and half-precision evaluation,
//    the sub-groups of near leaves, the exact contributions of near sub-groups).
// A tile whose lists do not fit walks every cell from the root instead: slower, the same
// accuracy.
#include "kernels/grid.h"

#include "cuda_check.h"
#include "device_allocation.h"
#include "engine_units.h"
#include "kernels/node_approx.cuh"
#include "ops/tree_loads.cuh"

#include <cmath>
#include <cstddef>

namespace vortan::kernels {
namespace {

constexpr unsigned kFullMask = 0xffffffffu;
constexpr unsigned kWarps = 4;
constexpr unsigned kThreads = 32 * kWarps;
constexpr uint32_t kListCapacity = 1024;
constexpr uint32_t kFarCapacity = 2048;
constexpr uint32_t kNearCapacity = 512;
// A walk's stack holds one entry per open node: the node's index above kSlotBits bits of
// its next slot (0 to 8). Node indices stay below 2^28: the tree has fewer internal nodes
// than leaves of 32 primitives, and primitives are fewer than 2^31.
constexpr uint32_t kWalkStack = TRAVERSAL_MAX_LEVELS;
constexpr uint32_t kSlotBits = 4;
constexpr uint32_t kSlotMask = (1u << kSlotBits) - 1;
constexpr uint32_t kLeafItem = 0x80000000u;

struct GridShared {
    Tables tables;
    uint32_t current[kListCapacity];
    uint32_t next[kListCapacity];
    uint32_t far[kFarCapacity];
    uint32_t near[kNearCapacity];
    float kernel[kWarps][LOCAL_KERNEL_TERMS + 1];
    float partial[kWarps][LOCAL_TERMS];
    float local[LOCAL_TERMS];
    uint32_t warp_sums[kWarps][3];
    uint32_t counts[4];  // current, next, far, near
    uint32_t overflow;
};

// Exclusive prefix sums over the block of three counts per thread (deterministic: the
// order of the threads); totals[k] receives the block's sum of count k.
__device__ __forceinline__ void block_scan3(uint32_t const value[3], uint32_t offset[3],
                                            uint32_t totals[3], GridShared& s) {
    unsigned const lane = threadIdx.x & 31u;
    unsigned const warp = threadIdx.x >> 5;
    uint32_t inclusive[3] = {value[0], value[1], value[2]};
    for (unsigned d = 1; d < 32; d <<= 1) {
        for (int k = 0; k < 3; ++k) {
            uint32_t const up = __shfl_up_sync(kFullMask, inclusive[k], d);
            if (lane >= d) inclusive[k] += up;
        }
    }
    if (lane == 31) {
        for (int k = 0; k < 3; ++k) s.warp_sums[warp][k] = inclusive[k];
    }
    __syncthreads();
    for (int k = 0; k < 3; ++k) {
        uint32_t before = 0, total = 0;
        for (unsigned w = 0; w < kWarps; ++w) {
            if (w < warp) before += s.warp_sums[w][k];
            total += s.warp_sums[w][k];
        }
        offset[k] = before + inclusive[k] - value[k];
        totals[k] = total;
    }
    __syncthreads();
}

// A group's centre and radius (a leaf's from its packed sphere, a node's from its record,
// each one wide load) and its expansion (four).
template <typename T>
__device__ __forceinline__ AABB item_box(GridParams<T> const& p, uint32_t item) {
    if ((item & kLeafItem) != 0) {
        return sphere_box(load_leaf_sphere(p.tree.leaf_spheres + (item & ~kLeafItem)));
    }
    return load_record(p.tree.nodes + item).getAABB();
}
template <typename T>
__device__ __forceinline__ TailorCoefficientsF16 const* item_terms(GridParams<T> const& p,
                                                                  uint32_t item) {
    return (item & kLeafItem) != 0 ? p.tree.leaf_coefficients + (item & ~kLeafItem)
                                   : p.tree.node_coefficients + item;
}

// Every stored number of the expansion finite (one that is not is never used), read from
// the stored halves and bfloat16 as they lie: a value is finite unless its exponent bits
// are all ones, before or after widening.
__device__ __forceinline__ bool finite_terms(PackedExpansion const& e) {
    uint32_t words[16];
    __builtin_memcpy(words, &e, sizeof words);
    bool finite = true;
    for (int k = 0; k < 6; ++k) {  // half pairs
        finite = finite && (words[k] & 0x7c00u) != 0x7c00u && (words[k] & 0x7c000000u) != 0x7c000000u;
    }
    for (int k = 6; k < 15; ++k) {  // bfloat16 pairs
        finite = finite && (words[k] & 0x7f80u) != 0x7f80u && (words[k] & 0x7f800000u) != 0x7f800000u;
    }
    return finite;
}

// The children of node `item` in slot order: leaves marked with kLeafItem, internal
// nodes numbered from child_base; returns their count.
template <typename T>
__device__ __forceinline__ uint32_t item_children(GridParams<T> const& p, uint32_t item,
                                                  uint32_t children[8]) {
    static_assert(offsetof(BVH8Node, child_base) == 0 && offsetof(BVH8Node, child_meta) == 30);
    // Only the first word (child_base) and the last (max_distance, child_meta) are read.
    uint4 const* words = reinterpret_cast<uint4 const*>(p.tree.nodes + item);
    uint4 const first = __ldg(words);
    uint4 const last = __ldg(words + 1);
    uint32_t const child_meta = last.w >> 16;
    LeafPointers const leaves = load_record(p.tree.leaf_pointers + item);
    uint32_t internal = first.x;
    uint32_t count = 0;
    for (uint32_t slot = 0; slot < 8; ++slot) {
        ChildType const type = static_cast<ChildType>((child_meta >> (2u * slot)) & 3u);
        if (type == ChildType::Leaf) {
            children[count++] = kLeafItem | static_cast<uint32_t>(leaves.leaf_index[slot]);
        } else if (type != ChildType::Empty) {
            children[count++] = internal++;
        }
    }
    return count;
}

// The first child of node `node` in slot `slot` or after, as an item (leaves marked with
// kLeafItem); `slot` becomes its slot. False when there is none.
template <typename T>
__device__ __forceinline__ bool next_child(GridParams<T> const& p, uint32_t node, uint32_t& slot,
                                           uint32_t& child) {
    uint4 const* words = reinterpret_cast<uint4 const*>(p.tree.nodes + node);
    uint32_t const child_meta = __ldg(words + 1).w >> 16;
    for (; slot < 8; ++slot) {
        ChildType const type = static_cast<ChildType>((child_meta >> (2u * slot)) & 3u);
        if (type == ChildType::Leaf) {
            child = kLeafItem | static_cast<uint32_t>(__ldg(p.tree.leaf_pointers[node].leaf_index + slot));
            return true;
        }
        if (type != ChildType::Empty) {
            // Internal children are numbered from child_base in slot order.
            uint32_t before = 0;
            for (uint32_t k = 0; k < slot; ++k) {
                ChildType const other = static_cast<ChildType>((child_meta >> (2u * k)) & 3u);
                before += other != ChildType::Leaf && other != ChildType::Empty ? 1u : 0u;
            }
            child = __ldg(words).x + before;
            return true;
        }
    }
    return false;
}

// The sum at q (engine units) over the groups below `item`, as the traversal decides:
// far groups by their expansion (unless it is not finite); below a leaf too close for its
// own, its sub-groups, each by its expansion where it passes the same test at sqrt(2) beta,
// the others exactly. `terms` counts the primitives summed exactly. Depth first in slot
// order, the stack one entry per open node (its index and the next slot to visit), so
// that every tree construction builds (at most TRAVERSAL_MAX_LEVELS levels) fits; NaN
// should one not.
template <typename T>
__device__ float walk_item(GridParams<T> const& p, uint32_t item, Vec3 const& q, float beta2,
                           float subgroup_beta2, float lambda, float clearance, uint32_t& terms) {
    uint32_t stack[kWalkStack];
    uint32_t depth = 0;
    float sum = 0.0f;
    uint32_t const n = p.tree.num_primitives;
    uint32_t g = item;
    for (;;) {
        AABB const box = item_box(p, g);
        bool taken = false;
        if (should_node_be_approximated(q, box, beta2) && is_clear_of_regularisation(q, box, clearance)) {
            float const value = compute_node_approximation(q, box.com, load_expansion(item_terms(p, g)));
            if (is_finite(value)) {
                sum += value;
                taken = true;
            }
        }
        if (!taken && (g & kLeafItem) != 0) {
            uint32_t const leaf = g & ~kLeafItem;
            uint32_t const first = leaf * LEAF_SIZE;
            uint32_t const last = first + LEAF_SIZE < n ? first + LEAF_SIZE : n;
            for (uint32_t k = 0; k * SUBGROUP_SLOTS < last - first; ++k) {
                uint32_t const subgroup = leaf * SUBGROUPS_PER_LEAF + k;
                SubgroupSphere const sphere = load_record(p.tree.subgroup_spheres + subgroup);
                if (is_far_field(q, sphere.com, sphere.radius, subgroup_beta2, clearance)) {
                    float const value = compute_node_approximation(
                        q, sphere.com, load_expansion(p.tree.subgroup_coefficients + subgroup));
                    // An expansion that overflowed half precision is never accepted.
                    if (is_finite(value)) {
                        sum += value;
                        continue;
                    }
                }
                uint32_t const from = first + k * SUBGROUP_SLOTS;
                uint32_t const to = from + SUBGROUP_SLOTS < last ? from + SUBGROUP_SLOTS : last;
                for (uint32_t i = from; i < to; ++i) {
                    sum += T::load(p.tree.geometry, i, n).contributionToQuery(q, lambda);
                }
                terms += to - from;
            }
        } else if (!taken) {
            if (depth == kWalkStack) {
                return NAN;
            }
            stack[depth++] = g << kSlotBits;  // from its first slot
        }
        // The next group: the next child of the deepest open node that has one.
        bool found = false;
        while (depth > 0 && !found) {
            uint32_t const node = stack[depth - 1] >> kSlotBits;
            uint32_t slot = stack[depth - 1] & kSlotMask;
            found = next_child(p, node, slot, g);
            if (found) {
                stack[depth - 1] = node << kSlotBits | (slot + 1);
            } else {
                --depth;
            }
        }
        if (!found) {
            return sum;
        }
    }
}

// Cell c (row-major) of a tile's cells: its global indices, whether it lies in the
// requested block, its position in engine units and its place in the output.
struct TileCell {
    bool inside;
    Vec3 q;
    std::size_t out;
};
template <typename T>
__device__ __forceinline__ TileCell tile_cell(GridParams<T> const& p, GridTile const& tile,
                                              uint32_t const extent[3], uint32_t c) {
    uint32_t const idx[3] = {tile.lo[0] + c / (extent[1] * extent[2]),
                             tile.lo[1] + (c / extent[2]) % extent[1], tile.lo[2] + c % extent[2]};
    TileCell cell{true, {}, 0};
    for (int d = 0; d < 3; ++d) {
        cell.inside = cell.inside && idx[d] >= p.block_start[d] && idx[d] - p.block_start[d] < p.block_shape[d];
    }
    float const s = p.tree.engine_scale;
    cell.q = {grid_coordinate(p.origin[0], p.spacing[0], idx[0]) * s,
              grid_coordinate(p.origin[1], p.spacing[1], idx[1]) * s,
              grid_coordinate(p.origin[2], p.spacing[2], idx[2]) * s};
    cell.out = (std::size_t(idx[0] - p.block_start[0]) * p.block_shape[1] + (idx[1] - p.block_start[1])) *
                   p.block_shape[2] + (idx[2] - p.block_start[2]);
    return cell;
}

// True when no cell of the tile can take the group (centre c, far-field radius r) by its
// expansion: the tile's farthest corner lies within beta r of the centre (or, for points,
// within the regularisation clearance of the group), with a margin for the rounding of
// the cells' own float test. Only such a node is opened by the tile: one that some cell
// may take is left near whole, so that each cell's walk from it accepts the same groups
// as a walk from the root. (Opening it made the cells that would take it test its
// children at beta instead, many small expansions each at the edge of acceptance: 1.8
// times compute's error at beta 1.5.)
template <typename T>
__device__ __forceinline__ bool rejected_by_every_cell(GridParams<T> const& p, GridTile const& t,
                                                       Vec3 const& c, float r, float beta,
                                                       float clearance) {
    double const centre[3] = {c.x, c.y, c.z};
    double far2 = 0.0, size = 0.0;
    for (int d = 0; d < 3; ++d) {
        double const s = p.tree.engine_scale;
        double const a = double(grid_coordinate(p.origin[d], p.spacing[d], t.lo[d])) * s;
        double const b = double(grid_coordinate(p.origin[d], p.spacing[d], t.hi[d] - 1)) * s;
        double const reach = fmax(fabs(centre[d] - a), fabs(centre[d] - b));
        far2 += reach * reach;
        size += fabs(centre[d]) + fabs(a) + fabs(b);
    }
    double const farthest = sqrt(far2);
    double const reach = farthest + 1e-5 * (farthest + size);
    bool rejected = reach < double(beta) * double(r);
    if (clearance >= 0.0f) {
        rejected = rejected || reach < double(r) + double(clearance);
    }
    return rejected;  // false for NaN
}

template <typename T>
__global__ void __launch_bounds__(kThreads)
    compute_grid_kernel(GridParams<T> const p, Tables const* tables, float lambda,
                        float clearance, uint32_t first_tile_x, uint32_t first_tile_y,
                        uint32_t first_tile_z, uint32_t tiles_y, uint32_t tiles_z) {
    __shared__ GridShared s;
    unsigned const tid = threadIdx.x;
    unsigned const lane = tid & 31u;
    unsigned const warp = tid >> 5;
    uint32_t const t = blockIdx.x;
    uint32_t const coords[3] = {first_tile_x + t / (tiles_y * tiles_z),
                                first_tile_y + (t / tiles_z) % tiles_y, first_tile_z + t % tiles_z};
    GridTile const tile = grid_tile(p, 0, coords);
    float const beta = p.tree.beta;

    uint32_t const extent[3] = {tile.hi[0] - tile.lo[0], tile.hi[1] - tile.lo[1], tile.hi[2] - tile.lo[2]};
    uint32_t const cells = extent[0] * extent[1] * extent[2];

    if (p.tree.num_primitives <= LEAF_SIZE) {  // no tree: every cell summed exactly
        for (uint32_t c = tid; c < cells; c += kThreads) {
            TileCell const cell = tile_cell(p, tile, extent, c);
            if (!cell.inside) continue;
            float sum = 0.0f;
            for (uint32_t i = 0; i < p.tree.num_primitives; ++i) {
                sum += T::load(p.tree.geometry, i, p.tree.num_primitives).contributionToQuery(cell.q, lambda);
            }
            p.output[cell.out] = sum;
            if (p.tree.exact_terms != nullptr) {
                p.tree.exact_terms[cell.out] = p.tree.num_primitives;
            }
        }
        return;
    }

    // The tables, once per block.
    for (uint32_t w = tid; w < sizeof(Tables) / sizeof(uint32_t); w += kThreads) {
        reinterpret_cast<uint32_t*>(&s.tables)[w] = __ldg(reinterpret_cast<uint32_t const*>(tables) + w);
    }
    if (tid == 0) {
        s.current[0] = 0;  // the root
        s.counts[0] = 1;
        s.counts[2] = 0;
        s.counts[3] = 0;
        s.overflow = 0;
    }
    __syncthreads();

    // 1. The lists, level by level.
    while (s.counts[0] > 0) {
        uint32_t const current_count = s.counts[0];
        if (tid == 0) s.counts[1] = 0;
        __syncthreads();
        for (uint32_t base = 0; base < current_count; base += kThreads) {
            uint32_t const index = base + tid;
            uint32_t item = 0;
            uint32_t value[3] = {0, 0, 0};  // far, near, children
            uint32_t children[8];
            if (index < current_count) {
                item = s.current[index];
                AABB const box = item_box(p, item);
                float const radius = far_field_radius(box.radius);
                bool const finite = finite_terms(load_expansion(item_terms(p, item)));
                if (finite && is_far_for_tile(tile, box.com.x, box.com.y, box.com.z, radius, beta, clearance)) {
                    value[0] = 1;
                } else if ((item & kLeafItem) == 0 && double(radius) > tile.radius &&
                           (!finite || rejected_by_every_cell(p, tile, box.com, radius, beta, clearance))) {
                    value[2] = item_children(p, item, children);
                } else {
                    value[1] = 1;
                }
            }
            uint32_t offset[3], totals[3];
            block_scan3(value, offset, totals, s);
            uint32_t const far_at = s.counts[2] + offset[0];
            uint32_t const near_at = s.counts[3] + offset[1];
            uint32_t const next_at = s.counts[1] + offset[2];
            bool const fits = s.counts[2] + totals[0] <= kFarCapacity &&
                              s.counts[3] + totals[1] <= kNearCapacity &&
                              s.counts[1] + totals[2] <= kListCapacity;
            if (fits) {
                if (value[0] != 0) s.far[far_at] = item;
                if (value[1] != 0) s.near[near_at] = item;
                for (uint32_t k = 0; k < value[2]; ++k) s.next[next_at + k] = children[k];
            }
            __syncthreads();
            if (tid == 0) {
                if (fits) {
                    s.counts[2] += totals[0];
                    s.counts[3] += totals[1];
                    s.counts[1] += totals[2];
                } else {
                    s.overflow = 1;
                }
            }
            __syncthreads();
        }
        uint32_t const next_count = s.overflow != 0 ? 0u : s.counts[1];
        for (uint32_t k = tid; k < next_count; k += kThreads) s.current[k] = s.next[k];
        __syncthreads();
        if (tid == 0) s.counts[0] = next_count;
        __syncthreads();
    }
    if (s.overflow != 0) {  // every cell walks from the root, without an expansion
        if (tid == 0) {
            s.counts[2] = 0;
            s.counts[3] = 1;
            s.near[0] = 0;
        }
        __syncthreads();
    }

    // 2. The far groups into the tile's expansion, a warp per group.
    // Offsets from the tile's centre in float: a cell or group lies within a few tile radii
    // of it, so the centre's rounding moves an offset by about 1e-5 of the tile's scale, far
    // below the expansion's error, and the device does no double division.
    float const inv_scale = 1.0f / static_cast<float>(tile.scale);
    Vec3 const centre{static_cast<float>(tile.centre[0]), static_cast<float>(tile.centre[1]),
                      static_cast<float>(tile.centre[2])};
    float acc0 = 0.0f, acc1 = 0.0f;
    uint32_t const far_count = s.counts[2];
    for (uint32_t f = warp; f < far_count; f += kWarps) {
        uint32_t const item = s.far[f];
        AABB const box = item_box(p, item);
        TailorCoefficients const c = TailorCoefficients::from_f16(load_record(item_terms(p, item)));
        float const a[3] = {c.zero_order.x, c.zero_order.y, c.zero_order.z};
        float const b_sym[6] = {c.first_order.m[0][0], 0.5f * (c.first_order.m[0][1] + c.first_order.m[1][0]),
                                0.5f * (c.first_order.m[0][2] + c.first_order.m[2][0]), c.first_order.m[1][1],
                                0.5f * (c.first_order.m[1][2] + c.first_order.m[2][1]), c.first_order.m[2][2]};
        float moments[LOCAL_MOMENTS];
        scaled_moments(s.tables, a, b_sym, c.second_order.data, inv_scale, moments);
        float const r[3] = {(box.com.x - centre.x) * inv_scale, (box.com.y - centre.y) * inv_scale,
                            (box.com.z - centre.z) * inv_scale};
        // The kernel's coefficients degree by degree (each reads the two degrees below).
        float* const u = s.kernel[warp];
        float const r2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
        if (lane == 0) {
            u[0] = 1.0f / sqrtf(r2);
            u[LOCAL_KERNEL_TERMS] = 0.0f;
        }
        __syncwarp();
        float const inv_r2 = 1.0f / r2;
        for (int n = 1; n <= LOCAL_MAX_DEGREE; ++n) {
            int const first = terms_below(n);
            int const last = terms_below(n + 1);
            for (int k = first + static_cast<int>(lane); k < last; k += 32) {
                float one = 0.0f, two = 0.0f;
                for (int i = 0; i < 3; ++i) {
                    one += r[i] * u[s.tables.minus_one[k][i]];
                    two += u[s.tables.minus_two[k][i]];
                }
                u[k] = (one * s.tables.c1[k] - two * s.tables.c2[k]) * inv_r2;
            }
            __syncwarp();
        }
        acc0 += local_coefficient(s.tables, static_cast<int>(lane), moments, u);
        if (lane + 32 < static_cast<unsigned>(LOCAL_TERMS)) {
            acc1 += local_coefficient(s.tables, static_cast<int>(lane) + 32, moments, u);
        }
        __syncwarp();
    }
    if (lane < static_cast<unsigned>(LOCAL_TERMS)) s.partial[warp][lane] = acc0;
    if (lane + 32 < static_cast<unsigned>(LOCAL_TERMS)) s.partial[warp][lane + 32] = acc1;
    __syncthreads();
    if (tid < static_cast<unsigned>(LOCAL_TERMS)) {
        float sum = 0.0f;
        for (unsigned w = 0; w < kWarps; ++w) sum += s.partial[w][tid];
        s.local[tid] = sum;
    }
    __syncthreads();

    // 3. The cells: the expansion, then the near groups.
    float const beta2 = beta * beta;
    float const subgroup_beta2 = SUBGROUP_BETA2_FACTOR * beta2;
    uint32_t const near_count = s.counts[3];
    for (uint32_t c = tid; c < cells; c += kThreads) {
        TileCell const cell = tile_cell(p, tile, extent, c);
        if (!cell.inside) continue;
        Vec3 const q = cell.q;
        float const y[3] = {(q.x - centre.x) * inv_scale, (q.y - centre.y) * inv_scale,
                            (q.z - centre.z) * inv_scale};
        float value = evaluate_local(s.local, y[0], y[1], y[2]);
        uint32_t terms = 0;
        for (uint32_t k = 0; k < near_count; ++k) {
            value += walk_item(p, s.near[k], q, beta2, subgroup_beta2, lambda, clearance, terms);
        }
        p.output[cell.out] = value;
        if (p.tree.exact_terms != nullptr) {
            p.tree.exact_terms[cell.out] = terms;
        }
    }
}

}  // namespace

template <typename T>
void compute_grid(GridParams<T> const& params, cudaStream_t const& stream) {
    uint32_t first[3], count[3];
    uint64_t tiles = 1;
    for (int d = 0; d < 3; ++d) {
        first[d] = params.block_start[d] / GRID_TILE_CELLS;
        uint32_t const last = (params.block_start[d] + params.block_shape[d] - 1) / GRID_TILE_CELLS;
        count[d] = last - first[d] + 1;
        tiles *= count[d];
    }
    if (tiles == 0) {
        return;
    }
    // The tables in device memory for the launch, copied from the host's constant copy;
    // released on the stream after the launch, also when it fails. A failed allocation
    // raises DeviceAllocationError and leaves no runtime error behind.
    vortan_cuda::StreamBuffer<Tables> const tables(1, stream);
    VORTAN_CUDA_REQUIRE(cudaMemcpyAsync(tables.get(), &LOCAL_TABLES, sizeof(Tables), cudaMemcpyHostToDevice, stream));
    // One block per leaf tile; the grid's x dimension holds up to 2^31 - 1 blocks, and a
    // block of at most 2^31 cells has fewer tiles than that.
    // The regularisation scale in engine units, like the cells and the primitives.
    float const epsilon = to_engine_length(params.tree.epsilon, params.tree.engine_scale);
    vortan::launch<compute_grid_kernel<T>>(dim3(static_cast<unsigned>(tiles)), dim3(kThreads), 0, stream,
                                           params, static_cast<Tables const*>(tables.get()),
                                           1.0f / epsilon, regularisation_clearance<T>(epsilon),
                                           first[0], first[1], first[2], count[1], count[2]);
    VORTAN_REQUIRE_LAUNCH();
}

template void compute_grid<Triangle>(GridParams<Triangle> const&, cudaStream_t const&);
template void compute_grid<PointNormal>(GridParams<PointNormal> const&, cudaStream_t const&);

}  // namespace vortan::kernels
