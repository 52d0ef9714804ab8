#include "vortan_cuda.h"

#include "execution.h"
#include "kernels/kernel_execution.h"
#include "kernels/traversal.h"
#include "scene_bounds.h"
#include "scoped_device.h"

#include <thrust/iterator/counting_iterator.h>
#include <thrust/transform_reduce.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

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

std::string too_many_message(const char* what, uint64_t count, uint64_t limit) {
    return std::to_string(count) + " " + what + " exceed the supported " + std::to_string(limit) +
           ".";
}

// Both queries index their points with 32-bit positions: more are refused before
// anything is allocated.
void refuse_too_many_queries(const char* operation, std::size_t num_queries) {
    if (num_queries > MAX_QUERIES) {
        throw std::runtime_error(std::string(operation) + ": " +
                                 too_many_message("query points", num_queries, MAX_QUERIES));
    }
}

ConstructionObserver construction_observer = nullptr;

std::string non_finite_message(const char* element, uint64_t index, const char* what) {
    return std::string(element) + " " + std::to_string(index) + " has a non-finite " + what + ".";
}

std::string mesh_index_message(uint64_t vertex_count, uint32_t max_index) {
    return "The triangle indices are not allowed to exceed the number of vertices. "
           "Vertex count is " +
           std::to_string(vertex_count) + ", max index is " + std::to_string(max_index) + ".";
}

}  // namespace

void set_construction_observer(ConstructionObserver observer) {
    construction_observer = observer;
}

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
void VortanBackend<T>::step_done(int step) const {
    if (construction_observer != nullptr) {
        construction_observer(step, backend_stream);
    }
}

// ---------------------------------------------------------------------------------------
// Factories

