#include "kernels/traversal.h"

#include "cuda_check.h"
#include "engine_units.h"
#include "kernels/node_approx.cuh"
#include "ops/tree_loads.cuh"

#include <climits>
#include <cstddef>
#include <cmath>
#include <type_traits>

using vortan::LeafSphere;
using vortan::SUBGROUPS_PER_LEAF;
using vortan::SUBGROUP_BETA2_FACTOR;
using vortan::SUBGROUP_SLOTS;
using vortan::SubgroupSphere;
using vortan::TRAVERSAL_MAX_LEVELS;
using vortan::regularisation_clearance;
using vortan::subgroup_record;
using vortan::to_engine_length;
using vortan::to_engine_units;

namespace {

constexpr unsigned kFullMask = 0xffffffffu;
constexpr unsigned kWarpsPerBlock = 4;
constexpr unsigned kTraversalBlockSize = 32 * kWarpsPerBlock;
// Blocks resident per sm_80 multiprocessor the kernel is built for: 32 of its 64 warps,
// which leaves each thread 64 registers. At 9 blocks (36 warps, 56 registers) the triangle
// kernel fitted until the query-major sum skipped the sub-groups no lane needs: its four
// uniform branches spilled 16 bytes there. The skip saves up to three quarters of the
// kernel's costliest loop, the ninth block an eighth more warps to hide latency with.
constexpr unsigned kTraversalBlocksPerMultiprocessor = 8;
constexpr unsigned kSingleLeafBlockSize = 256;
// A leaf needed by enough lanes of a warp is summed query by query, each lane over the
// primitives of the sub-groups it needs (one contribution per lane and primitive, no
// collective); fewer needing lanes share the leaf transposed, one query after another
// across the warp. The warp issues the query-major sum once for every sub-group some lane
// needs, whatever the number of needing lanes, the transposed one once per needing lane;
// the threshold is where both issue the same number of instructions. In the sm_80 code of
// the triangle kernel (scripts/kernel_report.py's build), the unrolled query-major sum of
// a whole leaf is 2,820 instructions (88 per primitive: three shared loads, the solid
// angle, a select and an add), 705 per sub-group, one transposed pass 110 (the solid
// angle, one shared load of the query, a five-step butterfly and the loop): break-even at
// 705 / 110 = 6.4 lanes per needed sub-group (25.6 for all four). Points take the same
// threshold (their term branches on the distance, so its count depends on the queries;
// not measured on its own).
struct LanesPerSubgroup {
    uint32_t num, den;
};
constexpr LanesPerSubgroup kQueryMajorLanesPerSubgroup{32, 5};

// The stack holds one entry per ancestor whose internal children are still to be
// visited: the index of its first internal child and, in the low bits, how many of them
// remain (visited last slot first). Visiting a node at depth d, only its d ancestors can
// hold entries, and it pushes at most one: a tree of n levels needs n entries. The binary
// radix tree splits keys of a 64-bit code and a 32-bit leaf index, every internal node at
// a strictly longer common prefix than its parent and below 96 bits, so no path holds
// more than 96 internal binary nodes; an eight-wide node is one of them and its internal
// children are strict descendants, so the eight-wide tree has at most 96 levels.
// Construction checks the level count it built against this capacity all the same.
constexpr uint32_t kStackCapacity = TRAVERSAL_MAX_LEVELS;
static_assert(kStackCapacity >= 64 + 32, "every tree built from 96-bit keys must fit");
constexpr uint32_t kRemainingBits = 4;
// Query indices stay below 2^31 (MAX_QUERIES): the top bit is free to mark a non-finite
// query, and all ones marks a lane without one.
constexpr uint32_t kNoQuery = 0xffffffffu;
constexpr uint32_t kNonFiniteQuery = 0x80000000u;
constexpr uint32_t kRemainingMask = (1u << kRemainingBits) - 1;

static_assert(offsetof(BVH8Node, com) == 16 && offsetof(BVH8Node, max_distance) == 28 &&
              sizeof(BVH8Node) == 32 && sizeof(LeafSphere) == 16,
              "a node's second 16 bytes are its sphere");

// One warp's slice of the shared caches, filled by one 16-byte load per lane of the first
// eight lanes and read by every lane: the node being visited, its expansion (then that of
// each far leaf in turn) and its leaf numbers.
struct alignas(16) WarpCaches {
    BVH8Node node;
    PackedExpansion expansion;
    LeafPointers leaf_ptrs;
};
static_assert(sizeof(BVH8Node) == 32 && sizeof(PackedExpansion) == 64 &&
              sizeof(LeafPointers) == 32 && sizeof(WarpCaches) == 128);

// A primitive as the query-major sum reads it from shared memory: whole 16-byte words,
// each a broadcast load.
template <typename T>
struct TileRecord;

template <>
struct alignas(16) TileRecord<Triangle> {
    float4 a, b, c;
    __device__ __forceinline__ static TileRecord from(Triangle const& t) {
        return {{t.v0.x, t.v0.y, t.v0.z, t.v1.x},
                {t.v1.y, t.v1.z, t.v2.x, t.v2.y},
                {t.v2.z, 0.0f, 0.0f, 0.0f}};
    }
    __device__ __forceinline__ Triangle get() const {
        return {{a.x, a.y, a.z}, {a.w, b.x, b.y}, {b.z, b.w, c.x}};
    }
};

template <>
struct alignas(16) TileRecord<PointNormal> {
    float4 a, b;
    __device__ __forceinline__ static TileRecord from(PointNormal const& p) {
        return {{p.position.x, p.position.y, p.position.z, p.normal.x},
                {p.normal.y, p.normal.z, 0.0f, 0.0f}};
    }
    __device__ __forceinline__ PointNormal get() const {
        return {{a.x, a.y, a.z}, {a.w, b.x, b.y}};
    }
};

}  // namespace

