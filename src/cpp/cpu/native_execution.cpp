/*
 * Carries out the engine's construction steps and queries on host threads behind the Execution
 * interface. Construction steps call the cpu functions directly inside the call; each depends on
 * the output of earlier ones, from coordinate range and Morton codes through the sort, the
 * gathered geometry and the binary tree to the eight-wide tree and its coefficients. Queries are
 * instead wrapped as host tasks and queued on the context's stream, so they return to the caller
 * before the result exists. The queries that walk the winding-number tree fetch it from the
 * context's shared cache inside their task, except the source adjoints.
 */
#include "cpu/native_execution.h"

#include "cpu/adjoints.h"
#include "cpu/binary2bvh8.h"
#include "cpu/brute_force.h"
#include "cpu/closest_point.h"
#include "cpu/build_binary_tree.h"
#include "cpu/gradient.h"
#include "cpu/grid.h"
#include "cpu/bvh8_m2m.h"
#include "host_task.h"
#include "cpu/mesh.h"
#include "cpu/morton_order.h"
#include "cpu/query_tree.h"
#include "cpu/traversal.h"
#include "cuda_check.h"

#include <algorithm>
#include <numeric>
#include <utility>
#include <vector>

namespace vortan::cpu {

namespace {

// Runs `task` on the query stream after everything queued there before it (and, with
// `built_event`, after construction's tail): the query's stream order, no host wait. A
// refused enqueue (a stream of another device) raises like a refused launch.
void enqueue_query(QueryContext const& context, cudaEvent_t built_event,
                   std::function<void()> task) {
    // A null event means the query reads nothing that construction still has in flight, so the
    // wait is left out.
    if (built_event != nullptr) {
        // This has to be queued before the task: a stream wait holds back only work queued after
        // it, so in the other order the task could read a tree that is still being built.
        VORTAN_CUDA_REQUIRE(cudaStreamWaitEvent(context.stream, built_event, 0));
    }
    VORTAN_CUDA_REQUIRE(enqueue_host_task(context.stream, std::move(task)));
}

// Has no fields of its own, and every method is const: whatever a step or query needs arrives in
// its arguments. Queries copy those into their task, so a queued task never refers back to this
// object.
template <typename T>
class NativeExecution final : public Execution<T> {
public:
    using Primitive = typename Execution<T>::Primitive;

    // The steps from here to the upward translation of coefficients put nothing on the stream.
    // Most leave the stream parameter unnamed in their definitions; max_index and coordinate_range
    // first wait on the host for queued work, because they read arrays that such work may still be
    // writing.
    uint32_t max_index(uint32_t const* indices, std::size_t count) const override;
    void gather_triangles(float const* vertices, uint32_t const* indices, uint32_t n, float* out,
                          cudaStream_t stream) const override;
    CoordinateRange coordinate_range(Primitive const* primitives, std::size_t count,
                                     cudaStream_t stream) const override;
    void morton_codes(Primitive const* primitives, std::size_t count, SceneParams const& scene,
                      float engine_scale, uint64_t* codes, cudaStream_t stream) const override;
    void identity_permutation(uint32_t* indices, std::size_t count,
                              cudaStream_t stream) const override;
    void stable_sort_by_key(uint64_t* codes, uint32_t* values, std::size_t count,
                            cudaStream_t stream) const override;
    // Reads the permutation left by stable_sort_by_key, so it has to follow the sort.
    void gather_soa(GatherParams const& params, cudaStream_t stream) const override;

    // Both overloads write through p from the calling thread, so p must be memory the host can
    // address.
    void fill(float* p, std::size_t n, float value, cudaStream_t stream) const override;
    void fill(uint32_t* p, std::size_t n, uint32_t value, cudaStream_t stream) const override;
    void leaf_codes(uint64_t const* sorted_codes, uint32_t num_leaves, uint64_t* leaf_codes,
                    cudaStream_t stream) const override;
    void build_binary_topology(uint64_t const* leaf_codes, BinaryNode* nodes,
                               uint32_t* binary_parents, uint32_t num_leaves,
                               cudaStream_t stream) const override;
    void populate_binary_tree_aabb_and_leaf_coefficients(LeafPassParams const& params,
                                                         cudaStream_t stream) const override;
    void pack_leaf_spheres(AABB const* leaf_aabbs, uint32_t num_leaves, LeafSphere* spheres,
                           cudaStream_t stream) const override;
    void pack_subgroups(SoAView<T> geometry, uint32_t num_primitives, SubgroupSphere* spheres,
                        TailorCoefficientsF16* coefficients, cudaStream_t stream) const override;
    void convert_binary_tree_to_bvh8(ConvertBinary2BVH8Params const& params, int device,
                                     cudaStream_t stream) const override;
    void compute_max_distances(DistanceBoundsParams const& params,
                               cudaStream_t stream) const override;
    void compute_internal_tailor_coefficients_m2m(UpwardTranslationParams const& params,
                                                  cudaStream_t stream) const override;

