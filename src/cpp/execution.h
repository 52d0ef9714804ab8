// The seam between the backend and the two ways its work can run: the kernels on a stream
// (kernels/kernel_execution.cu, both targets) and native multi-threaded CPU loops over
// the same buffers (cpu/native_execution.cpp, host target only). The backend fills a
// stage's or a query's parameters once and calls the member of the same name on whichever
// execution runs; which one runs is decided here and nowhere else (current_execution).
//
// Construction stages take the backend stream and return when their results may be read
// by the next stage on that stream (the kernels enqueue; the native loops are done). Query
// members take the query's parameters and its QueryContext; they only enqueue on the
// query stream and never wait on the host: the native loop runs there as a host task.
#pragma once

#include "aabb.h"
#include "binary_node.h"
#include "bvh8.h"
#include "engine_units.h"
#include "geometry.h"
#include "ops/adjoints_op.h"
#include "ops/binary2bvh8_op.h"
#include "ops/brute_force_op.h"
#include "ops/build_binary_tree_op.h"
#include "ops/bvh8_m2m_op.h"
#include "ops/closest_point_op.h"
#include "ops/gradient_op.h"
#include "ops/grid_op.h"
#include "ops/traversal_op.h"
#include "platform.h"
#include "tailor_coefficients.h"
#include "vec3.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

struct SceneParams;  // scene_bounds.h

namespace vortan {

namespace cpu {
class QueryTreeCache;
}

// ---------------------------------------------------------------------------------------
// Parameters: each stage's and each query's in ops/<stage>.h (engine arrays, all on the
// engine's device); the approximate query's is ComputeWindingNumbersParams (ops/traversal_op.h),
// whose query_order and work_counter belong to the kernel execution, which fills them.

// What every query needs beyond its parameters: where it runs and what it waits for.
struct QueryContext {
    cudaStream_t stream;      // the caller's stream, on the engine's device (current)
    cudaEvent_t built_event;  // recorded when the tree (expansions included) is complete
    int device;               // the engine's device
    cpu::QueryTreeCache* query_tree_cache;  // the native queries' copy of the tree
};

// ---------------------------------------------------------------------------------------
// The interface

template <typename T>
class Execution {
public:
    // What the Morton stages code: a triangle, or the position of a point.
    using Primitive = std::conditional_t<std::is_same_v<T, Triangle>, Triangle, Vec3>;

    virtual ~Execution() = default;

    // Staging. The largest of `count` triangle indices (a read of the caller's array,
    // ordered after all work on the device's blocking streams; 0 for none).
    virtual uint32_t max_index(uint32_t const* indices, std::size_t count) const = 0;
    // Indexed mesh to triangle soup: out (n x 9 floats) in the caller's triangle order.
    virtual void gather_triangles(float const* vertices, uint32_t const* indices, uint32_t n,
                                  float* out, cudaStream_t stream) const = 0;
    // Per-axis float range of the caller's coordinates, after the work already on `stream`.
    virtual CoordinateRange coordinate_range(Primitive const* primitives, std::size_t count,
                                             cudaStream_t stream) const = 0;
    // codes[i] = Morton code of primitives[i] inside `scene`, which the backend has just
    // uploaded on `stream` (upload_scene_params, scene_bounds.h).
    virtual void morton_codes(Primitive const* primitives, std::size_t count,
                              SceneParams const& scene, float engine_scale, uint64_t* codes,
                              cudaStream_t stream) const = 0;
    // indices[i] = i.
    virtual void identity_permutation(uint32_t* indices, std::size_t count,
                                      cudaStream_t stream) const = 0;
    // Stable ascending sort of the codes, permuting `values` alike.
    virtual void stable_sort_by_key(uint64_t* codes, uint32_t* values, std::size_t count,
                                    cudaStream_t stream) const = 0;
    // The primitives into Morton order (GatherParams).
    virtual void gather_soa(GatherParams const& params, cudaStream_t stream) const = 0;

