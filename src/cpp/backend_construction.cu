// Construction: from the staged, sorted geometry to the finished tree (binary radix tree,
// leaf pass, eight-wide conversion, distance bounds, upward translation), every stage run
// by the engine's execution (execution.h), then the built event.
#include "vortan_cuda.h"

#include "execution.h"
#include "ops/traversal_op.h"

#include <stdexcept>
#include <string>
#include <utility>

using vortan::TRAVERSAL_MAX_LEVELS;

using vortan_cuda::StreamBuffer;

namespace {

ConstructionObserver construction_observer = nullptr;

}  // namespace

void set_construction_observer(ConstructionObserver observer) {
    construction_observer = observer;
}

template <typename T>
void VortanBackend<T>::step_done(int step) const {
    if (construction_observer != nullptr) {
        construction_observer(step, backend_stream);
    }
}

template <typename T>
template <typename V>
void VortanBackend<T>::fill_scratch(V* p, std::size_t n, V value) const {
    execution->fill(p, n, value, backend_stream);
}

template <typename T>
void VortanBackend<T>::initialize_triangle_data(const float* triangles) {
    static_assert(std::same_as<T, Triangle>);
    if (count == 0) {
        (void)VORTAN_CUDA_CHECK(cudaEventRecord(built_event, backend_stream));
        return;
    }
    build_hierarchy(stage_triangles(triangles));
}

template <typename T>
void VortanBackend<T>::initialize_point_data(const float* points, const float* normals) {
    static_assert(std::same_as<T, PointNormal>);
    if (count == 0) {
        (void)VORTAN_CUDA_CHECK(cudaEventRecord(built_event, backend_stream));
        return;
    }
    build_hierarchy(stage_points(points, normals));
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
    // The leaves' spheres in the form queries load them.
    execution->pack_leaf_spheres(binary_aabbs + (leaves - 1), leaves, leaf_spheres,
                                 backend_stream);
    // And their sub-groups, which queries test below a leaf too close for its own.
    execution->pack_subgroups(SoAView<T>{geometry, n}, n, subgroup_spheres,
                              subgroup_coefficients, backend_stream);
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

template void VortanBackend<Triangle>::step_done(int) const;
template void VortanBackend<PointNormal>::step_done(int) const;
template void VortanBackend<Triangle>::initialize_triangle_data(const float*);
template void VortanBackend<PointNormal>::initialize_point_data(const float*, const float*);
template void VortanBackend<Triangle>::build_hierarchy(StreamBuffer<uint64_t>);
template void VortanBackend<PointNormal>::build_hierarchy(StreamBuffer<uint64_t>);
template void VortanBackend<Triangle>::build_bvh8_tree(StreamBuffer<BinaryNode>);
template void VortanBackend<PointNormal>::build_bvh8_tree(StreamBuffer<BinaryNode>);
template void VortanBackend<Triangle>::fill_scratch<float>(float*, std::size_t, float) const;
template void VortanBackend<PointNormal>::fill_scratch<float>(float*, std::size_t, float) const;
template void VortanBackend<Triangle>::fill_scratch<uint32_t>(uint32_t*, std::size_t,
                                                              uint32_t) const;
template void VortanBackend<PointNormal>::fill_scratch<uint32_t>(uint32_t*, std::size_t,
                                                                 uint32_t) const;