template <typename T>
template <typename Initialize>
std::unique_ptr<VortanBackend<T>> VortanBackend<T>::create(std::size_t count, int device,
                                                           const char* trace_line,
                                                           Initialize&& initialize) {
    // Declared first, so it restores the caller's device after a failed backend is gone.
    const vortan_cuda::ScopedDevice device_scope(device);
    if (trace_line != nullptr) {
        std::printf("%s\n", trace_line);
        std::fflush(stdout);
    }
    if (count > MAX_PRIMITIVES) {
        throw std::runtime_error(too_many_message("primitives", count, MAX_PRIMITIVES));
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
    return create(triangle_count, device, "CreateFromMesh!", [&](VortanBackend& backend) {
        if (triangle_count == 0) {
            // No index to check and nothing to gather: an empty engine.
            backend.initialize_triangle_data(nullptr);
            return;
        }
        const StreamBuffer<float> soup =
            backend.stage_mesh(vertices, vertex_count, triangle_indices);
        backend.initialize_triangle_data(soup.get());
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
                                                                    int device)
    requires std::same_as<T, PointNormal>
{
    return create(count, device, nullptr, [&](VortanBackend& backend) {
        if (count == 0) {
            backend.initialize_point_data(points, nullptr);
            return;
        }
        backend.refuse_non_finite(points, count, 3, "point", "coordinate");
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
    (void)VORTAN_CUDA_CHECK(cudaStreamSynchronize(backend_stream));
    if (backend_stream != nullptr) {
        (void)VORTAN_CUDA_CHECK(cudaStreamDestroy(backend_stream));
        backend_stream = nullptr;
    }
}

// ---------------------------------------------------------------------------------------
// Construction

template <typename T>
StreamBuffer<float> VortanBackend<T>::stage_mesh(const float* vertices, std::size_t vertex_count,
                                                 const uint32_t* triangle_indices)
    requires std::same_as<T, Triangle>
{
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
template <typename V>
void VortanBackend<T>::fill_scratch(V* p, std::size_t n, V value) const {
    execution->fill(p, n, value, backend_stream);
}

template <typename T>
void VortanBackend<T>::initialize_triangle_data(const float* triangles)
    requires std::same_as<T, Triangle>
{
    if (count == 0) {
        (void)VORTAN_CUDA_CHECK(cudaEventRecord(built_event, backend_stream));
        return;
    }
    build_hierarchy(stage_triangles(triangles));
}

template <typename T>
void VortanBackend<T>::initialize_point_data(const float* points, const float* normals)
    requires std::same_as<T, PointNormal>
{
    if (count == 0) {
        (void)VORTAN_CUDA_CHECK(cudaEventRecord(built_event, backend_stream));
        return;
    }
    build_hierarchy(stage_points(points, normals));
}

template <typename T>
StreamBuffer<uint64_t> VortanBackend<T>::stage_triangles(const float* triangles)
    requires std::same_as<T, Triangle>
{
    StreamBuffer<uint64_t> morton_codes =
        sort_into_morton_order(reinterpret_cast<const Triangle*>(triangles));
    execution->gather_soa({triangles, nullptr, sorted_indices, geometry,
                           static_cast<uint32_t>(count), engine_scale},
                          backend_stream);
    step_done(5);
    return morton_codes;
}

template <typename T>
StreamBuffer<uint64_t> VortanBackend<T>::stage_points(const float* points, const float* normals)
    requires std::same_as<T, PointNormal>
{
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
    engine_scale = ::engine_scale(range);
    // Uploaded for the kernels' coding; approximate queries code their points against it,
    // whichever execution built.
    const SceneParams params = make_scene_params(scene_box(range, engine_scale));
    vortan::kernels::upload_scene_params(params, backend_stream);
    execution->morton_codes(primitives, count, params, engine_scale, codes, backend_stream);
    VORTAN_CUDA_REQUIRE(cudaStreamSynchronize(backend_stream));  // the copy reads params
}

template <typename T>
void VortanBackend<T>::build_hierarchy(StreamBuffer<uint64_t> sorted_codes) {
    const uint32_t leaves = num_leaves();
    const uint32_t internal_nodes = leaves - 1;
    const uint32_t n = static_cast<uint32_t>(count);

    // 6. One code per leaf, its first primitive's (waits, which also completes the
    //    staging gather, so exact queries on other streams need no event).
    StreamBuffer<uint64_t> leaf_codes(leaves, backend_stream);
    execution->leaf_codes(sorted_codes.get(), leaves, leaf_codes.get(), backend_stream);
    step_done(6);
    // 7.
    sorted_codes.reset();
    step_done(7);
    // 8.-10. Binary radix tree over the leaves.
    StreamBuffer<BinaryNode> binary_nodes(internal_nodes, backend_stream);
    StreamBuffer<uint32_t> binary_parents(2 * static_cast<std::size_t>(leaves) - 1,
                                          backend_stream);
    step_done(8);
    execution->build_binary_topology(leaf_codes.get(), binary_nodes.get(), binary_parents.get(),
                                     leaves, backend_stream);
    step_done(9);
    leaf_codes.reset();
    step_done(10);
    // 11. The merge's arrival flags start at zero (waits).
    StreamBuffer<float> node_weights(internal_nodes, backend_stream);
    fill_scratch(node_weights.get(), internal_nodes, 0.0f);
    step_done(11);
    // 12. Leaf boxes and expansions, internal boxes and centres.
    execution->populate_binary_tree_aabb_and_leaf_coefficients(
        {geometry, leaf_coefficients, leaves, binary_nodes.get(), binary_aabbs,
         binary_parents.get(), node_weights.get(), n},
        backend_stream);
    step_done(12);
    // 13.
    binary_parents.reset();
    node_weights.reset();
    step_done(13);

    // 14.-24. The eight-wide tree, its distance bounds and node expansions.
    build_bvh8_tree(std::move(binary_nodes));
    // 25. Approximate queries wait for this: an event never recorded would let them run
    //     before the node expansions exist.
    VORTAN_CUDA_REQUIRE(cudaEventRecord(built_event, backend_stream));
    step_done(25);
}

template <typename T>
void VortanBackend<T>::build_bvh8_tree(StreamBuffer<BinaryNode> binary_nodes) {
    const uint32_t leaves = num_leaves();
    const uint32_t capacity = leaves - 1;  // every eight-wide node is one internal binary node
    const uint32_t n = static_cast<uint32_t>(count);

    // 14. Conversion scratch; the kernel initialises what it reads.
    StreamBuffer<uint32_t> queue0(capacity, backend_stream);
    StreamBuffer<uint32_t> queue1(capacity, backend_stream);
    StreamBuffer<uint32_t> bvh8_parents(capacity, backend_stream);
    StreamBuffer<uint32_t> leaf_to_bvh8(leaves, backend_stream);
    StreamBuffer<uint32_t> child_counts(capacity, backend_stream);
    step_done(14);
    // 15.
    ConvertBinary2BVH8Params params;
    params.queue0 = queue0.get();
    params.queue1 = queue1.get();
    params.bvh8_parents = bvh8_parents.get();
    params.num_leaves = leaves;
    params.binary_aabbs = binary_aabbs;
    params.binary_nodes = binary_nodes.get();
    params.child_counts = child_counts.get();
    params.leaf_to_bvh8 = leaf_to_bvh8.get();
    params.bvh8_nodes = bvh8_nodes;
    params.leaf_pointers = leaf_pointers;
    params.node_count = bvh8_node_count;
    params.level_count = bvh8_node_count + 1;
    execution->convert_binary_tree_to_bvh8(params, device_index, backend_stream);
    step_done(15);
    // 16.
    queue0.reset();
    queue1.reset();
    binary_nodes.reset();
    step_done(16);
    // 17. The node count sizes the next launches: a failed conversion (count still 0, or
    //     anything out of range) must stop construction, not size them.
    uint32_t host_counts[2] = {0, 0};  // nodes, levels
    VORTAN_CUDA_REQUIRE(cudaMemcpyAsync(host_counts, bvh8_node_count, sizeof(host_counts),
                                        cudaMemcpyDeviceToHost, backend_stream));
    VORTAN_CUDA_REQUIRE(cudaStreamSynchronize(backend_stream));
    const uint32_t host_node_count = host_counts[0];
    const bool count_valid = leaves == 1 ? host_node_count == 0
                                         : host_node_count >= 1 && host_node_count <= capacity;
    if (!count_valid) {
        throw std::runtime_error("The eight-wide tree conversion failed: " +
                                 std::to_string(host_node_count) + " nodes for " +
                                 std::to_string(leaves) + " leaves.");
    }
    // Queries could not visit every subtree of a deeper tree. Keys of 64 code and 32 index
    // bits cannot make one (see traversal.cu): this guards that argument.
    if (host_counts[1] > TRAVERSAL_MAX_LEVELS) {
        throw std::runtime_error("The eight-wide tree has " + std::to_string(host_counts[1]) +
                                 " levels; queries walk at most " +
                                 std::to_string(TRAVERSAL_MAX_LEVELS) + ".");
    }
    step_done(17);
    // 18.-20. Exact distance bounds (waits for the fill).
    StreamBuffer<float> max_dists(host_node_count, backend_stream);
    fill_scratch(max_dists.get(), host_node_count, 0.0f);
    step_done(18);
    execution->compute_max_distances({bvh8_nodes, geometry, leaf_to_bvh8.get(),
                                      bvh8_parents.get(), max_dists.get(), n, host_node_count},
                                     backend_stream);
    step_done(19);
    max_dists.reset();
    step_done(20);
    // 21.-22. Arrival counters start at zero (waits); the float results need no start.
    StreamBuffer<uint32_t> arrival_counters(capacity, backend_stream);
    fill_scratch(arrival_counters.get(), capacity, 0u);
    step_done(21);
    StreamBuffer<TailorCoefficients> node_coefficients_f32(capacity, backend_stream);
    step_done(22);
    // 23. The kernel may still run when construction returns.
    execution->compute_internal_tailor_coefficients_m2m(
        {bvh8_nodes, bvh8_parents.get(), binary_aabbs + capacity, leaf_coefficients,
         leaf_to_bvh8.get(), leaf_pointers, node_coefficients, node_coefficients_f32.get(),
         child_counts.get(), leaves, arrival_counters.get()},
        backend_stream);
    step_done(23);
    // 24. Freed in stream order, after the pass.
    node_coefficients_f32.reset();
    arrival_counters.reset();
    bvh8_parents.reset();
    leaf_to_bvh8.reset();
    child_counts.reset();
    step_done(24);
}

// ---------------------------------------------------------------------------------------
// Queries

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
DeviceArray<float> VortanBackend<T>::compute(const float* queries, std::size_t num_queries,
                                             float beta, float epsilon, uint64_t stream) const {
    refuse_too_many_queries("compute", num_queries);
    const vortan_cuda::ScopedDevice device_scope(device_index);
    const cudaStream_t query_stream = stream_from_handle(stream);
    DeviceArray<float> result = vortan_cuda::allocate_query_result(num_queries, query_stream);
    if (num_queries == 0) {
        return result;
    }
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
    params.output = result.get();
    params.beta = beta < 0.0f ? DEFAULT_BETA<T> : beta;
    params.epsilon = resolve_epsilon(epsilon);
    params.engine_scale = engine_scale;

    // Raises on failure; the result is then released on the stream.
    vortan::current_execution<T>().compute(params, query_context(query_stream));
    return result;
}

template <typename T>
DeviceArray<float> VortanBackend<T>::get_normals() const {
    throw std::runtime_error("get_normals is not implemented yet!");
}

template <typename T>
DeviceArray<float> VortanBackend<T>::grad_normals(const float*, std::size_t) const {
    throw std::runtime_error("grad_normals not implemented yet!");
}

template <typename T>
DeviceArray<float> VortanBackend<T>::grad_points(const float*, std::size_t) const {
    throw std::runtime_error("grad_points not implemented yet!");
}

template <typename T>
void VortanBackend<T>::solve_for_normals(const float*, std::size_t, const float*, const float*,
                                         float) {
    throw std::runtime_error("solve_for_normals not implemented yet!");
}

template class VortanBackend<Triangle>;
template class VortanBackend<PointNormal>;
template void VortanBackend<Triangle>::initializeMortonCodes<Triangle>(const Triangle*,
                                                                       uint64_t*);
template void VortanBackend<PointNormal>::initializeMortonCodes<Vec3>(const Vec3*, uint64_t*);