// Butterfly sum over the warp (distances 16, 8, 4, 2, 1): every lane ends with the same
// total, formed in the same order whatever the lane.
__device__ __forceinline__ float warp_reduce_add_xor(float v) {
VORTAN_UNROLL
    for (int distance = 16; distance > 0; distance >>= 1) {
        v = v + __shfl_xor_sync(kFullMask, v, distance);
    }
    return v;
}

// The leaf's primitive that lane (or tile slot) l holds in an exact sum: sub-group k's
// eight primitives go to the slots whose low two bits are k, so that the butterfly above
// sums each sub-group whole (bits 4, 3 and 2) before it joins the sub-groups (bits 1 and
// 0). All 32 stay within the leaf's own 32 consecutive primitives: the loads are as
// coalesced as in primitive order.
__host__ __device__ constexpr unsigned primitive_in_slot(unsigned slot) {
    return (slot & (SUBGROUPS_PER_LEAF - 1)) * SUBGROUP_SLOTS + slot / SUBGROUPS_PER_LEAF;
}

// One query's leaf total formed by one lane in the order of the butterfly above: the slots
// that differ in bit 4 are paired first, then bit 3, ..., so that the sum has the bits of
// warp_reduce_add_xor over the slots' contributions, where absent primitives (at or beyond
// `present`) and the sub-groups outside `groups` (bit k: sub-group k) contribute exactly 0.
// A sub-group's partial sum (bits 4, 3 and 2) is kept or replaced by 0 whole, so one
// outside `needed` (the warp's union of `groups`, the same in every lane) is not formed at
// all: a uniform branch around its eight primitives, and the same bits. Unrolled whole:
// straight-line code per sub-group, each primitive three (two for points) broadcast loads.
// (A loop over the sub-groups, a quarter of the code, spilled at the kernel's register
// bound: its loop-carried partial sums and slot addresses.)
template <typename T>
__device__ __forceinline__ float leaf_total_in_butterfly_order(TileRecord<T> const* leaf,
                                                               uint32_t groups, uint32_t needed,
                                                               uint32_t present, Vec3 const& q,
                                                               float lambda) {
    static_assert(SUBGROUP_SLOTS == 8 && SUBGROUPS_PER_LEAF == 4 &&
                      SUBGROUPS_PER_LEAF * SUBGROUP_SLOTS == LEAF_SIZE,
                  "a sub-group is the slots that share bits 0 and 1");
    float total = 0.0f;
VORTAN_UNROLL
    for (unsigned b0 = 0; b0 < 2; ++b0) {
        float t1 = 0.0f;
VORTAN_UNROLL
        for (unsigned b1 = 0; b1 < 2; ++b1) {
            unsigned const subgroup = b0 | b1 << 1;
            float t2 = 0.0f;
            if (((needed >> subgroup) & 1u) != 0) {
VORTAN_UNROLL
                for (unsigned b2 = 0; b2 < 2; ++b2) {
                    float t3 = 0.0f;
VORTAN_UNROLL
                    for (unsigned b3 = 0; b3 < 2; ++b3) {
                        float t4 = 0.0f;
VORTAN_UNROLL
                        for (unsigned b4 = 0; b4 < 2; ++b4) {
                            unsigned const slot = subgroup | b2 << 2 | b3 << 3 | b4 << 4;
                            float const c = leaf[slot].get().contributionToQuery(q, lambda);
                            float const kept = primitive_in_slot(slot) < present ? c : 0.0f;
                            t4 = b4 == 0 ? kept : t4 + kept;  // a select, not 0 + c: keeps a -0
                        }
                        t3 = b3 == 0 ? t4 : t3 + t4;
                    }
                    t2 = b2 == 0 ? t3 : t2 + t3;
                }
            }
            float const group = ((groups >> subgroup) & 1u) != 0 ? t2 : 0.0f;
            t1 = b1 == 0 ? group : t1 + group;
        }
        total = b0 == 0 ? t1 : total + t1;
    }
    return total;
}

