// The backend's factories and lifetime: the device frame of every factory, the engine's
// stream, event and arrays. Validation and staging are in backend_staging.cu,
// construction in backend_construction.cu, queries in backend_queries.cu, the dump in
// tree_dump.cu.
#include "vortan_cuda.h"

#include "backend_limits.h"
#include "scoped_device.h"

#include <atomic>
#include <cstdio>
#include <stdexcept>

using vortan_cuda::StreamBuffer;

// ---------------------------------------------------------------------------------------
// Factories

namespace {
std::atomic<bool> factory_trace_enabled{true};
}

void set_factory_trace(bool enabled) { factory_trace_enabled.store(enabled); }
bool factory_trace() { return factory_trace_enabled.load(); }

template <typename T>
template <typename Initialize>
std::unique_ptr<VortanBackend<T>> VortanBackend<T>::create(std::size_t count, int device,
                                                           const char* trace_line,
                                                           Initialize&& initialize) {
    // Declared first, so it restores the caller's device after a failed backend is gone.
    const vortan_cuda::ScopedDevice device_scope(device);
    if (trace_line != nullptr && factory_trace()) {
        std::printf("%s\n", trace_line);
        std::fflush(stdout);
    }
    if (count > MAX_PRIMITIVES) {
        throw std::invalid_argument(too_many_message("primitives", count, MAX_PRIMITIVES));
    }
    std::unique_ptr<VortanBackend> backend(new VortanBackend(count, device));
    initialize(*backend);
    return backend;
}

template <typename T>
std::unique_ptr<VortanBackend<T>> VortanBackend<T>::CreateFromTriangles(const float* triangles,
                                                                        std::size_t count,
                                                                        int device)
    requires std::same_as<T, Triangle>
{
    return create(count, device, "CreateFromTriangles!", [&](VortanBackend& backend) {
        backend.refuse_non_finite(triangles, count, 9, "triangle", "vertex coordinate");
        backend.initialize_triangle_data(triangles);
    });
}

template <typename T>
std::unique_ptr<VortanBackend<T>> VortanBackend<T>::CreateFromMesh(
    const float* vertices, std::size_t vertex_count, const uint32_t* triangle_indices,
    std::size_t triangle_count, int device)
    requires std::same_as<T, Triangle>
{
    // 32-bit indices, and the per-vertex sums count vertices in 32 bits: the vertex count
    // is bounded like the triangles'.
    if (vertex_count > MAX_PRIMITIVES) {
        throw std::invalid_argument(too_many_message("vertices", vertex_count, MAX_PRIMITIVES));
    }
    return create(triangle_count, device, "CreateFromMesh!", [&](VortanBackend& backend) {
        backend.indexed_mesh = true;
        backend.mesh_vertex_count = vertex_count;
        if (triangle_count == 0) {
            // No index to check and nothing to gather: an empty engine.
            backend.initialize_triangle_data(nullptr);
            return;
        }
        const StreamBuffer<float> soup =
            backend.stage_mesh(vertices, vertex_count, triangle_indices);
        backend.initialize_triangle_data(soup.get());
        // Checked by stage_mesh; the per-vertex sums of grad_points read them.
        backend.mesh_indices =
            vortan_cuda::allocate_on_stream<uint32_t>(3 * triangle_count, backend.backend_stream);
        VORTAN_CUDA_REQUIRE(cudaMemcpyAsync(backend.mesh_indices, triangle_indices,
                                            3 * triangle_count * sizeof(uint32_t),
                                            cudaMemcpyDeviceToDevice, backend.backend_stream));
        VORTAN_CUDA_REQUIRE(cudaStreamSynchronize(backend.backend_stream));
        // The soup is freed on backend_stream, after every step that reads it.
    });
}

template <typename T>
std::unique_ptr<VortanBackend<T>> VortanBackend<T>::CreateFromPoints(const float* points,
                                                                     const float* normals,
                                                                     std::size_t count,
                                                                     int device)
    requires std::same_as<T, PointNormal>
{
    return create(count, device, "CreateFromPoints!", [&](VortanBackend& backend) {
        backend.refuse_non_finite(points, count, 3, "point", "coordinate");
        backend.refuse_non_finite(normals, count, 3, "normal", "component");
        backend.initialize_point_data(points, normals);
    });
}

template <typename T>
std::unique_ptr<VortanBackend<T>> VortanBackend<T>::CreateForSolver(const float* points,
                                                                    std::size_t count,
                                                                    int device,
                                                                    const float* normals)
    requires std::same_as<T, PointNormal>
{
    return create(count, device, nullptr, [&](VortanBackend& backend) {
        if (count == 0) {
            backend.initialize_point_data(points, nullptr);
            return;
        }
        backend.refuse_non_finite(points, count, 3, "point", "coordinate");
        if (normals != nullptr) {
            backend.refuse_non_finite(normals, count, 3, "normal", "component");
            backend.initialize_point_data(points, normals);
            return;
        }
        // Stream-ordered on backend_stream: its release follows the gather that reads it,
        // also when construction fails while that gather may still be running.
        const StreamBuffer<float> zero_normals(3 * count, backend.backend_stream);
        VORTAN_CUDA_REQUIRE(cudaMemsetAsync(zero_normals.get(), 0, 3 * count * sizeof(float),
                                            backend.backend_stream));  // all-zero bits: +0.0f
        backend.initialize_point_data(points, zero_normals.get());
    });
}

