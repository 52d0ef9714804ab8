#include "kernels/kernel_execution.h"

#include "cuda_check.h"
#include "kernels/adjoints.h"
#include "kernels/binary2bvh8.h"
#include "kernels/brute_force.h"
#include "kernels/closest_point.h"
#include "kernels/build_binary_tree.h"
#include "kernels/gradient.h"
#include "kernels/bvh8_m2m.h"
#include "kernels/grid.h"
#include "kernels/mesh.h"
#include "kernels/traversal.h"
#include "scene_bounds.h"
#include "utils.h"

#include <thrust/copy.h>
#include <thrust/fill.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/iterator/permutation_iterator.h>
#include <thrust/iterator/transform_iterator.h>
#include <thrust/reduce.h>
#include <thrust/sequence.h>
#include <thrust/sort.h>
#include <thrust/transform.h>
#include <thrust/transform_reduce.h>

namespace vortan {

// d_scene_params is kept per translation unit: the upload and every coding that reads it
// (primitives here, query points in compute) sit in this one.
void upload_scene_params(SceneParams const& scene, cudaStream_t stream) {
    VORTAN_CUDA_REQUIRE(cudaMemcpyToSymbolAsync(d_scene_params, &scene, sizeof(SceneParams), 0,
                                                cudaMemcpyHostToDevice, stream));
}

}  // namespace vortan

namespace vortan::kernels {

namespace {

struct MaxIndex {
    __host__ __device__ uint32_t operator()(uint32_t a, uint32_t b) const { return a > b ? a : b; }
};

// Position of leaf k's first primitive in the sorted codes.
struct FirstOfLeaf {
    __host__ __device__ uint64_t operator()(uint64_t leaf) const { return leaf * LEAF_SIZE; }
};

template <typename T>
class KernelExecution final : public Execution<T> {
public:
    using Primitive = typename Execution<T>::Primitive;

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
    void gather_soa(GatherParams const& params, cudaStream_t stream) const override;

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