    // Construction. p[0 .. n-1] = value (construction scratch).
    virtual void fill(float* p, std::size_t n, float value, cudaStream_t stream) const = 0;
    virtual void fill(uint32_t* p, std::size_t n, uint32_t value,
                      cudaStream_t stream) const = 0;
    // leaf_codes[k] = the code of leaf k's first primitive.
    virtual void leaf_codes(uint64_t const* sorted_codes, uint32_t num_leaves,
                            uint64_t* leaf_codes, cudaStream_t stream) const = 0;
    // The binary radix tree over the leaf codes.
    virtual void build_binary_topology(uint64_t const* leaf_codes, BinaryNode* nodes,
                                       uint32_t* binary_parents, uint32_t num_leaves,
                                       cudaStream_t stream) const = 0;
    virtual void populate_binary_tree_aabb_and_leaf_coefficients(
        LeafPassParams const& params, cudaStream_t stream) const = 0;
    // spheres[k] = LeafSphere::of(leaf_aabbs[k]) for every k < num_leaves: the leaves'
    // spheres as the traversal loads them (the boxes must be final).
    virtual void pack_leaf_spheres(AABB const* leaf_aabbs, uint32_t num_leaves,
                                   LeafSphere* spheres, cudaStream_t stream) const = 0;
    // Every leaf's sub-groups (subgroup_expansion): sphere and expansion of sub-group k of
    // leaf l at SUBGROUPS_PER_LEAF l + k (the primitives must be in their final order).
    virtual void pack_subgroups(SoAView<T> geometry, uint32_t num_primitives,
                                SubgroupSphere* spheres, TailorCoefficientsF16* coefficients,
                                cudaStream_t stream) const = 0;
    // The eight-wide tree; its node and level counts are read back by the caller.
    virtual void convert_binary_tree_to_bvh8(ConvertBinary2BVH8Params const& params, int device,
                                             cudaStream_t stream) const = 0;
    virtual void compute_max_distances(DistanceBoundsParams const& params,
                                       cudaStream_t stream) const = 0;
    virtual void compute_internal_tailor_coefficients_m2m(UpwardTranslationParams const& params,
                                                          cudaStream_t stream) const = 0;

    // Queries: output written in stream order on context.stream; the host never waits.
    virtual void brute_force(BruteForceParams<T> const& params,
                             QueryContext const& context) const = 0;
    virtual void compute(ComputeWindingNumbersParams<T> const& params,
                         QueryContext const& context) const = 0;
    // Gradients of the winding number in the query: the walk of compute with every term
    // differentiated (ComputeGradientsParams, ops/gradient_op.h).
    virtual void gradient(ComputeGradientsParams<T> const& params,
                          QueryContext const& context) const = 0;
    // The winding numbers of a block of a grid's cells, the far field shared between
    // neighbouring cells (GridParams, ops/grid_op.h).
    virtual void grid(GridParams<T> const& params, QueryContext const& context) const = 0;
    // Their exact form: BruteForceParams whose output holds three floats per query.
    virtual void gradient_brute_force(BruteForceParams<T> const& params,
                                      QueryContext const& context) const = 0;
    // The nearest primitive to every query (ops/closest_point_op.h), after
    // construction.
    virtual void closest_points(ClosestPointParams<T> const& params,
                                QueryContext const& context) const = 0;
    // Signed distances: the distances, w at SIGN_COARSE_BETA, and w at the caller's beta
    // where the coarse w leaves the side of 1/2 open.
    virtual void signed_distances(SignedDistanceParams<T> const& params,
                                  QueryContext const& context) const = 0;
    // The sources' vector-Jacobian products (SourceAdjointRequest, ops/adjoints_op.h):
    // a tree over the queries with their loss gradients as charges, walked per source.
    virtual void source_adjoints(SourceAdjointRequest<T> const& request,
                                 QueryContext const& context) const = 0;
};

// The two executions of the host target, chosen by VORTAN_HOST_EXECUTION.
enum class HostExecution { native, emulated };

// VORTAN_HOST_EXECUTION, read at every call so that a process can switch between runs:
// unset, empty or "native" selects native; "emulated" the kernels. Any other value throws
// std::invalid_argument naming it. (Read on the host target only.)
HostExecution host_execution();

// The execution that runs work started now: on the cuda target always the kernels; on the
// host target the native loops unless VORTAN_HOST_EXECUTION says "emulated". An engine
// asks once when it is made (its whole construction runs on one execution); a query asks
// when it starts.
template <typename T>
Execution<T> const& current_execution();

// An engine's cache of the native queries' copy of its tree (null on the cuda target).
std::shared_ptr<cpu::QueryTreeCache> make_query_tree_cache();

// The name of the execution a query started now runs on: "native", "emulated" (the
// kernels on the host platform layer) or "cuda".
char const* execution_name();

}  // namespace vortan