namespace {

__device__ __forceinline__ Vec3 load_vec3(Vec3 const* p) {
    float const* f = reinterpret_cast<float const*>(p);
    return {__ldg(f), __ldg(f + 1), __ldg(f + 2)};
}

using vortan::load_expansion;
using vortan::load_leaf_sphere;
using vortan::load_record;

// A stored half radius as the far-field test takes it.
__device__ __forceinline__ float stored_radius(uint32_t bits) {
    return far_field_radius(__ushort_as_half(static_cast<unsigned short>(bits & 0xffffu)));
}


// Lanes 0 .. words - 1 each copy one 16-byte word of `source` to `destination` (shared).
// The warp must meet at __syncwarp before reading.
__device__ __forceinline__ void copy_words(uint4* destination, uint4 const* source,
                                           unsigned words, unsigned lane) {
    if (lane < words) {
        destination[lane] = __ldg(source + lane);
    }
}

}  // namespace

// One warp walks the tree for 32 queries at a time (see the header). Lanes without a
// query (skip = -1) still hold primitives in the leaf stage. skip is the stack position
// from which on the entries belong to a subtree the lane has already accounted for.
template <typename T>
__global__ void __launch_bounds__(kTraversalBlockSize, kTraversalBlocksPerMultiprocessor) compute_winding_numbers_kernel(
    ComputeWindingNumbersParams<T> const params, float beta2, float lambda, float clearance) {
    Vec3 const* const queries = params.queries;
    uint32_t const* const query_order = params.query_order;
    BVH8Node const* const nodes = params.nodes;
    LeafPointers const* const leaf_pointers = params.leaf_pointers;
    TailorCoefficientsF16 const* const node_coefficients = params.node_coefficients;
    TailorCoefficientsF16 const* const leaf_coefficients = params.leaf_coefficients;
    LeafSphere const* const leaf_spheres = params.leaf_spheres;
    SubgroupSphere const* const subgroup_spheres = params.subgroup_spheres;
    TailorCoefficientsF16 const* const subgroup_coefficients = params.subgroup_coefficients;
    SoAView<T> const geometry = params.geometry;
    uint32_t const num_queries = params.query_count != nullptr
                                     ? min(params.num_queries, __ldg(params.query_count))
                                     : params.num_queries;
    uint32_t const num_primitives = params.num_primitives;
    float const engine_scale = params.engine_scale;
    float const subgroup_beta2 = SUBGROUP_BETA2_FACTOR * beta2;
    __shared__ uint32_t shared_stack[kWarpsPerBlock][kStackCapacity];
    __shared__ WarpCaches warp_caches[kWarpsPerBlock];
    __shared__ TileRecord<T> shared_leaf_geometry[kWarpsPerBlock][LEAF_SIZE];
    __shared__ float4 shared_queries[kWarpsPerBlock][LEAF_SIZE];
    __shared__ uint32_t shared_terms[kWarpsPerBlock][LEAF_SIZE];
    __shared__ uint32_t shared_groups[kWarpsPerBlock][LEAF_SIZE];

    unsigned const lane = threadIdx.x & 31u;
    unsigned const warp = threadIdx.x >> 5;
    uint32_t* const stack = shared_stack[warp];
    WarpCaches& cache = warp_caches[warp];
    TileRecord<T>* const leaf_geometry = shared_leaf_geometry[warp];
    float4* const batch_queries = shared_queries[warp];  // the transposed sums read them
    uint32_t* const terms = shared_terms[warp];  // each lane its own, out of the registers
    uint32_t* const exact_groups_of = shared_groups[warp];  // the transposed sums read them

    for (;;) {
        uint32_t base = 0;
        if (lane == 0) {
            base = atomicAdd(params.work_counter, 32u);
        }
        base = __shfl_sync(kFullMask, base, 0);
        if (base >= num_queries) {
            return;
        }
        uint32_t const position = base + lane;
        // The lane's query index, kept in shared memory for the walk (registers are
        // scarce there): kNoQuery for none, the top bit set for a non-finite query.
        uint32_t query_word = kNoQuery;
        Vec3 q{0.0f, 0.0f, 0.0f};
        int skip = -1;
        if (position < num_queries) {
            uint32_t const query_index = __ldg(query_order + position);
            Vec3 const caller_q = load_vec3(queries + query_index);
            // A non-finite query takes no part (its result is NaN, written below).
            query_word = query_index | kNonFiniteQuery;
            if (is_finite_point(caller_q)) {
                q = to_engine_units(caller_q, engine_scale);
                skip = INT_MAX;
                query_word = query_index;
            }
        }
        float sum = 0.0f;
        terms[lane] = 0;  // primitives the lane's query summed exactly
        // Other lanes read the query only after the first node's __syncwarp below.
        batch_queries[lane] = float4{q.x, q.y, q.z, __uint_as_float(query_word)};

        uint32_t node = 0;  // the root
        int from = -1;      // stack position the node was taken from (none for the root)
        uint32_t size = 0;
        for (;;) {
            // The node, its expansion and its leaf numbers in one load of the warp.
            {
                uint4 const* source =
                    lane < 2   ? reinterpret_cast<uint4 const*>(nodes + node)
                    : lane < 6 ? reinterpret_cast<uint4 const*>(node_coefficients + node) - 2
                               : reinterpret_cast<uint4 const*>(leaf_pointers + node) - 6;
                copy_words(reinterpret_cast<uint4*>(&cache), source, 8, lane);
            }
            __syncwarp();
            // Per slot: bit 2k set for Internal (and the unused code 3), Leaf is code 2.
            uint32_t leaf_slots = (cache.node.child_meta >> 1) & 0x5555u &
                                  ~(cache.node.child_meta & 0x5555u);

            bool const takes_part = from < skip;
            if (takes_part) {
                skip = INT_MAX;
            }
            // The node, then each of its leaves. Each lane examines the group on its own:
            // its far-field test and, where far, its expansion; below a leaf it finds too
            // close, the leaf's sub-groups in turn, each tested at sqrt(2) beta and
            // expanded where far, the others left to the exact sum. One test and one
            // evaluation site for all of them, and no collective until the group is done.
            // A lane that finds a group far reads its expansion itself: the node's from the
            // warp's cache, the others straight from memory (four 16-byte loads, the same
            // addresses in every lane that reads them).
            bool needs = takes_part;  // the lane needs the current group
            bool node_needs = false;  // the lane needs the node's contents
            bool any_node_needs = false;
            uint32_t leaf = 0;
            bool at_node = true;
            for (;;) {
                bool accepted = false;
                uint32_t exact_groups = 0;  // the leaf's sub-groups the lane sums exactly
                if (needs) {
                    uint32_t const subgroups =
                        at_node ? 0u
                                : (min(num_primitives - leaf * LEAF_SIZE, LEAF_SIZE) +
                                   (SUBGROUP_SLOTS - 1)) / SUBGROUP_SLOTS;
                    // step 0: the group itself; step k + 1: the leaf's sub-group k.
                    for (uint32_t step = 0;; ++step) {
                        uint32_t const subgroup = leaf * SUBGROUPS_PER_LEAF + step - 1;
                        Vec3 centre;
                        float radius;
                        if (step == 0) {
                            LeafSphere const sphere =
                                at_node ? reinterpret_cast<LeafSphere const*>(&cache.node)[1]
                                        : load_leaf_sphere(leaf_spheres + leaf);
                            centre = sphere.com;
                            radius = stored_radius(sphere.radius);
                        } else {
                            SubgroupSphere const sphere =
                                load_record(subgroup_spheres + subgroup);
                            centre = sphere.com;
                            radius = sphere.radius;
                        }
                        bool far = false;
                        if (is_far_field(q, centre, radius, step == 0 ? beta2 : subgroup_beta2,
                                         clearance)) {
                            PackedExpansion const expansion =
                                step != 0 ? load_expansion(subgroup_coefficients + subgroup)
                                : at_node ? cache.expansion
                                          : load_expansion(leaf_coefficients + leaf);
                            float const value = compute_node_approximation(q, centre, expansion);
                            // An expansion that overflowed half precision is never accepted.
                            if (is_finite(value)) {
                                sum += value;
                                far = true;
                            }
                        }
                        if (step == 0) {
                            accepted = far;
                            if (far) {
                                break;
                            }
                        } else if (!far) {
                            exact_groups |= 1u << (step - 1);
                        }
                        if (step == subgroups) {
                            break;
                        }
                    }
                }
                if (at_node) {
                    if (accepted) {
                        skip = static_cast<int>(size);
                    }
                    node_needs = takes_part && !accepted;
                    any_node_needs = __any_sync(kFullMask, node_needs);
                    if (!any_node_needs) {
                        break;
                    }
                } else {
                    exact_groups_of[lane] = exact_groups;
                    unsigned mask = __ballot_sync(kFullMask, exact_groups != 0);
                    if (mask != 0) {
                        uint32_t const present = min(num_primitives - leaf * LEAF_SIZE, LEAF_SIZE);
                        {
                            uint32_t slots = 0;
VORTAN_UNROLL
                            for (uint32_t k = 0; k < SUBGROUPS_PER_LEAF; ++k) {
                                slots |= ((exact_groups >> k) & 1u) * (0xFFu << (SUBGROUP_SLOTS * k));
                            }
                            slots &= present == LEAF_SIZE ? kFullMask : (1u << present) - 1u;
                            terms[lane] += __popc(slots);
                        }
                        // Lane l loads the leaf's primitive in slot l (every lane, also one
                        // without a query); both forms below give every query the same bits.
                        auto own = [&] { return primitive_in_slot(lane); };
                        auto load_own = [&] {
                            return T::load(geometry, leaf * LEAF_SIZE + own(), num_primitives);
                        };
                        // The sub-groups some lane sums exactly: the query-major sum forms
                        // only those.
                        uint32_t needed = 0;
VORTAN_UNROLL
                        for (uint32_t k = 0; k < SUBGROUPS_PER_LEAF; ++k) {
                            needed |= __ballot_sync(kFullMask, ((exact_groups >> k) & 1u) != 0) != 0
                                          ? 1u << k
                                          : 0u;
                        }
                        bool const query_major = static_cast<uint32_t>(__popc(mask)) *
                                                     kQueryMajorLanesPerSubgroup.den >=
                                                 static_cast<uint32_t>(__popc(needed)) *
                                                     kQueryMajorLanesPerSubgroup.num;
                        if (query_major) {
                            leaf_geometry[lane] = TileRecord<T>::from(load_own());
                        }
                        __syncwarp();  // the tile and every lane's exact sub-groups are seen
                        if (query_major) {
                            // Query-major: each needing lane sums its sub-groups itself.
                            if (exact_groups != 0) {
                                sum += leaf_total_in_butterfly_order(leaf_geometry, exact_groups,
                                                                     needed, present, q, lambda);
                            }
                            __syncwarp();  // nobody refills the tile while a lane still reads it
                        } else {
                            // Transposed: the warp sums the leaf for one needing query
                            // after another, each lane with its own primitive where it lies
                            // in one of that query's exact sub-groups.
                            T const element = load_own();
                            bool const has_primitive = own() < present;
                            while (mask != 0) {
                                int const source = __ffs(static_cast<int>(mask)) - 1;
                                mask &= mask - 1;
                                float4 const source_q = batch_queries[source];
                                Vec3 const p{source_q.x, source_q.y, source_q.z};
                                bool const counted =
                                    has_primitive &&
                                    ((exact_groups_of[source] >> (lane % SUBGROUPS_PER_LEAF)) & 1u) != 0;
                                float const c =
                                    counted ? element.contributionToQuery(p, lambda) : 0.0f;
                                float const total = warp_reduce_add_xor(c);
                                if (static_cast<int>(lane) == source) {
                                    sum += total;
                                }
                            }
                        }
                    }
                }
                if (leaf_slots == 0) {
                    break;
                }
                unsigned const slot = static_cast<unsigned>(__ffs(leaf_slots) - 1) >> 1;
                leaf_slots &= leaf_slots - 1;
                leaf = static_cast<uint32_t>(cache.leaf_ptrs.leaf_index[slot]);
                needs = node_needs;
                at_node = false;
            }
            // The internal children, read again from the cache (unchanged until the next
            // node's load) rather than kept in registers through the walk.
            uint32_t const internal_count = __popc(cache.node.child_meta & 0x5555u);
            if (internal_count != 0 && any_node_needs) {
                if (size < kStackCapacity) {
                    if (lane == 0) {
                        stack[size] = cache.node.child_base << kRemainingBits | internal_count;
                    }
                    ++size;
                } else if (node_needs) {
                    // Only a tree deeper than construction allows gets here: the
                    // children cannot be visited, and a sum without them must not
                    // pass for an answer (the skip is moot: it stays NaN).
                    sum = __int_as_float(0x7fc00000);
                }
            }
            if (size == 0) {
                break;
            }
            // Only lane 0 touches the stack, so no warp barrier guards it.
            uint32_t entry = 0;
            if (lane == 0) {
                entry = stack[size - 1];
            }
            entry = __shfl_sync(kFullMask, entry, 0);
            uint32_t const remaining = entry & kRemainingMask;
            node = (entry >> kRemainingBits) + remaining - 1;
            from = static_cast<int>(size) - 1;
            if (remaining == 1) {
                --size;
            } else if (lane == 0) {
                stack[size - 1] = entry - 1;
            }
        }
        uint32_t const query_word_again = __float_as_uint(batch_queries[lane].w);
        if (query_word_again != kNoQuery) {
            uint32_t const query_index = query_word_again & ~kNonFiniteQuery;
            bool const finite_query = query_word_again == query_index;
            params.output[query_index] = finite_query ? sum : NAN;
            if (params.exact_terms != nullptr) {
                params.exact_terms[query_index] = terms[lane];
            }
        }
    }
}