    void brute_force(BruteForceParams<T> const& params,
                     QueryContext const& context) const override;
    // Sorts the queries along the Morton curve on the query stream first (the host waits
    // for that), then lets the stream wait for construction on the device.
    void compute(ComputeWindingNumbersParams<T> const& params,
                 QueryContext const& context) const override;
    void grid(GridParams<T> const& params, QueryContext const& context) const override;
    void gradient(ComputeGradientsParams<T> const& params,
                  QueryContext const& context) const override;
    void gradient_brute_force(BruteForceParams<T> const& params,
                              QueryContext const& context) const override;
    void closest_points(ClosestPointParams<T> const& params,
                        QueryContext const& context) const override;
    // The coarse and the fine w through compute; the fine pass reads the count of the
    // queries the coarse pass left open from device memory (no host wait).
    void signed_distances(SignedDistanceParams<T> const& params,
                          QueryContext const& context) const override;
    void source_adjoints(SourceAdjointRequest<T> const& request,
                         QueryContext const& context) const override;
};

}  // namespace

template <typename T>
uint32_t KernelExecution<T>::max_index(uint32_t const* indices, std::size_t count) const {
    // On the legacy default stream, like Thrust's default policy, but with the temporary
    // storage from the stream-ordered allocation every operation uses.
    const vortan_cuda::StreamPolicy policy(nullptr);
    return thrust::reduce(policy.get(), indices, indices + count, uint32_t{0}, MaxIndex{});
}

template <typename T>
void KernelExecution<T>::gather_triangles(float const* vertices, uint32_t const* indices,
                                          uint32_t n, float* out, cudaStream_t stream) const {
    ::gather_triangles(vertices, indices, n, out, stream);
}

template <typename T>
CoordinateRange KernelExecution<T>::coordinate_range(Primitive const* primitives,
                                                     std::size_t count,
                                                     cudaStream_t stream) const {
    const vortan_cuda::StreamPolicy policy(stream);
    return thrust::transform_reduce(policy.get(), primitives, primitives + count,
                                    CoordinateRangeOf<Primitive>{}, CoordinateRange::empty(),
                                    MergeCoordinateRange{});
}

template <typename T>
void KernelExecution<T>::morton_codes(Primitive const* primitives, std::size_t count,
                                      SceneParams const&, float engine_scale, uint64_t* codes,
                                      cudaStream_t stream) const {
    // The device reads the scene from d_scene_params, uploaded before on this stream.
    const vortan_cuda::StreamPolicy policy(stream);
    thrust::transform(policy.get(), primitives, primitives + count, codes,
                      GeometryToMorton<Primitive>{engine_scale});
}

template <typename T>
void KernelExecution<T>::identity_permutation(uint32_t* indices, std::size_t count,
                                              cudaStream_t stream) const {
    const vortan_cuda::StreamPolicy policy(stream);
    thrust::sequence(policy.get(), indices, indices + count, uint32_t{0});
}

template <typename T>
void KernelExecution<T>::stable_sort_by_key(uint64_t* codes, uint32_t* values, std::size_t count,
                                            cudaStream_t stream) const {
    const vortan_cuda::StreamPolicy policy(stream);
    thrust::stable_sort_by_key(policy.get(), codes, codes + count, values);
}

template <typename T>
void KernelExecution<T>::gather_soa(GatherParams const& params, cudaStream_t stream) const {
    if constexpr (std::is_same_v<T, Triangle>) {
        gather_triangles_soa(params.primitives, params.sorted_indices, params.out, params.n,
                             params.engine_scale, stream);
    } else {
        gather_point_normals_soa(params.primitives, params.normals, params.sorted_indices,
                                 params.out, params.n, params.engine_scale, stream);
    }
}

template <typename T>
void KernelExecution<T>::fill(float* p, std::size_t n, float value, cudaStream_t stream) const {
    const vortan_cuda::StreamPolicy policy(stream);
    thrust::fill(policy.get(), p, p + n, value);
}

template <typename T>
void KernelExecution<T>::fill(uint32_t* p, std::size_t n, uint32_t value,
                              cudaStream_t stream) const {
    const vortan_cuda::StreamPolicy policy(stream);
    thrust::fill(policy.get(), p, p + n, value);
}

template <typename T>
void KernelExecution<T>::leaf_codes(uint64_t const* sorted_codes, uint32_t num_leaves,
                                    uint64_t* leaf_codes, cudaStream_t stream) const {
    const vortan_cuda::StreamPolicy policy(stream);
    const auto first_of_leaf = thrust::make_permutation_iterator(
        sorted_codes,
        thrust::make_transform_iterator(thrust::counting_iterator<uint64_t>(0), FirstOfLeaf{}));
    thrust::copy(policy.get(), first_of_leaf, first_of_leaf + num_leaves, leaf_codes);
}

template <typename T>
void KernelExecution<T>::build_binary_topology(uint64_t const* leaf_codes, BinaryNode* nodes,
                                               uint32_t* binary_parents, uint32_t num_leaves,
                                               cudaStream_t stream) const {
    ::build_binary_topology(leaf_codes, nodes, binary_parents, num_leaves, stream);
}

template <typename T>
void KernelExecution<T>::populate_binary_tree_aabb_and_leaf_coefficients(
    LeafPassParams const& p, cudaStream_t stream) const {
    ::populate_binary_tree_aabb_and_leaf_coefficients<T>(
        p.geometry, p.leaf_coefficients, p.num_leaves, p.binary_nodes, p.binary_aabbs,
        p.binary_parents, p.node_weights, p.num_primitives, stream);
}

template <typename T>
void KernelExecution<T>::pack_leaf_spheres(AABB const* leaf_aabbs, uint32_t num_leaves,
                                           LeafSphere* spheres, cudaStream_t stream) const {
    ::pack_leaf_spheres(leaf_aabbs, num_leaves, spheres, stream);
}

template <typename T>
void KernelExecution<T>::pack_subgroups(SoAView<T> geometry, uint32_t num_primitives,
                                        SubgroupSphere* spheres,
                                        TailorCoefficientsF16* coefficients,
                                        cudaStream_t stream) const {
    ::pack_subgroups<T>(geometry, num_primitives, spheres, coefficients, stream);
}

template <typename T>
void KernelExecution<T>::convert_binary_tree_to_bvh8(ConvertBinary2BVH8Params const& params,
                                                     int device, cudaStream_t stream) const {
    ::convert_binary_tree_to_bvh8(params, device, stream);
}

template <typename T>
void KernelExecution<T>::compute_max_distances(DistanceBoundsParams const& p,
                                               cudaStream_t stream) const {
    ::compute_max_distances<T>(p.nodes, p.geometry, p.leaf_to_bvh8, p.bvh8_parents, p.max_dists,
                               p.num_primitives, p.num_nodes, stream);
}

template <typename T>
void KernelExecution<T>::compute_internal_tailor_coefficients_m2m(
    UpwardTranslationParams const& p, cudaStream_t stream) const {
    ::compute_internal_tailor_coefficients_m2m(
        p.bvh8_nodes, p.bvh8_parents, p.leaf_aabbs, p.leaf_coefficients, p.leaf_to_bvh8,
        p.leaf_pointers, p.node_coefficients, p.node_coefficients_f32, p.child_counts,
        p.num_leaves, p.arrival_counters, stream);
}

template <typename T>
void KernelExecution<T>::brute_force(BruteForceParams<T> const& p,
                                     QueryContext const& context) const {
    compute_brute_force<T>(p.queries, p.geometry.data, p.num_queries, p.num_primitives, p.output,
                           p.epsilon, p.engine_scale, context.stream);
}

namespace {

// The queries' positions along the Morton curve, sorted on `stream`: neighbouring positions
// hold nearby queries, so a warp's 32 walk similar paths. The codes use the scene box of the
// latest construction on this device: a stale one changes only the order, never a result.
vortan_cuda::StreamBuffer<uint32_t> sorted_query_order(Vec3 const* queries,
                                                       std::size_t num_queries,
                                                       float engine_scale, cudaStream_t stream) {
    // Queued without a host wait; 30-bit keys take half the radix passes of full codes.
    vortan_cuda::StreamBuffer<uint32_t> query_order(num_queries, stream);
    {
        vortan_cuda::StreamBuffer<uint32_t> query_keys(num_queries, stream);
        vortan_cuda::enqueue_algorithms(
            stream, [points = queries, n = num_queries, keys = query_keys.get(),
                     order = query_order.get(), scale = engine_scale](auto const& policy) {
                thrust::transform(policy, points, points + n, keys, QueryToMortonKey{scale});
                thrust::sequence(policy, order, order + n, uint32_t{0});
                thrust::stable_sort_by_key(policy, keys, keys + n, order);
            });
    }
    return query_order;
}

}  // namespace

template <typename T>
void KernelExecution<T>::compute(ComputeWindingNumbersParams<T> const& params,
                                 QueryContext const& context) const {
    const cudaStream_t stream = context.stream;
    const vortan_cuda::StreamBuffer<uint32_t> query_order =
        sorted_query_order(params.queries, params.num_queries, params.engine_scale, stream);
    // The tail of construction may still run on the backend stream: wait for it on the
    // device.
    VORTAN_CUDA_REQUIRE(cudaStreamWaitEvent(stream, context.built_event, 0));

    const vortan_cuda::StreamBuffer<uint32_t> work_counter(1, stream);
    ComputeWindingNumbersParams<T> launch_params = params;
    launch_params.query_order = query_order.get();
    launch_params.work_counter = work_counter.get();
    // Raises on failure; the buffers are then released on the stream.
    compute_winding_numbers<T>(launch_params, context.device, stream);
}

template <typename T>
void KernelExecution<T>::grid(GridParams<T> const& params, QueryContext const& context) const {
    // The tail of construction may still run on the backend stream: wait for it on the
    // device.
    VORTAN_CUDA_REQUIRE(cudaStreamWaitEvent(context.stream, context.built_event, 0));
    compute_grid<T>(params, context.stream);
}

template <typename T>
void KernelExecution<T>::gradient(ComputeGradientsParams<T> const& params,
                                  QueryContext const& context) const {
    const cudaStream_t stream = context.stream;
    const vortan_cuda::StreamBuffer<uint32_t> query_order = sorted_query_order(
        params.walk.queries, params.walk.num_queries, params.walk.engine_scale, stream);
    VORTAN_CUDA_REQUIRE(cudaStreamWaitEvent(stream, context.built_event, 0));
    ComputeGradientsParams<T> launch_params = params;
    launch_params.walk.query_order = query_order.get();
    compute_gradients<T>(launch_params, stream);
}

template <typename T>
void KernelExecution<T>::gradient_brute_force(BruteForceParams<T> const& p,
                                              QueryContext const& context) const {
    compute_gradients_brute_force<T>(p, context.stream);
}

template <typename T>
void KernelExecution<T>::closest_points(ClosestPointParams<T> const& params,
                                        QueryContext const& context) const {
    // Neighbouring threads take neighbouring queries: a warp's searches share their paths.
    const vortan_cuda::StreamBuffer<uint32_t> query_order = sorted_query_order(
        params.queries, params.num_queries, params.engine_scale, context.stream);
    // The tree's boxes are complete only with construction.
    VORTAN_CUDA_REQUIRE(cudaStreamWaitEvent(context.stream, context.built_event, 0));
    ClosestPointParams<T> launch_params = params;
    launch_params.query_order = query_order.get();
    kernels::closest_points<T>(launch_params, context.stream);
}

template <typename T>
void KernelExecution<T>::signed_distances(SignedDistanceParams<T> const& params,
                                          QueryContext const& context) const {
    const cudaStream_t stream = context.stream;
    const uint32_t n = params.closest.num_queries;
    // One Morton order for the search and both walks: a warp's queries are neighbours.
    const vortan_cuda::StreamBuffer<uint32_t> query_order =
        sorted_query_order(params.closest.queries, n, params.closest.engine_scale, stream);
    VORTAN_CUDA_REQUIRE(cudaStreamWaitEvent(stream, context.built_event, 0));
    const vortan_cuda::StreamBuffer<float> distance(n, stream);
    ClosestPointParams<T> closest = params.closest;
    closest.distance = distance.get();
    closest.query_order = query_order.get();
    kernels::closest_points<T>(closest, stream);

    const bool coarse = params.winding.beta > SIGN_COARSE_BETA;
    const vortan_cuda::StreamBuffer<float> w(n, stream);
    const vortan_cuda::StreamBuffer<uint32_t> work_counter(1, stream);
    ComputeWindingNumbersParams<T> winding = params.winding;
    winding.query_order = query_order.get();
    winding.work_counter = work_counter.get();
    winding.output = w.get();
    if (coarse) {
        winding.beta = SIGN_COARSE_BETA;
    }
    compute_winding_numbers<T>(winding, context.device, stream);
    const float bound = params.closest.max_distance;
    apply_signs(distance.get(), w.get(), n, bound, params.output, stream);
    if (!coarse) {
        return;
    }
    // The open signs walked again at the caller's beta, their count read on the device: a
    // pass over all n positions in which those past the count exit at once.
    const vortan_cuda::StreamBuffer<uint32_t> open(n, stream);
    const vortan_cuda::StreamBuffer<uint32_t> open_count(1, stream);
    find_open_signs(w.get(), query_order.get(), n, open.get(), open_count.get(), stream);
    const vortan_cuda::StreamBuffer<float> fine(n, stream);
    winding = params.winding;
    winding.query_order = open.get();
    winding.query_count = open_count.get();
    winding.work_counter = work_counter.get();
    winding.output = fine.get();
    compute_winding_numbers<T>(winding, context.device, stream);
    apply_signs_at(open.get(), open_count.get(), n, distance.get(), fine.get(), bound,
                   params.output, stream);
}

template <typename T>
void KernelExecution<T>::source_adjoints(SourceAdjointRequest<T> const& request,
                                         QueryContext const& context) const {
    // The charge tree over the queries needs no engine data; the walk does.
    VORTAN_CUDA_REQUIRE(cudaStreamWaitEvent(context.stream, context.built_event, 0));
    vortan::kernels::source_adjoints<T>(request, context.stream);
}


template <typename T>
std::unique_ptr<Execution<T>> make_kernel_execution() {
    return std::make_unique<KernelExecution<T>>();
}

template std::unique_ptr<Execution<Triangle>> make_kernel_execution<Triangle>();
template std::unique_ptr<Execution<PointNormal>> make_kernel_execution<PointNormal>();

}  // namespace vortan::kernels
