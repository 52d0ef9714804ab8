// Queries: the checks and parameters of every query, run on the caller's stream by the
// execution chosen when it starts (execution.h).
#include "vortan_cuda.h"

#include "backend_limits.h"
#include "execution.h"
#include "scoped_device.h"

#include <thrust/for_each.h>
#include <thrust/iterator/counting_iterator.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

using vortan::ADJOINT_VALUES;
using vortan::AdjointKind;
using vortan::DEFAULT_ADJOINT_BETA;
using vortan::DEFAULT_GRADIENT_BETA;
using vortan::GRID_MAX_AXIS_CELLS;
using vortan::GridParams;
using vortan::SourceAdjointRequest;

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

// A negative beta selects the operation's default (DEFAULT_BETA of the kind unless the
// operation has its own). NaN is used as given.
template <typename T>
float resolve_beta(float beta, float fallback = DEFAULT_BETA<T>) {
    return beta < 0.0f ? fallback : beta;
}

// The queries index their points with 32-bit positions: more are refused before anything
// is allocated.
void refuse_too_many_queries(const char* operation, std::size_t num_queries) {
    if (num_queries > MAX_QUERIES) {
        throw std::invalid_argument(std::string(operation) + ": " +
                                    too_many_message("query points", num_queries, MAX_QUERIES));
    }
}

// The frame of the queries with one result array: refuses too many queries, selects the
// engine's device, allocates `values_per_query` floats per query on the caller's stream
// and, unless there are no queries, calls `run(output, stream)`, which fills the
// operation's parameters and calls the execution. A failure raises and releases the
// result on the stream; the caller's device is restored on every exit.
template <typename Run>
DeviceArray<float> run_query(const char* operation, std::size_t num_queries,
                             std::size_t values_per_query, int device, uint64_t stream,
                             Run&& run) {
    refuse_too_many_queries(operation, num_queries);
    const vortan_cuda::ScopedDevice device_scope(device);
    const cudaStream_t query_stream = stream_from_handle(stream);
    DeviceArray<float> result =
        vortan_cuda::allocate_query_result(values_per_query * num_queries, query_stream);
    if (num_queries == 0) {
        return result;
    }
    run(result.get(), query_stream);
    return result;
}

}  // namespace

template <typename T>
DeviceArray<float> VortanBackend<T>::brute_force(const float* queries, std::size_t num_queries,
                                                 float epsilon, uint64_t stream) const {
    return run_query("brute_force", num_queries, 1, device_index, stream,
                     [&](float* output, cudaStream_t query_stream) {
                         // Also with no primitives (the kernel writes zeros): a stream the
                         // engine's device cannot launch on fails here like any other query.
                         vortan::current_execution<T>().brute_force(
                             exact_params(queries, num_queries, epsilon, output),
                             query_context(query_stream));
                     });
}

template <typename T>
vortan::BruteForceParams<T> VortanBackend<T>::exact_params(const float* queries,
                                                           std::size_t num_queries,
                                                           float epsilon, float* output) const {
    return {reinterpret_cast<const Vec3*>(queries), SoAView<T>{geometry, count},
            static_cast<uint32_t>(num_queries), static_cast<uint32_t>(count), output,
            resolve_epsilon(epsilon), engine_scale};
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
    params.leaf_spheres = leaf_spheres;
    params.subgroup_spheres = subgroup_spheres;
    params.subgroup_coefficients = subgroup_coefficients;
    params.geometry = SoAView<T>{geometry, count};
    params.num_queries = static_cast<uint32_t>(num_queries);
    params.num_primitives = static_cast<uint32_t>(count);
    params.beta = beta;
    params.epsilon = resolve_epsilon(epsilon);
    params.engine_scale = engine_scale;
    return params;
}

template <typename T>
vortan::ClosestPointParams<T> VortanBackend<T>::closest_point_params(const float* queries,
                                                             std::size_t num_queries) const {
    vortan::ClosestPointParams<T> params{};
    params.queries = reinterpret_cast<const Vec3*>(queries);
    params.nodes = bvh8_nodes;
    params.leaf_pointers = leaf_pointers;
    params.leaf_aabbs = count == 0 ? nullptr : binary_aabbs + (num_leaves() - 1);
    params.geometry = SoAView<T>{geometry, count};
    params.sorted_indices = sorted_indices;
    params.num_queries = static_cast<uint32_t>(num_queries);
    params.num_primitives = static_cast<uint32_t>(count);
    params.engine_scale = engine_scale;
    params.max_distance = INFINITY;
    return params;
}

template <typename T>
DeviceArray<float> VortanBackend<T>::compute(const float* queries, std::size_t num_queries,
                                             float beta, float epsilon, uint64_t stream) const {
    return run_query("compute", num_queries, 1, device_index, stream,
                     [&](float* output, cudaStream_t query_stream) {
                         ComputeWindingNumbersParams<T> params = walk_params(
                             queries, num_queries, resolve_beta<T>(beta), epsilon);
                         params.output = output;
                         vortan::current_execution<T>().compute(params,
                                                                query_context(query_stream));
                     });
}

