// Reaches the private construction steps and arrays of a backend. One definition for
// every suite and benchmark (the backend befriends this one template).
#pragma once

#include "ops/closest_point_op.h"
#include "vortan_cuda.h"

#include <cmath>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Forwards calls and hands out a backend's internal arrays, so tests can run single build steps
// and inspect or traverse the result. The pointer accessors copy nothing: they return the
// backend's own pointers, to be used only while it keeps those arrays. A test can stay on the
// device by passing params or closest to a traversal, or call read to get host copies of the tree.
// Of these paths only read waits for pending device work, so users of the others must order their
// work after the build themselves.
template <typename T>
struct VortanBackendTestAccess {
    static std::unique_ptr<VortanBackend<T>> allocate(std::size_t count) {
        // Plain new is used because std::make_unique would call the constructor from inside the
        // library, where this struct's friendship does not apply.
        return std::unique_ptr<VortanBackend<T>>(new VortanBackend<T>(count, 0));
    }
    template <typename Primitive>
    static void morton_codes(VortanBackend<T>& backend, const Primitive* primitives,
                             uint64_t* codes) {
        backend.initializeMortonCodes(primitives, codes);
    }
    static vortan_cuda::StreamBuffer<uint64_t> stage_points(VortanBackend<T>& backend,
                                                            const float* points,
                                                            const float* normals) {
        return backend.stage_points(points, normals);
    }
    static const uint32_t* sorted_indices(const VortanBackend<T>& backend) {
        return backend.sorted_indices;
    }
    static const float* geometry(const VortanBackend<T>& backend) { return backend.geometry; }
    static const uint32_t* bvh8_node_count(const VortanBackend<T>& backend) {
        return backend.bvh8_node_count;
    }
    static const BVH8Node* bvh8_nodes(const VortanBackend<T>& backend) {
        return backend.bvh8_nodes;
    }
    static const LeafPointers* leaf_pointers(const VortanBackend<T>& backend) {
        return backend.leaf_pointers;
    }
    static const TailorCoefficientsF16* node_coefficients(const VortanBackend<T>& backend) {
        return backend.node_coefficients;
    }
    static cudaEvent_t built_event(const VortanBackend<T>& backend) { return backend.built_event; }
    static const AABB* binary_aabbs(const VortanBackend<T>& backend) {
        return backend.binary_aabbs;
    }
    static const TailorCoefficientsF16* leaf_coefficients(const VortanBackend<T>& backend) {
        return backend.leaf_coefficients;
    }
    static const vortan::SubgroupSphere* subgroup_spheres(const VortanBackend<T>& backend) {
        return backend.subgroup_spheres;
    }
    static const TailorCoefficientsF16* subgroup_coefficients(const VortanBackend<T>& backend) {
        return backend.subgroup_coefficients;
    }
    static float engine_scale(const VortanBackend<T>& backend) {
        return backend.engine_scale;
    }

    // The finished tree read back to the host, for a host model of the traversal.
    struct Tree {
        std::vector<BVH8Node> nodes;
        // Parallel to nodes: both are sized by the same node count, so entry i belongs to node i.
        std::vector<LeafPointers> leaf_pointers;
        std::vector<AABB> leaf_boxes;
    };
    static Tree read(const VortanBackend<T>& backend) {
        Tree tree;
        // Must be at least 1, because the unsigned leaves - 1 below would wrap around at zero.
        const std::size_t leaves = backend.num_leaves();
        uint32_t nodes = 0;
        // Waits for all work queued on the current device, so the count and arrays copied below
        // are no longer being written by it.
        cudaDeviceSynchronize();
        // The node count lives in device memory and has to arrive first, since it sizes two of the
        // host vectors and their copies.
        cudaMemcpy(&nodes, backend.bvh8_node_count, sizeof nodes, cudaMemcpyDeviceToHost);
        tree.nodes.resize(nodes);
        tree.leaf_pointers.resize(nodes);
        tree.leaf_boxes.resize(leaves);
        cudaMemcpy(tree.nodes.data(), backend.bvh8_nodes, nodes * sizeof(BVH8Node),
                   cudaMemcpyDeviceToHost);
        cudaMemcpy(tree.leaf_pointers.data(), backend.leaf_pointers,
                   nodes * sizeof(LeafPointers), cudaMemcpyDeviceToHost);
        // A binary tree with n leaves has n - 1 internal nodes, whose boxes come first in the
        // array. With 5 leaves the copy skips entries 0 to 3 and takes 4 to 8.
        cudaMemcpy(tree.leaf_boxes.data(), backend.binary_aabbs + (leaves - 1),
                   leaves * sizeof(AABB), cudaMemcpyDeviceToHost);
        return tree;
    }

    // The arrays a traversal reads, at the default beta and epsilon; the caller sets the
    // queries and the output.
    static ComputeWindingNumbersParams<T> params(const VortanBackend<T>& backend) {
        // The empty braces initialise the whole struct, so fields not assigned here do not hold
        // indeterminate values.
        ComputeWindingNumbersParams<T> p{};
        p.nodes = backend.bvh8_nodes;
        p.leaf_pointers = backend.leaf_pointers;
        p.node_coefficients = backend.node_coefficients;
        p.leaf_coefficients = backend.leaf_coefficients;
        // Same offset past the internal boxes as in read, so leaf 0 is at index 0 of this pointer;
        // it also needs at least one leaf.
        p.leaf_aabbs = backend.binary_aabbs + (backend.num_leaves() - 1);
        p.leaf_spheres = backend.leaf_spheres;
        p.subgroup_spheres = backend.subgroup_spheres;
        p.subgroup_coefficients = backend.subgroup_coefficients;
        p.geometry = SoAView<T>{backend.geometry, backend.count};
        // The count is narrowed to 32 bits, so it must stay below 2^32 to survive unchanged.
        p.num_primitives = static_cast<uint32_t>(backend.count);
        p.beta = DEFAULT_BETA<T>;
        p.epsilon = DEFAULT_EPSILON;
        p.engine_scale = backend.engine_scale;
        return p;
    }
    // Closest points without a bound (queries and outputs unset).
    static vortan::ClosestPointParams<T> closest(const VortanBackend<T>& backend) {
        vortan::ClosestPointParams<T> p{};
        p.nodes = backend.bvh8_nodes;
        p.leaf_pointers = backend.leaf_pointers;
        p.leaf_aabbs = backend.binary_aabbs + (backend.num_leaves() - 1);
        p.geometry = SoAView<T>{backend.geometry, backend.count};
        p.sorted_indices = backend.sorted_indices;
        p.num_primitives = static_cast<uint32_t>(backend.count);
        p.engine_scale = backend.engine_scale;
        // Every finite distance is below infinity, so this limit rejects no primitive at a finite
        // distance.
        p.max_distance = INFINITY;
        return p;
    }
};
