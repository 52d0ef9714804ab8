// Queries: the checks and parameters of every query, run on the caller's stream by the
// execution chosen when it starts (execution.h).
#include "vortan_cuda.h"

#include "backend_limits.h"
#include "execution.h"
#include "scoped_device.h"

#include <thrust/for_each.h>
#include <thrust/iterator/counting_iterator.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

cudaStream_t stream_from_handle(uint64_t handle) {
    return reinterpret_cast<cudaStream_t>(static_cast<uintptr_t>(handle));
}

// A negative epsilon selects the default; -0 means no regularisation, like 0 (its
// reciprocal would be -inf and turn every point's damped branch into -inf). NaN is used
// as given.
float resolve_epsilon(float epsilon) {
    if (epsilon < 0.0f) {
        return DEFAULT_EPSILON;
    }
    return epsilon == 0.0f ? 0.0f : epsilon;
}

// Both queries index their points with 32-bit positions: more are refused before
// anything is allocated.
void refuse_too_many_queries(const char* operation, std::size_t num_queries) {
    if (num_queries > MAX_QUERIES) {
        throw std::runtime_error(std::string(operation) + ": " +
                                 too_many_message("query points", num_queries, MAX_QUERIES));
    }
}

}  // namespace

template <typename T>
DeviceArray<float> VortanBackend<T>::brute_force(const float* queries, std::size_t num_queries,
                                                 float epsilon, uint64_t stream) const {
    refuse_too_many_queries("brute_force", num_queries);
    const vortan_cuda::ScopedDevice device_scope(device_index);
    const cudaStream_t query_stream = stream_from_handle(stream);
    DeviceArray<float> result = vortan_cuda::allocate_query_result(num_queries, query_stream);
    if (num_queries == 0) {
        return result;
    }
    // Also with no primitives (the kernel writes zeros): a stream the engine's device
    // cannot launch on fails here like any other query.
    const vortan::BruteForceParams<T> params{reinterpret_cast<const Vec3*>(queries),
                                             SoAView<T>{geometry, count},
                                             static_cast<uint32_t>(num_queries),
                                             static_cast<uint32_t>(count),
                                             result.get(),
                                             resolve_epsilon(epsilon),
                                             engine_scale};
    vortan::current_execution<T>().brute_force(params, query_context(query_stream));
    return result;
}

template <typename T>
ComputeWindingNumbersParams<T> VortanBackend<T>::walk_params(const float* queries,
                                                             std::size_t num_queries,
                                                             float beta, float epsilon) const {
    ComputeWindingNumbersParams<T> params{};
    params.queries = reinterpret_cast<const Vec3*>(queries);
    params.nodes = bvh8_nodes;
    params.leaf_pointers = leaf_pointers;
    params.node_coefficients = node_coefficients;
    params.leaf_coefficients = leaf_coefficients;
    // An empty engine has no tree: the single-leaf evaluation writes its zeros.
    params.leaf_aabbs = count == 0 ? nullptr : binary_aabbs + (num_leaves() - 1);
    params.geometry = SoAView<T>{geometry, count};
    params.num_queries = static_cast<uint32_t>(num_queries);
    params.num_primitives = static_cast<uint32_t>(count);
    params.beta = beta;
    params.epsilon = resolve_epsilon(epsilon);
    params.engine_scale = engine_scale;
    return params;
}

template <typename T>
DeviceArray<float> VortanBackend<T>::compute(const float* queries, std::size_t num_queries,
                                             float beta, float epsilon, uint64_t stream) const {
    refuse_too_many_queries("compute", num_queries);
    const vortan_cuda::ScopedDevice device_scope(device_index);
    const cudaStream_t query_stream = stream_from_handle(stream);
    DeviceArray<float> result = vortan_cuda::allocate_query_result(num_queries, query_stream);
    if (num_queries == 0) {
        return result;
    }
    ComputeWindingNumbersParams<T> params =
        walk_params(queries, num_queries, beta < 0.0f ? DEFAULT_BETA<T> : beta, epsilon);
    params.output = result.get();
    // Raises on failure; the result is then released on the stream.
    vortan::current_execution<T>().compute(params, query_context(query_stream));
    return result;
}