template <typename T>
__global__ void __launch_bounds__(kSingleLeafBlockSize) compute_winding_numbers_single_leaf_kernel(
    Vec3 const* queries, uint32_t const* query_order, SoAView<T> geometry,
    uint32_t num_queries, uint32_t const* query_count, uint32_t num_primitives, float* output,
    uint32_t* exact_terms, float lambda, float engine_scale) {
    __shared__ T shared_geometry[LEAF_SIZE];
    unsigned const t = threadIdx.x;
    if (t < num_primitives) {
        shared_geometry[t] = T::load(geometry, t, num_primitives);
    }
    __syncthreads();
    uint32_t const i = blockIdx.x * blockDim.x + t;
    if (i >= num_queries || (query_count != nullptr && i >= __ldg(query_count))) {
        return;
    }
    uint32_t const query_index = query_order[i];
    Vec3 const caller_q = queries[query_index];
    Vec3 const q = to_engine_units(caller_q, engine_scale);
    float sum = 0.0f;
    for (uint32_t k = 0; k < num_primitives; ++k) {
        sum = sum + shared_geometry[k].contributionToQuery(q, lambda);
    }
    bool const finite = is_finite_point(caller_q);
    output[query_index] = finite ? sum : NAN;
    if (exact_terms != nullptr) {
        exact_terms[query_index] = finite ? num_primitives : 0;
    }
}

