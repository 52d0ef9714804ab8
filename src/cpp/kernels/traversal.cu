#include "kernels/traversal.h"

#include "cuda_check.h"
#include "engine_units.h"
#include "kernels/node_approx.cuh"

#include <climits>
#include <cmath>
#include <type_traits>

namespace {

constexpr unsigned kFullMask = 0xffffffffu;
constexpr unsigned kLeafSize = 32;
constexpr unsigned kWarpsPerBlock = 4;
constexpr unsigned kTraversalBlockSize = 32 * kWarpsPerBlock;
constexpr unsigned kSingleLeafBlockSize = 256;
// A leaf needed by at least this many lanes of a warp is summed query by query, each lane
// over the leaf's primitives (one contribution per lane and primitive, no collective);
// fewer needing lanes share the leaf transposed, one query after another across the warp.
constexpr int kQueryMajorLanes = 16;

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
constexpr uint32_t kRemainingMask = (1u << kRemainingBits) - 1;

// One warp's slice of the shared caches: the node being visited, its leaf numbers and
// the expansion being evaluated. Each is filled by the whole warp and read by every lane.
struct alignas(64) WarpCaches {
    TailorCoefficientsF16 current_tailor_coefficients_cache;  // 64 bytes
    BVH8Node current_node_cache;                              // 32-byte aligned
    LeafPointers shared_leaf_ptrs;
};

}  // namespace

// Lane `lane` copies 32-bit word `lane` of the record (lanes beyond the record's size do
// nothing) through the read-only path. The warp must meet at __syncwarp before reading.
template <typename T>
__device__ __forceinline__ void load_shared_cooperative(T* destination, T const* source,
                                                        unsigned int lane) {
    static_assert(sizeof(T) % sizeof(uint32_t) == 0 && sizeof(T) <= 32 * sizeof(uint32_t));
    if (lane < sizeof(T) / sizeof(uint32_t)) {
        reinterpret_cast<uint32_t*>(destination)[lane] =
            __ldg(reinterpret_cast<uint32_t const*>(source) + lane);
    }
}

// Butterfly sum over the warp (distances 16, 8, 4, 2, 1): every lane ends with the same
// total, formed in the same order whatever the lane.
__device__ __forceinline__ float warp_reduce_add_xor(float v) {
    for (int distance = 16; distance > 0; distance >>= 1) {
        v = v + __shfl_xor_sync(kFullMask, v, distance);
    }
    return v;
}

