/*
 * Both gradient entry points forward to evaluators shared through the included headers, a tree
 * walk and an exact sum over all primitives, with the template argument 3 selecting three
 * components per query.
 */
#include "cpu/gradient.h"

#include "cpu/brute_force.h"
#include "cpu/traversal.h"

namespace vortan::cpu {

template <typename T>
void compute_gradients(ComputeGradientsParams<T> const& params, QueryTree const& tree) {
    // Results go to params.gradients, not params.walk.output, so that buffer needs three floats
    // per query: query 5 fills floats 15 to 17.
    walk_queries<T, 3>(params.walk, tree, params.gradients, nullptr, true);
}

template <typename T>
void compute_gradients_brute_force(Vec3 const* queries, SoAView<T> geometry,
                                   uint32_t num_queries, uint32_t num_primitives,
                                   float* output, float epsilon, float engine_scale) {
    exact_sums<T, 3>(queries, geometry, num_queries, num_primitives, output, epsilon,
                     engine_scale);
}

// The template bodies are visible only here and the header declares these instantiations extern,
// so a further primitive type needs its own pair here or its callers fail to link.
template void compute_gradients<Triangle>(ComputeGradientsParams<Triangle> const&,
                                          QueryTree const&);
template void compute_gradients<PointNormal>(ComputeGradientsParams<PointNormal> const&,
                                             QueryTree const&);
template void compute_gradients_brute_force<Triangle>(Vec3 const*, SoAView<Triangle>,
                                                      uint32_t, uint32_t, float*, float,
                                                      float);
template void compute_gradients_brute_force<PointNormal>(Vec3 const*, SoAView<PointNormal>,
                                                         uint32_t, uint32_t, float*, float,
                                                         float);

}  // namespace vortan::cpu