template <typename T>
void compute_winding_numbers(ComputeWindingNumbersParams<T> const& params, int device,
                             cudaStream_t const& stream) {
    if (params.num_queries == 0) {
        return;
    }
    // The regularisation scale in engine units, like the queries and the primitives.
    float const epsilon = to_engine_length(params.epsilon, params.engine_scale);
    float const lambda = 1.0f / epsilon;
    if (params.num_primitives <= LEAF_SIZE) {
        unsigned const blocks = static_cast<unsigned>(
            (static_cast<uint64_t>(params.num_queries) + (kSingleLeafBlockSize - 1)) >> 8);
        vortan::launch<compute_winding_numbers_single_leaf_kernel<T>>(
            dim3(blocks), dim3(kSingleLeafBlockSize), 0, stream, params.queries,
            params.query_order, params.geometry, params.num_queries, params.query_count,
            params.num_primitives, params.output, params.exact_terms, lambda, params.engine_scale);
        VORTAN_REQUIRE_LAUNCH();
        return;
    }

    // A memset needs no host variable that must outlive the asynchronous copy.
    VORTAN_CUDA_REQUIRE(cudaMemsetAsync(params.work_counter, 0, sizeof(uint32_t), stream));
    // Persistent grid: exactly as many blocks as the device holds at once. Both sizes
    // must come from the runtime; a failed query is raised, never launched from.
    int blocks_per_multiprocessor = 0;
    VORTAN_CUDA_REQUIRE(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(
        &blocks_per_multiprocessor, compute_winding_numbers_kernel<T>,
        static_cast<int>(kTraversalBlockSize), 0, cudaOccupancyDefault));
    int multiprocessors = 0;
    VORTAN_CUDA_REQUIRE(
        cudaDeviceGetAttribute(&multiprocessors, cudaDevAttrMultiProcessorCount, device));

    float const clearance = regularisation_clearance<T>(epsilon);
    vortan::launch<compute_winding_numbers_kernel<T>>(
        dim3(static_cast<unsigned>(multiprocessors * blocks_per_multiprocessor)),
        dim3(kTraversalBlockSize), 0, stream, params, params.beta * params.beta, lambda,
        clearance);
    VORTAN_REQUIRE_LAUNCH();
}

