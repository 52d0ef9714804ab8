// Reaches the private construction steps and arrays of a backend. One definition for
// every suite (the backend befriends this one template).
#pragma once

#include "vortan_cuda.h"

#include <cstddef>
#include <cstdint>
#include <memory>

template <typename T>
struct VortanBackendTestAccess {
    static std::unique_ptr<VortanBackend<T>> allocate(std::size_t count) {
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
    static float engine_scale(const VortanBackend<T>& backend) {
        return backend.engine_scale;
    }
};
