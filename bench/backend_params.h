// The arrays the native benchmarks hand to the native queries directly (for their work
// counts): a backend's tree as the query parameters name it. The backend befriends this
// template; each benchmark is a program of its own.
#pragma once

#include "kernels/closest_point.cuh"
#include "kernels/traversal.h"
#include "vortan_cuda.h"

#include <cmath>
#include <cstdint>

template <typename T>
struct VortanBackendTestAccess {
    // Approximate winding numbers at the default beta and epsilon (queries unset).
    static ComputeWindingNumbersParams<T> params(const VortanBackend<T>& backend) {
        ComputeWindingNumbersParams<T> p{};
        p.nodes = backend.bvh8_nodes;
        p.leaf_pointers = backend.leaf_pointers;
        p.node_coefficients = backend.node_coefficients;
        p.leaf_coefficients = backend.leaf_coefficients;
        p.leaf_aabbs = backend.binary_aabbs + (backend.num_leaves() - 1);
        p.geometry = SoAView<T>{backend.geometry, backend.count};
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
        p.max_distance = INFINITY;
        return p;
    }
};