__global__ void pack_leaf_spheres_kernel(AABB const* leaf_aabbs, uint32_t leaves,
                                         LeafSphere* spheres) {
    uint32_t const k = blockIdx.x * blockDim.x + threadIdx.x;
    if (k < leaves) {
        spheres[k] = LeafSphere::of(leaf_aabbs[k]);
    }
}

void pack_leaf_spheres(AABB const* leaf_aabbs, uint32_t leaves, LeafSphere* spheres,
                       cudaStream_t stream) {
    if (leaves == 0) {
        return;
    }
    constexpr unsigned kBlock = 256;
    vortan::launch<pack_leaf_spheres_kernel>(dim3((leaves + kBlock - 1) / kBlock), dim3(kBlock), 0,
                                             stream, leaf_aabbs, leaves, spheres);
    VORTAN_REQUIRE_LAUNCH();
}

template <typename T>
__global__ void pack_subgroups_kernel(SoAView<T> geometry, uint32_t num_primitives,
                                      SubgroupSphere* spheres, TailorCoefficientsF16* coefficients) {
    uint32_t const k = blockIdx.x * blockDim.x + threadIdx.x;
    uint32_t const first = k * SUBGROUP_SLOTS;
    if (first >= num_primitives) {
        return;
    }
    SubgroupSphere sphere;
    TailorCoefficientsF16 record;
    subgroup_record<T>(geometry, num_primitives, k, sphere, record);
    spheres[k] = sphere;
    coefficients[k] = record;
}