    // Needs only the geometry, complete when construction returns: no event.
    void brute_force(BruteForceParams<T> const& params,
                     QueryContext const& context) const override;
    // Waits for construction's tail on the stream, then walks the native query tree
    // (built on the engine's first native query).
    void compute(ComputeWindingNumbersParams<T> const& params,
                 QueryContext const& context) const override;
    void grid(GridParams<T> const& params, QueryContext const& context) const override;
    // As compute and brute_force, for the gradients (cpu/gradient.h).
    void gradient(ComputeGradientsParams<T> const& params,
                  QueryContext const& context) const override;
    void gradient_brute_force(BruteForceParams<T> const& params,
                              QueryContext const& context) const override;
    void closest_points(ClosestPointParams<T> const& params,
                        QueryContext const& context) const override;
    // One host task: distances, then w (coarse, then fine where needed).
    void signed_distances(SignedDistanceParams<T> const& params,
                          QueryContext const& context) const override;
    // cpu/adjoints.h: builds its own tree over the queries, after the engine is built.
    void source_adjoints(SourceAdjointRequest<T> const& request,
                         QueryContext const& context) const override;
};

}  // namespace

template <typename T>
uint32_t NativeExecution<T>::max_index(uint32_t const* indices, std::size_t count) const {
    // The legacy default stream orders after all blocking streams: drained, as before the
    // device algorithm.
    (void)VORTAN_CUDA_CHECK(cudaStreamSynchronize(nullptr));
    // The cpu:: qualifier is essential: an unqualified call would find this member, which takes
    // the same arguments, and recurse without end.
    return cpu::max_index(indices, count);
}

template <typename T>
void NativeExecution<T>::gather_triangles(float const* vertices, uint32_t const* indices,
                                          uint32_t n, float* out, cudaStream_t) const {
    cpu::gather_triangles(vertices, indices, n, out);
}

template <typename T>
CoordinateRange NativeExecution<T>::coordinate_range(Primitive const* primitives,
                                                     std::size_t count,
                                                     cudaStream_t stream) const {
    // Work already queued on the stream (the solver's zero normals) comes first, as for
    // the device algorithm, which drains it.
    VORTAN_CUDA_REQUIRE(cudaStreamSynchronize(stream));
    // The result is computed by value and returned directly, so nothing has to be waited for
    // afterwards. For a count of 0 it is the empty range, which scene setup must be able to
    // handle.
    return cpu::coordinate_range(primitives, count);
}

template <typename T>
void NativeExecution<T>::morton_codes(Primitive const* primitives, std::size_t count,
                                      SceneParams const& scene, float engine_scale,
                                      uint64_t* codes, cudaStream_t) const {
    cpu::morton_codes(primitives, count, scene, engine_scale, codes);
}

template <typename T>
void NativeExecution<T>::identity_permutation(uint32_t* indices, std::size_t count,
                                              cudaStream_t) const {
    // These values turn the key sort into a permutation: afterwards values[k] is the input index
    // of the k-th primitive in Morton order. Codes 7, 3, 7 with values 0, 1, 2 become 3, 7, 7 with
    // values 1, 0, 2, the two equal codes keeping their input order.
    std::iota(indices, indices + count, uint32_t{0});
}

template <typename T>
void NativeExecution<T>::stable_sort_by_key(uint64_t* codes, uint32_t* values, std::size_t count,
                                            cudaStream_t) const {
    cpu::stable_sort_by_key(codes, values, count);
}

template <typename T>
void NativeExecution<T>::gather_soa(GatherParams const& p, cudaStream_t) const {
    // Decided at compile time, since the two geometries arrive differently: triangles come as one
    // array, while points need a second one, p.normals, which the triangle branch does not read.
    // Both apply the same permutation and engine scale.
    if constexpr (std::is_same_v<T, Triangle>) {
        gather_triangles_soa(p.primitives, p.sorted_indices, p.out, p.n, p.engine_scale);
    } else {
        gather_point_normals_soa(p.primitives, p.normals, p.sorted_indices, p.out, p.n,
                                 p.engine_scale);
    }
}

template <typename T>
void NativeExecution<T>::fill(float* p, std::size_t n, float value, cudaStream_t) const {
    std::fill_n(p, n, value);
}

template <typename T>
void NativeExecution<T>::fill(uint32_t* p, std::size_t n, uint32_t value, cudaStream_t) const {
    std::fill_n(p, n, value);
}

template <typename T>
void NativeExecution<T>::leaf_codes(uint64_t const* sorted_codes, uint32_t num_leaves,
                                    uint64_t* leaf_codes, cudaStream_t) const {
    // The output parameter has the same name as the function and hides it here, so the call must
    // be qualified.
    cpu::leaf_codes(sorted_codes, num_leaves, leaf_codes);
}

template <typename T>
void NativeExecution<T>::build_binary_topology(uint64_t const* leaf_codes, BinaryNode* nodes,
                                               uint32_t* binary_parents, uint32_t num_leaves,
                                               cudaStream_t) const {
    cpu::build_binary_topology(leaf_codes, nodes, binary_parents, num_leaves);
}

template <typename T>
void NativeExecution<T>::populate_binary_tree_aabb_and_leaf_coefficients(
    LeafPassParams const& p, cudaStream_t) const {
    // Needs the topology and its parent links finished and node_weights cleared beforehand, since
    // the merge starts from zero weights. As an example, 100 primitives in leaves of 32 make 4
    // leaves, hence 7 boxes and 3 node weights.
    cpu::populate_binary_tree_aabb_and_leaf_coefficients<T>(
        p.geometry, p.leaf_coefficients, p.num_leaves, p.binary_nodes, p.binary_aabbs,
        p.binary_parents, p.node_weights, p.num_primitives);
}

template <typename T>
void NativeExecution<T>::pack_leaf_spheres(AABB const* leaf_aabbs, uint32_t num_leaves,
                                           LeafSphere* spheres, cudaStream_t) const {
    cpu::pack_leaf_spheres(leaf_aabbs, num_leaves, spheres);
}

template <typename T>
void NativeExecution<T>::pack_subgroups(SoAView<T> geometry, uint32_t num_primitives,
                                        SubgroupSphere* spheres,
                                        TailorCoefficientsF16* coefficients, cudaStream_t) const {
    cpu::pack_subgroups<T>(geometry, num_primitives, spheres, coefficients);
}

template <typename T>
void NativeExecution<T>::convert_binary_tree_to_bvh8(ConvertBinary2BVH8Params const& params,
                                                     int, cudaStream_t) const {
    cpu::convert_binary_tree_to_bvh8(params);
}

template <typename T>
void NativeExecution<T>::compute_max_distances(DistanceBoundsParams const& p,
                                               cudaStream_t) const {
    cpu::compute_max_distances<T>(p.nodes, p.geometry, p.leaf_to_bvh8, p.bvh8_parents,
                                  p.max_dists, p.num_primitives, p.num_nodes);
}

template <typename T>
void NativeExecution<T>::compute_internal_tailor_coefficients_m2m(
    UpwardTranslationParams const& p, cudaStream_t) const {
    // Starts from the leaf boxes and coefficients written by the leaf pass and climbs through the
    // eight-wide tree's parent links, so both must be complete before this call.
    cpu::compute_internal_tailor_coefficients_m2m(
        p.bvh8_nodes, p.bvh8_parents, p.leaf_aabbs, p.leaf_coefficients, p.leaf_to_bvh8,
        p.leaf_pointers, p.node_coefficients, p.node_coefficients_f32, p.child_counts,
        p.num_leaves, p.arrival_counters);
}

template <typename T>
void NativeExecution<T>::brute_force(BruteForceParams<T> const& p,
                                     QueryContext const& context) const {
    // The parameters are captured by value because this method returns before the task runs, and a
    // reference would dangle. Only the struct is copied: the query, geometry and output arrays it
    // points to must stay alive until the task has finished.
    enqueue_query(context, nullptr, [p] {
        compute_brute_force<T>(p.queries, p.geometry, p.num_queries, p.num_primitives,
                                      p.output, p.epsilon, p.engine_scale);
    });
}

template <typename T>
void NativeExecution<T>::compute(ComputeWindingNumbersParams<T> const& params,
                                 QueryContext const& context) const {
    // Each query walks the tree on its own (the task orders them for locality itself, no
    // host wait, no work counter).
    QueryTreeCache* const cache = context.query_tree_cache;
    // The cache pointer is taken out of the context first, as the context reference may be gone
    // when the task runs. It is a plain pointer and keeps nothing alive, so the cache's owner must
    // hold on to it until the queued tasks are done.
    enqueue_query(context, context.built_event, [params, cache] {
        // The cache is asked inside the task, not when queuing: only there has the built event
        // passed, so a tree built on first use reads finished nodes and coefficients.
        compute_winding_numbers<T>(params, cache->get(params));
    });
}

template <typename T>
void NativeExecution<T>::grid(GridParams<T> const& params, QueryContext const& context) const {
    QueryTreeCache* const cache = context.query_tree_cache;
    enqueue_query(context, context.built_event, [params, cache] {
        // The grid's parameters carry the tree description as a nested member, which is what the
        // cache takes. Leaving out the work argument keeps it null, so no stage is timed.
        compute_grid_native<T>(params, cache->get(params.tree));
    });
}

template <typename T>
void NativeExecution<T>::gradient(ComputeGradientsParams<T> const& params,
                                  QueryContext const& context) const {
    QueryTreeCache* const cache = context.query_tree_cache;
    enqueue_query(context, context.built_event, [params, cache] {
        // The walk member holds the same kind of tree parameters that compute passes, so gradients
        // use the same cache.
        compute_gradients<T>(params, cache->get(params.walk));
    });
}

template <typename T>
void NativeExecution<T>::gradient_brute_force(BruteForceParams<T> const& p,
                                              QueryContext const& context) const {
    enqueue_query(context, nullptr, [p] {
        compute_gradients_brute_force<T>(p.queries, p.geometry, p.num_queries, p.num_primitives,
                                         p.output, p.epsilon, p.engine_scale);
    });
}

template <typename T>
void NativeExecution<T>::closest_points(ClosestPointParams<T> const& params,
                                        QueryContext const& context) const {
    // Walks with what its parameters hold and takes no tree from the cache, but still waits for
    // the built event.
    enqueue_query(context, context.built_event, [params] { cpu::closest_points<T>(params); });
}

template <typename T>
void NativeExecution<T>::signed_distances(SignedDistanceParams<T> const& params,
                                          QueryContext const& context) const {
    QueryTreeCache* const cache = context.query_tree_cache;
    enqueue_query(context, context.built_event, [params, cache] {
        // Scratch space for one distance per query, owned by the task: it is allocated on the
        // worker when the task runs and freed when it ends, so 1000 queries hold 1000 floats only
        // for that time.
        std::vector<float> distance(params.closest.num_queries);
        // The captured parameters are read-only inside the lambda, so a copy is made whose
        // distance pointer can be redirected to the scratch array.
        ClosestPointParams<T> closest = params.closest;
        closest.distance = distance.data();
        // The caller receives only params.output; the unsigned distances pass from the first stage
        // to the second through the scratch array and are then dropped.
        cpu::signed_distances<T>(closest, params.winding, cache->get(params.winding),
                                 params.output);
    });
}

template <typename T>
void NativeExecution<T>::source_adjoints(SourceAdjointRequest<T> const& request,
                                         QueryContext const& context) const {
    // The request is copied into the task, and no cache is captured because the adjoints do not
    // use the cached query tree.
    enqueue_query(context, context.built_event,
                  [request] { source_adjoints_native<T>(request); });
}

// The class is local to this source file, so callers can obtain it only through this function and
// see it only as an Execution.
template <typename T>
std::unique_ptr<Execution<T>> make_native_execution() {
    return std::make_unique<NativeExecution<T>>();
}

// The template's definition is not in a header, so these two instantiations are what other sources
// link against; a further primitive type needs its own line here.
template std::unique_ptr<Execution<Triangle>> make_native_execution<Triangle>();
template std::unique_ptr<Execution<PointNormal>> make_native_execution<PointNormal>();

// Shared ownership lets several holders keep one cache, but queued queries are not among them:
// they carry the bare pointer, so the last holder must not let go while a query is pending.
std::shared_ptr<QueryTreeCache> make_query_tree_cache() {
    return std::make_shared<QueryTreeCache>();
}

}  // namespace vortan::cpu
