// The kernel execution of the seam (execution.h): every stage and query as kernels and
// device algorithms enqueued on the given stream. The only execution of the cuda target;
// on the host target the platform layer runs it (VORTAN_HOST_EXECUTION=emulated).
#pragma once

#include "execution.h"
#include "scene_bounds.h"

namespace vortan::kernels {

// Uploads the scene box that Morton codes quantise against (d_scene_params) on `stream`:
// the coding of primitives (morton_codes) and of approximate queries' points reads it.
// `scene` must outlive the copy (the caller synchronises `stream` before releasing it).
void upload_scene_params(SceneParams const& scene, cudaStream_t stream);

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
    // The coarse and the fine w through compute; the host waits for the count of the
    // queries the coarse pass left open.
    void signed_distances(SignedDistanceParams<T> const& params,
                          QueryContext const& context) const override;
    void source_adjoints(SourceAdjointRequest<T> const& request,
                         QueryContext const& context) const override;
};

extern template class KernelExecution<Triangle>;
extern template class KernelExecution<PointNormal>;

}  // namespace vortan::kernels