template <typename T>
void pack_subgroups(SoAView<T> geometry, uint32_t num_primitives, SubgroupSphere* spheres,
                    TailorCoefficientsF16* coefficients, cudaStream_t stream) {
    if (num_primitives == 0) {
        return;
    }
    constexpr unsigned kBlock = 128;
    uint32_t const subgroups = (num_primitives + SUBGROUP_SLOTS - 1) / SUBGROUP_SLOTS;
    vortan::launch<pack_subgroups_kernel<T>>(dim3((subgroups + kBlock - 1) / kBlock), dim3(kBlock),
                                             0, stream, geometry, num_primitives, spheres,
                                             coefficients);
    VORTAN_REQUIRE_LAUNCH();
}

template void pack_subgroups<Triangle>(SoAView<Triangle>, uint32_t, SubgroupSphere*,
                                       TailorCoefficientsF16*, cudaStream_t);
template void pack_subgroups<PointNormal>(SoAView<PointNormal>, uint32_t, SubgroupSphere*,
                                          TailorCoefficientsF16*, cudaStream_t);

template void compute_winding_numbers<Triangle>(ComputeWindingNumbersParams<Triangle> const&,
                                                int, cudaStream_t const&);
template void compute_winding_numbers<PointNormal>(
    ComputeWindingNumbersParams<PointNormal> const&, int, cudaStream_t const&);
