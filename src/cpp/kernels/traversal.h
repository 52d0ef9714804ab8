// Approximate winding numbers by a warp-cooperative walk of the eight-wide tree: each warp
// takes 32 Morton-ordered queries, replaces far nodes and leaves by their expansions and
// sums the exact contributions of the leaves that are too close.
#pragma once

#include "aabb.h"
#include "bvh8.h"
#include "geometry.h"
#include "platform.h"
#include "tailor_coefficients.h"
#include "vec3.h"

#include <cstdint>
#include <type_traits>

// Points: no group is expanded within twice the regularisation scale of the query (the
// expansion is of the undamped dipoles); epsilon in engine units, like the clearance. -1
// (off) for triangles and without damping.
template <typename T>
inline float regularisation_clearance(float epsilon) {
    if constexpr (std::is_same_v<T, PointNormal>) {
        if (epsilon > 0.0f) {
            return 2.0f * epsilon;
        }
    }
    return -1.0f;
}

// A group's far-field sphere as the traversal reads it, in one 16-byte load: the centre
// and, in the low half of `radius`, the stored half radius. An eight-wide node's record
// holds the same in its second 16 bytes (centre, max_distance, then child_meta in the high
// half); a leaf's is packed from its box record at construction (pack_leaf_spheres), with
// the high half 0.
struct alignas(16) LeafSphere {
    Vec3 com;
    uint32_t radius;

    __host__ __device__ __forceinline__ static LeafSphere of(AABB const& box) {
        return {box.com, static_cast<uint32_t>(__half_as_ushort(box.radius))};
    }
};

// Everything one approximate query reads and writes.
template <typename T>
struct ComputeWindingNumbersParams {
    Vec3 const* queries;
    uint32_t const* query_order;  // permutation of 0 .. num_queries - 1, Morton order
    BVH8Node const* nodes;        // root at 0
    LeafPointers const* leaf_pointers;
    TailorCoefficientsF16 const* node_coefficients;
    TailorCoefficientsF16 const* leaf_coefficients;
    AABB const* leaf_aabbs;  // by leaf number
    LeafSphere const* leaf_spheres;  // by leaf number: LeafSphere::of(leaf_aabbs[k])
    SoAView<T> geometry;     // Morton-ordered primitives, stride = num_primitives
    uint32_t num_queries;     // every warp overshoots the counter by one batch of 32 at the
    uint32_t num_primitives;  // end: the caller keeps both well below 2^32
    float* output;            // one value per query, at the query's own index
    uint32_t* work_counter;   // hands out batches of query positions
    float beta;               // already resolved to its default
    float epsilon;            // already resolved to its default, in the caller's units
    float engine_scale;       // s: queries and epsilon enter times s (engine_units.h)
};

// Enqueues spheres[k] = LeafSphere::of(leaf_aabbs[k]) for every k < leaves on `stream`
// (a construction stage: the boxes must be final). A failed launch is raised.
void pack_leaf_spheres(AABB const* leaf_aabbs, uint32_t leaves, LeafSphere* spheres,
                       cudaStream_t stream);

// Levels of the deepest eight-wide tree the traversal walks: a warp's stack holds one entry
// per level. Construction refuses a deeper tree, which keys of a 64-bit code and a 32-bit
// leaf index cannot make (at most 96 levels, see traversal.cu). Given one anyway, a query
// that needs a node's children where the stack is full gets NaN, never a partial sum.
inline constexpr uint32_t TRAVERSAL_MAX_LEVELS = 128;

// Enqueues the evaluation on `stream`: the single-leaf kernel for at most 32 primitives,
// otherwise the persistent traversal sized to fill `device` once. Nothing for zero
// queries. Queries are in the caller's units; a query with a non-finite coordinate gets
// NaN and takes no part in the walk. A failed launch, or a device whose size cannot be read, is reported and
// raised as vortan_cuda::CudaRuntimeError; nothing waits for the device.
template <typename T>
void compute_winding_numbers(ComputeWindingNumbersParams<T> const& params, int device,
                             cudaStream_t const& stream);

extern template void compute_winding_numbers<Triangle>(
    ComputeWindingNumbersParams<Triangle> const&, int, cudaStream_t const&);
extern template void compute_winding_numbers<PointNormal>(
    ComputeWindingNumbersParams<PointNormal> const&, int, cudaStream_t const&);