namespace {

std::string triple(const float v[3]) {
    char text[96];
    std::snprintf(text, sizeof text, "(%g, %g, %g)", double(v[0]), double(v[1]), double(v[2]));
    return text;
}

std::string triple(const uint64_t v[3]) {
    return "(" + std::to_string(v[0]) + ", " + std::to_string(v[1]) + ", " + std::to_string(v[2]) + ")";
}

// Refuses a grid or block that cannot be computed, before anything is allocated.
void check_grid(const float origin[3], const float spacing[3], const uint64_t shape[3],
                const uint64_t block_start[3], const uint64_t block_shape[3], float engine_scale) {
    for (int d = 0; d < 3; ++d) {
        if (!std::isfinite(origin[d])) {
            throw std::invalid_argument("grid origin must be finite, got " + triple(origin) + ".");
        }
        if (!(std::isfinite(spacing[d]) && spacing[d] > 0.0f)) {
            throw std::invalid_argument("grid spacing must be finite and positive along every axis, got " +
                                        triple(spacing) + ".");
        }
        if (shape[d] == 0) {
            throw std::invalid_argument("grid shape must have at least one cell along every axis, got " +
                                        triple(shape) + ".");
        }
        if (shape[d] > GRID_MAX_AXIS_CELLS) {
            throw std::invalid_argument("grid shape " + triple(shape) + " is too large: at most " +
                                        std::to_string(GRID_MAX_AXIS_CELLS) + " cells along an axis.");
        }
        if (block_shape[d] == 0 || block_start[d] >= shape[d] || block_shape[d] > shape[d] - block_start[d]) {
            throw std::invalid_argument("grid block of " + triple(block_shape) + " cells from " +
                                        triple(block_start) + " does not lie inside the grid of " +
                                        triple(shape) + " cells.");
        }
        // The last cell, in the caller's units and the engine's.
        const float last = std::fma(static_cast<float>(shape[d] - 1), spacing[d], origin[d]);
        if (!std::isfinite(last) || !std::isfinite(last * engine_scale)) {
            throw std::invalid_argument("grid cells reach beyond the float range (origin " + triple(origin) +
                                        ", spacing " + triple(spacing) + ", shape " + triple(shape) + ").");
        }
    }
    // Each factor is at most GRID_MAX_AXIS_CELLS, but their product may not fit in 64 bits.
    const uint64_t cells =
        saturating_product(saturating_product(block_shape[0], block_shape[1]), block_shape[2]);
    if (cells > MAX_QUERIES) {
        const std::string count =
            cells == UINT64_MAX ? std::string("more than 2^64") : std::to_string(cells);
        throw std::invalid_argument("grid block of " + triple(block_shape) + " = " + count +
                                    " cells is too large: at most " + std::to_string(MAX_QUERIES) +
                                    " cells per call; compute it in blocks.");
    }
}

}  // namespace

template <typename T>
DeviceArray<float> VortanBackend<T>::grid(const float origin[3], const float spacing[3],
                                          const uint64_t shape[3], const uint64_t block_start[3],
                                          const uint64_t block_shape[3], float beta, float epsilon,
                                          uint64_t stream) const {
    check_grid(origin, spacing, shape, block_start, block_shape, engine_scale);
    const vortan_cuda::ScopedDevice device_scope(device_index);
    const cudaStream_t query_stream = stream_from_handle(stream);
    const std::size_t cells = block_shape[0] * block_shape[1] * block_shape[2];  // checked
    DeviceArray<float> result = vortan_cuda::allocate_query_result(cells, query_stream);
    GridParams<T> params{};
    params.tree = walk_params(nullptr, 0, resolve_beta<T>(beta), epsilon);
    for (int d = 0; d < 3; ++d) {
        params.origin[d] = origin[d];
        params.spacing[d] = spacing[d];
        params.shape[d] = static_cast<uint32_t>(shape[d]);
        params.block_start[d] = static_cast<uint32_t>(block_start[d]);
        params.block_shape[d] = static_cast<uint32_t>(block_shape[d]);
    }
    params.output = result.get();
    // Raises on failure; the result is then released on the stream.
    vortan::current_execution<T>().grid(params, query_context(query_stream));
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
    return run_query("gradient", num_queries, 3, device_index, stream,
                     [&](float* output, cudaStream_t query_stream) {
                         vortan::ComputeGradientsParams<T> params{};
                         params.walk = walk_params(queries, num_queries,
                                                   resolve_beta<T>(beta, DEFAULT_GRADIENT_BETA<T>),
                                                   epsilon);
                         params.gradients = output;
                         vortan::current_execution<T>().gradient(params,
                                                                 query_context(query_stream));
                     });
}