// ---------------------------------------------------------------------------------------
// Lifetime

template <typename T>
VortanBackend<T>::VortanBackend(std::size_t n, int device)
    : device_index(device), policy(nullptr), count(n) {
    // Chosen once, before anything is created: a construction never mixes the two.
    execution = &vortan::current_execution<T>();
    // Default flags: a blocking stream, ordered with the legacy default stream. Should
    // creation fail, the null handle keeps construction on the legacy default stream.
    (void)VORTAN_CUDA_CHECK(cudaStreamCreate(&backend_stream));
    (void)VORTAN_CUDA_CHECK(cudaEventCreate(&built_event));
    policy = vortan_cuda::StreamPolicy(backend_stream);
    query_tree_cache = vortan::make_query_tree_cache();
    try {
        allocate_arrays();
    } catch (...) {
        release();  // no destructor runs for a constructor that throws
        throw;
    }
}

template <typename T>
void VortanBackend<T>::allocate_arrays() {
    if (count == 0) {
        return;  // an empty engine owns no arrays: the size formulas below need N >= 1
    }
    const std::size_t num_leaves = (count + LEAF_SIZE - 1) / LEAF_SIZE;
    sorted_indices = vortan_cuda::allocate_on_stream<uint32_t>(count, backend_stream);
    geometry = vortan_cuda::allocate_on_stream<float>(kComponents * count, backend_stream);
    binary_aabbs = vortan_cuda::allocate_on_stream<AABB>(2 * num_leaves - 1, backend_stream);
    bvh8_node_count = vortan_cuda::allocate_on_stream<uint32_t>(2, backend_stream);
    // The eight-wide arrays at their bound L - 1, so the conversion needs no read-back.
    bvh8_nodes = vortan_cuda::allocate_on_stream<BVH8Node>(num_leaves - 1, backend_stream);
    node_coefficients =
        vortan_cuda::allocate_on_stream<TailorCoefficientsF16>(num_leaves - 1, backend_stream);
    leaf_coefficients =
        vortan_cuda::allocate_on_stream<TailorCoefficientsF16>(num_leaves, backend_stream);
    leaf_pointers = vortan_cuda::allocate_on_stream<LeafPointers>(num_leaves - 1, backend_stream);
    leaf_spheres = vortan_cuda::allocate_on_stream<LeafSphere>(num_leaves, backend_stream);
    subgroup_spheres = vortan_cuda::allocate_on_stream<SubgroupSphere>(
        SUBGROUPS_PER_LEAF * num_leaves, backend_stream);
    subgroup_coefficients = vortan_cuda::allocate_on_stream<TailorCoefficientsF16>(
        SUBGROUPS_PER_LEAF * num_leaves, backend_stream);
}

template <typename T>
VortanBackend<T>::~VortanBackend() {
    release();
}

template <typename T>
void VortanBackend<T>::release() noexcept {
    const vortan_cuda::ScopedDevice device_scope(device_index);
    // Queries run on the callers' streams and read these arrays without an event; waiting
    // for the whole device (which includes backend_stream) lets none of them outlive them.
    (void)VORTAN_CUDA_CHECK(cudaDeviceSynchronize());
    if (built_event != nullptr) {
        (void)VORTAN_CUDA_CHECK(cudaEventDestroy(built_event));
        built_event = nullptr;
    }
    vortan_cuda::free_on_stream(sorted_indices, backend_stream);
    vortan_cuda::free_on_stream(geometry, backend_stream);
    vortan_cuda::free_on_stream(binary_aabbs, backend_stream);
    vortan_cuda::free_on_stream(bvh8_node_count, backend_stream);
    vortan_cuda::free_on_stream(bvh8_nodes, backend_stream);
    vortan_cuda::free_on_stream(node_coefficients, backend_stream);
    vortan_cuda::free_on_stream(leaf_coefficients, backend_stream);
    vortan_cuda::free_on_stream(leaf_pointers, backend_stream);
    vortan_cuda::free_on_stream(leaf_spheres, backend_stream);
    vortan_cuda::free_on_stream(subgroup_spheres, backend_stream);
    vortan_cuda::free_on_stream(subgroup_coefficients, backend_stream);
    vortan_cuda::free_on_stream(mesh_indices, backend_stream);
    (void)VORTAN_CUDA_CHECK(cudaStreamSynchronize(backend_stream));
    if (backend_stream != nullptr) {
        (void)VORTAN_CUDA_CHECK(cudaStreamDestroy(backend_stream));
        backend_stream = nullptr;
    }
}

template class VortanBackend<Triangle>;
template class VortanBackend<PointNormal>;
