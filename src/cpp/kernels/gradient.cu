#include "kernels/gradient.h"

#include "cuda_check.h"
#include "engine_units.h"
#include "kernels/brute_force.cuh"
#include "kernels/common.cuh"
#include "kernels/node_approx.cuh"
#include "ops/tree_loads.cuh"

#include <cmath>

namespace vortan::kernels {
namespace {

constexpr unsigned kGradientBlockSize = 128;
constexpr unsigned kBruteForceBlockSize = 256;
// A stack entry: the first internal child of a visited node and, in the low bits, how many
// of its internal children remain (visited last first), as in the traversal kernel: one
// entry per level.
constexpr uint32_t kRemainingBits = 4;
constexpr uint32_t kRemainingMask = (1u << kRemainingBits) - 1;

__device__ __forceinline__ Vec3 load_vec3(Vec3 const* p) {
    float const* f = reinterpret_cast<float const*>(p);
    return {load_read_only(f), load_read_only(f + 1), load_read_only(f + 2)};
}

// The far-field decision of compute_winding_numbers for one group.
__device__ __forceinline__ bool is_far(Vec3 const& q, AABB const& box, float beta2,
                                       float clearance) {
    return should_node_be_approximated(q, box, beta2) &&
           is_clear_of_regularisation(q, box, clearance);
}

// The group's expansion gradient added to `sum` when it is far and the gradient finite;
// false when the group must be taken apart.
__device__ __forceinline__ bool add_far_group(Vec3 const& q, AABB const& box,
                                              TailorCoefficientsF16 const* record, float beta2,
                                              float clearance, Vec3& sum) {
    if (!is_far(q, box, beta2, clearance)) {
        return false;
    }
    Vec3 const g = expansion_gradient(q, box.com, load_record(record));
    if (!is_finite_point(g)) {
        return false;
    }
    sum += g;
    return true;
}

template <typename T>
__device__ __forceinline__ Vec3 exact_gradient(SoAView<T> const& geometry, uint32_t first,
                                               uint32_t count, uint32_t num_primitives,
                                               Vec3 const& q, float lambda) {
    Vec3 sum{0.0f, 0.0f, 0.0f};
    for (uint32_t k = 0; k < count; ++k) {
        sum += contribution_gradient(T::load(geometry, first + k, num_primitives), q, lambda);
    }
    return sum;
}

// Below a leaf too close for its own expansion, as the traversal and the native walk
// refine: each of its sub-groups by its expansion's gradient where it passes the far-field
// test at sqrt(2) beta (and the gradient is finite), the others exactly.
template <typename T>
__device__ __forceinline__ void add_leaf_subgroups(ComputeWindingNumbersParams<T> const& walk,
                                                   uint32_t leaf, Vec3 const& q,
                                                   float subgroup_beta2, float lambda,
                                                   float clearance, Vec3& sum) {
    uint32_t const first = leaf * LEAF_SIZE;
    uint32_t const present = min(walk.num_primitives - first, LEAF_SIZE);
    for (uint32_t k = 0; k * SUBGROUP_SLOTS < present; ++k) {
        uint32_t const subgroup = leaf * SUBGROUPS_PER_LEAF + k;
        SubgroupSphere const sphere = load_record(walk.subgroup_spheres + subgroup);
        if (is_far_field(q, sphere.com, sphere.radius, subgroup_beta2, clearance)) {
            Vec3 const g =
                expansion_gradient(q, sphere.com, load_record(walk.subgroup_coefficients + subgroup));
            if (is_finite_point(g)) {
                sum += g;
                continue;
            }
        }
        uint32_t const from = k * SUBGROUP_SLOTS;
        sum += exact_gradient(walk.geometry, first + from, min(present - from, SUBGROUP_SLOTS),
                              walk.num_primitives, q, lambda);
    }
}

}  // namespace

// One thread per query position, each walking the tree alone with a stack of its own (in
// local memory, one entry per level), below near leaves their sub-groups.
template <typename T>
__global__ void __launch_bounds__(kGradientBlockSize) compute_gradients_kernel(
    ComputeGradientsParams<T> params, float beta2, float lambda, float clearance) {
    ComputeWindingNumbersParams<T> const& walk = params.walk;
    uint32_t const position = blockIdx.x * blockDim.x + threadIdx.x;
    if (position >= walk.num_queries) {
        return;
    }
    uint32_t const query_index = load_read_only(walk.query_order + position);
    Vec3 const caller_q = load_vec3(walk.queries + query_index);
    float* const out = params.gradients + 3 * static_cast<uint64_t>(query_index);
    if (!is_finite_point(caller_q)) {
        out[0] = out[1] = out[2] = NAN;
        return;
    }
    Vec3 const q = to_engine_units(caller_q, walk.engine_scale);
    float const subgroup_beta2 = SUBGROUP_BETA2_FACTOR * beta2;
    Vec3 sum{0.0f, 0.0f, 0.0f};
    if (walk.num_primitives <= LEAF_SIZE) {
        sum = exact_gradient(walk.geometry, 0, walk.num_primitives, walk.num_primitives, q, lambda);
    } else {
        uint32_t stack[TRAVERSAL_MAX_LEVELS];
        uint32_t size = 0;
        uint32_t node = 0;
        for (;;) {
            BVH8Node const current = load_record(walk.nodes + node);
            if (!add_far_group(q, current.getAABB(), walk.node_coefficients + node, beta2,
                               clearance, sum)) {
                uint32_t const meta = current.child_meta;
                uint32_t const internal_slots = meta & 0x5555u;
                uint32_t leaf_slots = (meta >> 1) & 0x5555u & ~internal_slots;
                while (leaf_slots != 0) {
                    unsigned const slot = static_cast<unsigned>(__ffs(leaf_slots) - 1) >> 1;
                    leaf_slots &= leaf_slots - 1;
                    uint32_t const leaf = static_cast<uint32_t>(
                        load_read_only(&walk.leaf_pointers[node].leaf_index[slot]));
                    AABB box{};
                    box.com = load_vec3(&walk.leaf_aabbs[leaf].com);
                    box.radius = load_read_only(&walk.leaf_aabbs[leaf].radius);
                    if (!add_far_group(q, box, walk.leaf_coefficients + leaf, beta2, clearance,
                                       sum)) {
                        add_leaf_subgroups(walk, leaf, q, subgroup_beta2, lambda, clearance, sum);
                    }
                }
                uint32_t const internal_count = __popc(internal_slots);
                if (internal_count != 0) {
                    if (size == TRAVERSAL_MAX_LEVELS) {
                        // Only a tree deeper than construction allows: no partial sum.
                        sum = {NAN, NAN, NAN};
                        break;
                    }
                    stack[size++] = current.child_base << kRemainingBits | internal_count;
                }
            }
            if (size == 0) {
                break;
            }
            uint32_t const entry = stack[size - 1];
            uint32_t const remaining = entry & kRemainingMask;
            node = (entry >> kRemainingBits) + remaining - 1;
            if (remaining == 1) {
                --size;
            } else {
                stack[size - 1] = entry - 1;
            }
        }
    }
    // Engine units to the caller's: q_engine = s q, so d/dq = s d/dq_engine.
    float const s = walk.engine_scale;
    out[0] = sum.x * s;
    out[1] = sum.y * s;
    out[2] = sum.z * s;
}

// One thread per query, as the brute-force winding numbers, each component compensated.
// The gradient in the caller's units is the engine's times s (q enters times s).
template <typename T>
__global__ void __launch_bounds__(kBruteForceBlockSize) compute_gradients_brute_force_kernel(
    Vec3 const* queries, SoAView<T> geometry, unsigned int num_queries,
    unsigned int num_primitives, float* output, float lambda, float engine_scale) {
    sum_exact_terms<T, 3>(queries, geometry, num_queries, num_primitives, output, lambda,
                          engine_scale, engine_scale,
                          [](T const& primitive, Vec3 const& q, float lambda_, float* out) {
                              Vec3 const g = contribution_gradient(primitive, q, lambda_);
                              out[0] = g.x;
                              out[1] = g.y;
                              out[2] = g.z;
                          });
}

template <typename T>
void compute_gradients(ComputeGradientsParams<T> const& params, cudaStream_t stream) {
    ComputeWindingNumbersParams<T> const& walk = params.walk;
    if (walk.num_queries == 0) {
        return;
    }
    float const epsilon = to_engine_length(walk.epsilon, walk.engine_scale);
    unsigned const blocks = static_cast<unsigned>(
        (static_cast<uint64_t>(walk.num_queries) + (kGradientBlockSize - 1)) / kGradientBlockSize);
    vortan::launch<compute_gradients_kernel<T>>(dim3(blocks), dim3(kGradientBlockSize), 0, stream,
                                                params, walk.beta * walk.beta, 1.0f / epsilon,
                                                regularisation_clearance<T>(epsilon));
    VORTAN_REQUIRE_LAUNCH();
}

template <typename T>
void compute_gradients_brute_force(BruteForceParams<T> const& params, cudaStream_t stream) {
    if (params.num_queries == 0) {
        return;
    }
    float const lambda = 1.0f / to_engine_length(params.epsilon, params.engine_scale);
    unsigned int const blocks = static_cast<unsigned int>(
        (static_cast<uint64_t>(params.num_queries) + (kBruteForceBlockSize - 1)) /
        kBruteForceBlockSize);
    vortan::launch<compute_gradients_brute_force_kernel<T>>(
        dim3(blocks), dim3(kBruteForceBlockSize), kBruteForceBlockSize * sizeof(T), stream,
        params.queries, params.geometry, params.num_queries, params.num_primitives,
        params.output, lambda, params.engine_scale);
    VORTAN_REQUIRE_LAUNCH();
}

template void compute_gradients<Triangle>(ComputeGradientsParams<Triangle> const&, cudaStream_t);
template void compute_gradients<PointNormal>(ComputeGradientsParams<PointNormal> const&,
                                             cudaStream_t);
template void compute_gradients_brute_force<Triangle>(BruteForceParams<Triangle> const&,
                                                      cudaStream_t);
template void compute_gradients_brute_force<PointNormal>(BruteForceParams<PointNormal> const&,
                                                         cudaStream_t);

}  // namespace vortan::kernels