// One query's leaf total formed by one lane in the order of the butterfly above: the slots
// that differ in bit 4 are paired first, then bit 3, ..., so that the sum has the bits of
// warp_reduce_add_xor over the slots' contributions (absent slots are exactly 0).
template <typename T>
__device__ __forceinline__ float leaf_total_in_butterfly_order(T const* leaf, uint32_t present,
                                                               Vec3 const& q, float lambda) {
    float total = 0.0f;
    for (unsigned b0 = 0; b0 < 2; ++b0) {
        float t1 = 0.0f;
        for (unsigned b1 = 0; b1 < 2; ++b1) {
            float t2 = 0.0f;
            for (unsigned b2 = 0; b2 < 2; ++b2) {
                float t3 = 0.0f;
                for (unsigned b3 = 0; b3 < 2; ++b3) {
                    float t4 = 0.0f;
                    for (unsigned b4 = 0; b4 < 2; ++b4) {
                        unsigned const slot = b0 | b1 << 1 | b2 << 2 | b3 << 3 | b4 << 4;
                        float const c =
                            slot < present ? leaf[slot].contributionToQuery(q, lambda) : 0.0f;
                        t4 = b4 == 0 ? c : t4 + c;  // a select, not 0 + c: keeps a -0
                    }
                    t3 = b3 == 0 ? t4 : t3 + t4;
                }
                t2 = b2 == 0 ? t3 : t2 + t3;
            }
            t1 = b1 == 0 ? t2 : t1 + t2;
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

// The two fields of a leaf's box record that the far-field test reads.
__device__ __forceinline__ AABB load_leaf_sphere(AABB const* box) {
    AABB sphere{};
    sphere.com = load_vec3(&box->com);
    sphere.radius = __ldg(&box->radius);
    return sphere;
}


// Whether a group may be replaced by its expansion for this query.
__device__ __forceinline__ bool is_far(Vec3 const& q, AABB const& box, float beta2,
                                       float clearance) {
    return should_node_be_approximated(q, box, beta2) &&
           is_clear_of_regularisation(q, box, clearance);
}

// The expansion cached for the warp, evaluated at the lane's query (engine units).
__device__ __forceinline__ float evaluate_cached(WarpCaches const& cache, Vec3 const& q,
                                                 Vec3 const& centre) {
    TailorCoefficientsF16 const& e = cache.current_tailor_coefficients_cache;
    return compute_node_approximation(q, centre, e.zero_order, e.first_order, e.second_order);
}

}  // namespace

// One warp walks the tree for 32 queries at a time (see the header). Lanes without a
// query (skip = -1) still hold primitives in the leaf stage. skip is the stack position
// from which on the entries belong to a subtree the lane has already accounted for.
template <typename T>
__global__ void __launch_bounds__(kTraversalBlockSize) compute_winding_numbers_kernel(
    Vec3 const* queries, uint32_t const* query_order, BVH8Node const* nodes,
    LeafPointers const* leaf_pointers, TailorCoefficientsF16 const* node_coefficients,
    TailorCoefficientsF16 const* leaf_coefficients, AABB const* leaf_aabbs,
    SoAView<T> geometry, uint32_t num_queries, uint32_t num_primitives, float* output,
    uint32_t* work_counter, float beta2, float lambda, float engine_scale,
    float clearance) {
    __shared__ uint32_t shared_stack[kWarpsPerBlock][kStackCapacity];
    __shared__ WarpCaches warp_caches[kWarpsPerBlock];
    __shared__ T shared_leaf_geometry[kWarpsPerBlock][kLeafSize];

    unsigned const lane = threadIdx.x & 31u;
    unsigned const warp = threadIdx.x >> 5;
    uint32_t* const stack = shared_stack[warp];
    WarpCaches& cache = warp_caches[warp];
    T* const leaf_geometry = shared_leaf_geometry[warp];

    for (;;) {
        uint32_t base = 0;
        if (lane == 0) {
            base = atomicAdd(work_counter, 32u);
        }
        base = __shfl_sync(kFullMask, base, 0);
        if (base >= num_queries) {
            return;
        }
        uint32_t const position = base + lane;
        bool const has_query = position < num_queries;
        uint32_t query_index = 0;
        Vec3 q{0.0f, 0.0f, 0.0f};
        bool finite_query = false;
        int skip = -1;
        if (has_query) {
            query_index = __ldg(query_order + position);
            Vec3 const caller_q = load_vec3(queries + query_index);
            // A non-finite query takes no part (its result is NaN, written below).
            finite_query = is_finite_point(caller_q);
            if (finite_query) {
                q = to_engine_units(caller_q, engine_scale);
                skip = INT_MAX;
            }
        }
        float sum = 0.0f;

        uint32_t node = 0;  // the root
        int from = -1;      // stack position the node was taken from (none for the root)
        uint32_t size = 0;
        for (;;) {
            load_shared_cooperative(&cache.current_node_cache, nodes + node, lane);
            __syncwarp();
            BVH8Node const& current = cache.current_node_cache;
            uint32_t const meta = current.child_meta;
            uint32_t const child_base = current.child_base;
            AABB const box = current.getAABB();
            // Per slot: bit 2k set for Internal (and the unused code 3), Leaf is code 2.
            uint32_t const internal_slots = meta & 0x5555u;
            uint32_t leaf_slots = (meta >> 1) & 0x5555u & ~internal_slots;
            uint32_t const internal_count = __popc(internal_slots);

            bool const takes_part = from < skip;
            if (takes_part) {
                skip = INT_MAX;
            }
            bool const test = takes_part && is_far(q, box, beta2, clearance);
            bool accepted = false;
            if (__any_sync(kFullMask, test)) {
                load_shared_cooperative(&cache.current_tailor_coefficients_cache,
                                        node_coefficients + node, lane);
                __syncwarp();
                if (test) {
                    float const value = evaluate_cached(cache, q, box.com);
                    // An expansion that overflowed half precision is never accepted.
                    if (is_finite(value)) {
                        sum += value;
                        skip = static_cast<int>(size);
                        accepted = true;
                    }
                }
            }
            bool const needs = takes_part && !accepted;
            if (__any_sync(kFullMask, needs)) {
                if (leaf_slots != 0) {
                    load_shared_cooperative(&cache.shared_leaf_ptrs, leaf_pointers + node, lane);
                    __syncwarp();
                }
                while (leaf_slots != 0) {
                    unsigned const slot = static_cast<unsigned>(__ffs(leaf_slots) - 1) >> 1;
                    leaf_slots &= leaf_slots - 1;
                    uint32_t const leaf =
                        static_cast<uint32_t>(cache.shared_leaf_ptrs.leaf_index[slot]);

                    AABB const leaf_box = load_leaf_sphere(leaf_aabbs + leaf);
                    bool const leaf_test = needs && is_far(q, leaf_box, beta2, clearance);
                    bool leaf_accepted = false;
                    if (__any_sync(kFullMask, leaf_test)) {
                        load_shared_cooperative(&cache.current_tailor_coefficients_cache,
                                                leaf_coefficients + leaf, lane);
                        __syncwarp();
                        if (leaf_test) {
                            float const value = evaluate_cached(cache, q, leaf_box.com);
                            if (is_finite(value)) {
                                sum += value;
                                leaf_accepted = true;
                            }
                        }
                    }
                    unsigned mask = __ballot_sync(kFullMask, needs && !leaf_accepted);
                    if (mask == 0) {
                        continue;
                    }
                    // Lane l loads primitive 32 leaf + l (every lane, also one without
                    // a query); both forms below give every query the same bits.
                    uint32_t const primitive = leaf * kLeafSize + lane;
                    bool const has_primitive = primitive < num_primitives;
                    T const element = T::load(geometry, primitive, num_primitives);
                    if (__popc(mask) >= kQueryMajorLanes) {
                        // Query-major: each needing lane sums the whole leaf itself.
                        leaf_geometry[lane] = element;
                        __syncwarp();
                        if ((mask >> lane) & 1u) {
                            uint32_t const present = min(num_primitives - leaf * kLeafSize, kLeafSize);
                            sum += leaf_total_in_butterfly_order(leaf_geometry, present, q, lambda);
                        }
                        __syncwarp();  // nobody refills the tile while a lane still reads it
                        continue;
                    }
                    // Transposed: the warp sums the leaf for one needing query after
                    // another, lane l with its own primitive.
                    while (mask != 0) {
                        int const source = __ffs(static_cast<int>(mask)) - 1;
                        mask &= mask - 1;
                        Vec3 const p{__shfl_sync(kFullMask, q.x, source),
                                     __shfl_sync(kFullMask, q.y, source),
                                     __shfl_sync(kFullMask, q.z, source)};
                        float const c = has_primitive ? element.contributionToQuery(p, lambda)
                                                      : 0.0f;
                        float const total = warp_reduce_add_xor(c);
                        if (static_cast<int>(lane) == source) {
                            sum += total;
                        }
                    }
                }
                if (internal_count != 0) {
                    if (size < kStackCapacity) {
                        if (lane == 0) {
                            stack[size] = child_base << kRemainingBits | internal_count;
                        }
                        ++size;
                    } else if (needs) {
                        // Only a tree deeper than construction allows gets here: the
                        // children cannot be visited, and a sum without them must not
                        // pass for an answer (the skip is moot: it stays NaN).
                        sum = __int_as_float(0x7fc00000);
                    }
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
        if (has_query) {
            output[query_index] = finite_query ? sum : NAN;
        }
    }
}

// At most 32 primitives (one leaf, no tree): every thread sums all of them in order.
template <typename T>
__global__ void __launch_bounds__(kSingleLeafBlockSize) compute_winding_numbers_single_leaf_kernel(
    Vec3 const* queries, uint32_t const* query_order, SoAView<T> geometry,
    uint32_t num_queries, uint32_t num_primitives, float* output, float lambda,
    float engine_scale) {
    __shared__ T shared_geometry[kLeafSize];
    unsigned const t = threadIdx.x;
    if (t < num_primitives) {
        shared_geometry[t] = T::load(geometry, t, num_primitives);
    }
    __syncthreads();
    uint32_t const i = blockIdx.x * blockDim.x + t;
    if (i >= num_queries) {
        return;
    }
    uint32_t const query_index = query_order[i];
    Vec3 const caller_q = queries[query_index];
    Vec3 const q = to_engine_units(caller_q, engine_scale);
    float sum = 0.0f;
    for (uint32_t k = 0; k < num_primitives; ++k) {
        sum = sum + shared_geometry[k].contributionToQuery(q, lambda);
    }
    output[query_index] = is_finite_point(caller_q) ? sum : NAN;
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
    if (params.num_primitives <= kLeafSize) {
        unsigned const blocks = static_cast<unsigned>(
            (static_cast<uint64_t>(params.num_queries) + (kSingleLeafBlockSize - 1)) >> 8);
        vortan::launch<compute_winding_numbers_single_leaf_kernel<T>>(
            dim3(blocks), dim3(kSingleLeafBlockSize), 0, stream, params.queries,
            params.query_order, params.geometry, params.num_queries, params.num_primitives,
            params.output, lambda, params.engine_scale);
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
        dim3(kTraversalBlockSize), 0, stream, params.queries, params.query_order, params.nodes,
        params.leaf_pointers, params.node_coefficients, params.leaf_coefficients,
        params.leaf_aabbs, params.geometry, params.num_queries, params.num_primitives,
        params.output, params.work_counter, params.beta * params.beta, lambda,
        params.engine_scale, clearance);
    VORTAN_REQUIRE_LAUNCH();
}

template void compute_winding_numbers<Triangle>(ComputeWindingNumbersParams<Triangle> const&,
                                                int, cudaStream_t const&);
template void compute_winding_numbers<PointNormal>(
    ComputeWindingNumbersParams<PointNormal> const&, int, cudaStream_t const&);
