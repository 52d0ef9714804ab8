// The native execution of the seam (execution.h), host target only: every stage and query
// as multi-threaded CPU loops over the engine's arrays. Construction stages run on the
// calling thread and return when done (after draining what the stage must follow on the
// backend stream); a query's loop runs as a host task on the query's stream, in its order.
#pragma once

#include "execution.h"

namespace vortan::cpu {

template <typename T>
class NativeExecution final : public Execution<T> {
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

extern template class NativeExecution<Triangle>;
extern template class NativeExecution<PointNormal>;

}  // namespace vortan::cpu