namespace {

// Scatters sorted point k's scaled normal back to the caller's row sorted_indices[k],
// in the caller's units (s is a power of two: the division is exact).
struct UnsortNormal {
    const float* geometry;
    const uint32_t* sorted_indices;
    std::size_t count;
    float inverse_area_scale;
    float* out;
    __host__ __device__ void operator()(std::size_t k) const {
        const std::size_t row = sorted_indices[k];
        for (std::size_t c = 0; c < 3; ++c) {
            out[3 * row + c] = geometry[k + (3 + c) * count] * inverse_area_scale;
        }
    }
};

}  // namespace

template <typename T>
DeviceArray<float> VortanBackend<T>::gradient(const float* queries, std::size_t num_queries,
                                              float beta, float epsilon, uint64_t stream) const {
    refuse_too_many_queries("gradient", num_queries);
    const vortan_cuda::ScopedDevice device_scope(device_index);
    const cudaStream_t query_stream = stream_from_handle(stream);
    DeviceArray<float> result = vortan_cuda::allocate_query_result(3 * num_queries, query_stream);
    if (num_queries == 0) {
        return result;
    }
    vortan::ComputeGradientsParams<T> params{};
    params.walk =
        walk_params(queries, num_queries, beta < 0.0f ? DEFAULT_GRADIENT_BETA : beta, epsilon);
    params.gradients = result.get();
    vortan::current_execution<T>().gradient(params, query_context(query_stream));
    return result;
}

template <typename T>
DeviceArray<float> VortanBackend<T>::gradient_brute_force(const float* queries,
                                                          std::size_t num_queries, float epsilon,
                                                          uint64_t stream) const {
    refuse_too_many_queries("gradient_brute_force", num_queries);
    const vortan_cuda::ScopedDevice device_scope(device_index);
    const cudaStream_t query_stream = stream_from_handle(stream);
    DeviceArray<float> result = vortan_cuda::allocate_query_result(3 * num_queries, query_stream);
    if (num_queries == 0) {
        return result;
    }
    const vortan::BruteForceParams<T> params{reinterpret_cast<const Vec3*>(queries),
                                             SoAView<T>{geometry, count},
                                             static_cast<uint32_t>(num_queries),
                                             static_cast<uint32_t>(count),
                                             result.get(),
                                             resolve_epsilon(epsilon),
                                             engine_scale};
    vortan::current_execution<T>().gradient_brute_force(params, query_context(query_stream));
    return result;
}

template <typename T>
DeviceArray<float> VortanBackend<T>::get_normals() const {
    if constexpr (std::same_as<T, Triangle>) {
        throw std::runtime_error("Normals are not explicitly stored for triangle based geometry.");
    } else {
        const vortan_cuda::ScopedDevice device_scope(device_index);
        DeviceArray<float> result = vortan_cuda::allocate_query_result(3 * count, backend_stream);
        if (count == 0) {
            return result;
        }
        const float inverse = 1.0f / (engine_scale * engine_scale);
        // A copy, not a stage of either execution: Thrust, blocking on backend_stream,
        // after the staging gather whichever execution built.
        thrust::for_each_n(policy.get(), thrust::counting_iterator<std::size_t>(0), count,
                           UnsortNormal{geometry, sorted_indices, count, inverse, result.get()});
        return result;
    }
}

template <typename T>
DeviceArray<float> VortanBackend<T>::source_adjoints(const char* operation, AdjointKind kind,
                                                     const float* grad_output,
                                                     const float* queries, std::size_t num_queries,
                                                     float beta, float epsilon, uint64_t stream,
                                                     bool exact) const {
    refuse_too_many_queries(operation, num_queries);
    const vortan_cuda::ScopedDevice device_scope(device_index);
    const cudaStream_t query_stream = stream_from_handle(stream);
    const bool per_vertex = kind == AdjointKind::positions && is_indexed_mesh();
    const std::size_t values =
        per_vertex ? 3 * mesh_vertex_count : count * kAdjointValues<T>;
    DeviceArray<float> result = vortan_cuda::allocate_query_result(values, query_stream);
    if (values == 0) {
        return result;
    }
    SourceAdjointRequest<T> request{};
    request.geometry = SoAView<T>{geometry, count};
    request.num_primitives = static_cast<uint32_t>(count);
    request.sorted_indices = sorted_indices;
    request.queries = reinterpret_cast<const Vec3*>(queries);
    request.grad_output = grad_output;
    request.num_queries = static_cast<uint32_t>(num_queries);
    request.beta = beta < 0.0f ? DEFAULT_BETA<T> : beta;
    request.epsilon = resolve_epsilon(epsilon);
    request.engine_scale = engine_scale;
    request.kind = kind;
    request.exact = exact;
    request.per_vertex = per_vertex;
    request.mesh_indices = mesh_indices;
    request.num_vertices = static_cast<uint32_t>(mesh_vertex_count);
    request.output = result.get();
    // Raises on failure; the result is then released on the stream.
    vortan::current_execution<T>().source_adjoints(request, query_context(query_stream));
    return result;
}