template <typename T>
DeviceArray<float> VortanBackend<T>::gradient_brute_force(const float* queries,
                                                          std::size_t num_queries, float epsilon,
                                                          uint64_t stream) const {
    return run_query("gradient_brute_force", num_queries, 3, device_index, stream,
                     [&](float* output, cudaStream_t query_stream) {
                         vortan::current_execution<T>().gradient_brute_force(
                             exact_params(queries, num_queries, epsilon, output),
                             query_context(query_stream));
                     });
}

template <typename T>
typename VortanBackend<T>::ClosestPoints VortanBackend<T>::closest_point(
    const float* queries, std::size_t num_queries, uint64_t stream) const {
    refuse_too_many_queries("closest_point", num_queries);
    const vortan_cuda::ScopedDevice device_scope(device_index);
    const cudaStream_t query_stream = stream_from_handle(stream);
    ClosestPoints result{
        vortan_cuda::allocate_query_result(num_queries, query_stream),
        vortan_cuda::allocate_query_result(3 * num_queries, query_stream),
        DeviceArray<int64_t>(vortan_cuda::allocate_on_stream<int64_t>(num_queries, query_stream),
                             CudaDeleter{query_stream})};
    if (num_queries == 0) {
        return result;
    }
    vortan::ClosestPointParams<T> params = closest_point_params(queries, num_queries);
    params.distance = result.distance.get();
    params.points = result.points.get();
    params.indices = result.indices.get();
    vortan::current_execution<T>().closest_points(params, query_context(query_stream));
    return result;
}

template <typename T>
DeviceArray<float> VortanBackend<T>::signed_distance(const float* queries,
                                                     std::size_t num_queries, float beta,
                                                     float epsilon, float max_distance,
                                                     uint64_t stream) const {
    // +inf is the untruncated distance; a NaN or negative bound has no meaning a caller
    // could want (it used to mean "no bound" in silence).
    if (!(max_distance >= 0.0f)) {
        throw std::invalid_argument("signed_distance: truncate must be a distance >= 0 (inf: "
                                    "no truncation), got " + std::to_string(max_distance) + ".");
    }
    return run_query("signed_distance", num_queries, 1, device_index, stream,
                     [&](float* output, cudaStream_t query_stream) {
                         vortan::SignedDistanceParams<T> params{
                             closest_point_params(queries, num_queries),
                             walk_params(queries, num_queries, resolve_beta<T>(beta), epsilon),
                             output};
                         params.closest.max_distance = max_distance;
                         vortan::current_execution<T>().signed_distances(
                             params, query_context(query_stream));
                     });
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
        per_vertex ? 3 * mesh_vertex_count : count * ADJOINT_VALUES<T>;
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
    request.beta = resolve_beta<T>(beta, DEFAULT_ADJOINT_BETA<T>);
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
template vortan::BruteForceParams<Triangle> VortanBackend<Triangle>::exact_params(
    const float*, std::size_t, float, float*) const;
template vortan::BruteForceParams<PointNormal> VortanBackend<PointNormal>::exact_params(
    const float*, std::size_t, float, float*) const;
template ComputeWindingNumbersParams<Triangle> VortanBackend<Triangle>::walk_params(
    const float*, std::size_t, float, float) const;
template ComputeWindingNumbersParams<PointNormal> VortanBackend<PointNormal>::walk_params(
    const float*, std::size_t, float, float) const;
template DeviceArray<float> VortanBackend<Triangle>::grid(const float*, const float*, const uint64_t*,
                                                         const uint64_t*, const uint64_t*, float, float,
                                                         uint64_t) const;
template DeviceArray<float> VortanBackend<PointNormal>::grid(const float*, const float*, const uint64_t*,
                                                            const uint64_t*, const uint64_t*, float,
                                                            float, uint64_t) const;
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
template vortan::ClosestPointParams<Triangle> VortanBackend<Triangle>::closest_point_params(
    const float*, std::size_t) const;
template vortan::ClosestPointParams<PointNormal> VortanBackend<PointNormal>::closest_point_params(
    const float*, std::size_t) const;
template VortanBackend<Triangle>::ClosestPoints VortanBackend<Triangle>::closest_point(
    const float*, std::size_t, uint64_t) const;
template VortanBackend<PointNormal>::ClosestPoints VortanBackend<PointNormal>::closest_point(
    const float*, std::size_t, uint64_t) const;
template DeviceArray<float> VortanBackend<Triangle>::signed_distance(const float*, std::size_t,
                                                                    float, float, float,
                                                                    uint64_t) const;
template DeviceArray<float> VortanBackend<PointNormal>::signed_distance(const float*,
                                                                       std::size_t, float, float,
                                                                       float, uint64_t) const;
template DeviceArray<float> VortanBackend<Triangle>::get_normals() const;
template DeviceArray<float> VortanBackend<PointNormal>::get_normals() const;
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
