// Validation and staging: the caller's arrays checked (non-finite values, mesh indices),
// turned into a triangle soup where they are a mesh, coded along the Morton curve, sorted,
// and gathered into the engine's structure-of-arrays geometry in engine units.
#include "vortan_cuda.h"

#include "execution.h"
#include "scene_bounds.h"

#include <thrust/iterator/counting_iterator.h>
#include <thrust/transform_reduce.h>

#include <stdexcept>
#include <string>

using vortan::CoordinateRange;

using vortan_cuda::StreamBuffer;

namespace {

struct MinIndex {
    __host__ __device__ uint64_t operator()(uint64_t a, uint64_t b) const { return a < b ? a : b; }
};

// Element i of `components` consecutive floats: i when one of them is not finite,
// otherwise `none` (the identity of the minimum).
struct NonFiniteIndex {
    const float* values;
    uint64_t components;
    uint64_t none;

    __host__ __device__ uint64_t operator()(uint64_t i) const {
        bool finite = true;
        for (uint64_t k = 0; k < components; ++k) {
            finite = finite & is_finite(values[i * components + k]);
        }
        return finite ? none : i;
    }
};

std::string non_finite_message(const char* element, uint64_t index, const char* what) {
    return std::string(element) + " " + std::to_string(index) + " has a non-finite " + what + ".";
}

std::string mesh_index_message(uint64_t vertex_count, uint32_t max_index) {
    return "The triangle indices are not allowed to exceed the number of vertices. "
           "Vertex count is " +
           std::to_string(vertex_count) + ", max index is " + std::to_string(max_index) + ".";
}

}  // namespace

template <typename T>
void VortanBackend<T>::refuse_non_finite(const float* values, std::size_t elements,
                                         std::size_t components, const char* element,
                                         const char* what) const {
    if (elements == 0) {
        return;
    }
    const uint64_t none = elements;
    const uint64_t first = thrust::transform_reduce(
        policy.get(), thrust::counting_iterator<uint64_t>(0),
        thrust::counting_iterator<uint64_t>(elements),
        NonFiniteIndex{values, components, none}, none, MinIndex{});
    if (first != none) {
        throw std::invalid_argument(non_finite_message(element, first, what));
    }
}

template <typename T>
StreamBuffer<float> VortanBackend<T>::stage_mesh(const float* vertices, std::size_t vertex_count,
                                                 const uint32_t* triangle_indices) {
    static_assert(std::same_as<T, Triangle>);
    const uint32_t n = static_cast<uint32_t>(count);
    const uint32_t max_index = execution->max_index(triangle_indices, 3 * count);
    if (max_index >= vertex_count) {
        throw std::runtime_error(mesh_index_message(vertex_count, max_index));
    }
    refuse_non_finite(vertices, vertex_count, 3, "vertex", "coordinate");
    StreamBuffer<float> soup(9 * count, backend_stream);
    execution->gather_triangles(vertices, triangle_indices, n, soup.get(), backend_stream);
    return soup;
}

template <typename T>
StreamBuffer<uint64_t> VortanBackend<T>::stage_triangles(const float* triangles) {
    static_assert(std::same_as<T, Triangle>);
    StreamBuffer<uint64_t> morton_codes =
        sort_into_morton_order(reinterpret_cast<const Triangle*>(triangles));
    execution->gather_soa({triangles, nullptr, sorted_indices, geometry,
                           static_cast<uint32_t>(count), engine_scale},
                          backend_stream);
    step_done(5);
    return morton_codes;
}

template <typename T>
StreamBuffer<uint64_t> VortanBackend<T>::stage_points(const float* points, const float* normals) {
    static_assert(std::same_as<T, PointNormal>);
    StreamBuffer<uint64_t> morton_codes =
        sort_into_morton_order(reinterpret_cast<const Vec3*>(points));
    execution->gather_soa({points, normals, sorted_indices, geometry,
                           static_cast<uint32_t>(count), engine_scale},
                          backend_stream);
    step_done(5);
    return morton_codes;
}

template <typename T>
template <typename Primitive>
StreamBuffer<uint64_t> VortanBackend<T>::sort_into_morton_order(const Primitive* primitives) {
    step_done(0);
    // 1. One code per primitive.
    StreamBuffer<uint64_t> morton_codes(count, backend_stream);
    step_done(1);
    // 2. Scene box, scene upload, codes (waits).
    initializeMortonCodes(primitives, morton_codes.get());
    step_done(2);
    // 3. Identity permutation (waits).
    execution->identity_permutation(sorted_indices, count, backend_stream);
    step_done(3);
    // 4. Stable sort over all 64 key bits: equal codes keep ascending input index (waits).
    execution->stable_sort_by_key(morton_codes.get(), sorted_indices, count, backend_stream);
    step_done(4);
    return morton_codes;
}

template <typename T>
template <typename Primitive>
void VortanBackend<T>::initializeMortonCodes(const Primitive* primitives, uint64_t* codes) {
    // The engine unit, from the exact float range of the caller's coordinates.
    // Work already queued on backend_stream (the solver's zero normals) comes first.
    const CoordinateRange range = execution->coordinate_range(primitives, count, backend_stream);
    engine_scale = vortan::engine_scale(range);
    // Uploaded for the kernels' coding; approximate queries code their points against it,
    // whichever execution built.
    const SceneParams params = make_scene_params(scene_box(range, engine_scale));
    vortan::upload_scene_params(params, backend_stream);
    execution->morton_codes(primitives, count, params, engine_scale, codes, backend_stream);
    VORTAN_CUDA_REQUIRE(cudaStreamSynchronize(backend_stream));  // the copy reads params
}

template void VortanBackend<Triangle>::refuse_non_finite(const float*, std::size_t, std::size_t,
                                                         const char*, const char*) const;
template void VortanBackend<PointNormal>::refuse_non_finite(const float*, std::size_t,
                                                            std::size_t, const char*,
                                                            const char*) const;
template StreamBuffer<float> VortanBackend<Triangle>::stage_mesh(const float*, std::size_t,
                                                                 const uint32_t*);
template StreamBuffer<uint64_t> VortanBackend<Triangle>::stage_triangles(const float*);
template StreamBuffer<uint64_t> VortanBackend<PointNormal>::stage_points(const float*,
                                                                         const float*);
template void VortanBackend<Triangle>::initializeMortonCodes<Triangle>(const Triangle*,
                                                                       uint64_t*);
template void VortanBackend<PointNormal>::initializeMortonCodes<Vec3>(const Vec3*, uint64_t*);
template StreamBuffer<uint64_t> VortanBackend<Triangle>::sort_into_morton_order<Triangle>(
    const Triangle*);
template StreamBuffer<uint64_t> VortanBackend<PointNormal>::sort_into_morton_order<Vec3>(
    const Vec3*);