template <typename T>
DeviceArray<float> VortanBackend<T>::grad_scaled_normals(const float* grad_output,
                                                         const float* queries,
                                                         std::size_t num_queries, float beta,
                                                         float epsilon, uint64_t stream,
                                                         bool exact) const
    requires std::same_as<T, PointNormal>
{
    return source_adjoints("grad_scaled_normals", AdjointKind::normals, grad_output, queries,
                           num_queries, beta, epsilon, stream, exact);
}

template <typename T>
DeviceArray<float> VortanBackend<T>::grad_points(const float* grad_output, const float* queries,
                                                 std::size_t num_queries, float beta,
                                                 float epsilon, uint64_t stream,
                                                 bool exact) const {
    return source_adjoints("grad_points", AdjointKind::positions, grad_output, queries,
                           num_queries, beta, epsilon, stream, exact);
}

template DeviceArray<float> VortanBackend<Triangle>::brute_force(const float*, std::size_t, float,
                                                                uint64_t) const;
template DeviceArray<float> VortanBackend<PointNormal>::brute_force(const float*, std::size_t,
                                                                   float, uint64_t) const;
template ComputeWindingNumbersParams<Triangle> VortanBackend<Triangle>::walk_params(
    const float*, std::size_t, float, float) const;
template ComputeWindingNumbersParams<PointNormal> VortanBackend<PointNormal>::walk_params(
    const float*, std::size_t, float, float) const;
template DeviceArray<float> VortanBackend<Triangle>::compute(const float*, std::size_t, float,
                                                            float, uint64_t) const;
template DeviceArray<float> VortanBackend<PointNormal>::compute(const float*, std::size_t, float,
                                                               float, uint64_t) const;
template DeviceArray<float> VortanBackend<Triangle>::gradient(const float*, std::size_t, float,
                                                             float, uint64_t) const;
template DeviceArray<float> VortanBackend<PointNormal>::gradient(const float*, std::size_t, float,
                                                                float, uint64_t) const;
template DeviceArray<float> VortanBackend<Triangle>::gradient_brute_force(const float*,
                                                                         std::size_t, float,
                                                                         uint64_t) const;
template DeviceArray<float> VortanBackend<PointNormal>::gradient_brute_force(const float*,
                                                                            std::size_t, float,
                                                                            uint64_t) const;
template DeviceArray<float> VortanBackend<Triangle>::get_normals() const;
template DeviceArray<float> VortanBackend<PointNormal>::get_normals() const;
template DeviceArray<float> VortanBackend<PointNormal>::grad_scaled_normals(
    const float*, const float*, std::size_t, float, float, uint64_t, bool) const;
template DeviceArray<float> VortanBackend<Triangle>::grad_points(const float*, const float*,
                                                                std::size_t, float, float,
                                                                uint64_t, bool) const;
template DeviceArray<float> VortanBackend<PointNormal>::grad_points(const float*, const float*,
                                                                   std::size_t, float, float,
                                                                   uint64_t, bool) const;
template DeviceArray<float> VortanBackend<Triangle>::source_adjoints(const char*, AdjointKind,
                                                                    const float*, const float*,
                                                                    std::size_t, float, float,
                                                                    uint64_t, bool) const;
template DeviceArray<float> VortanBackend<PointNormal>::source_adjoints(const char*, AdjointKind,
                                                                       const float*, const float*,
                                                                       std::size_t, float, float,
                                                                       uint64_t, bool) const;
