// The approximate query's records and per-item work that the kernel and the native walk
// share: leaf and sub-group spheres, sub-group expansions, the walk's parameters.
#pragma once

#include "aabb.h"
#include "bvh8.h"
#include "geometry.h"
#include "platform.h"
#include "tailor_coefficients.h"
#include "vec3.h"

#include <cmath>
#include <cstdint>
#include <type_traits>

namespace vortan {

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

// Below a leaf too close for its own expansion, both executions refine: the leaf's
// sub-groups of SUBGROUP_SLOTS consecutive primitives (the last may hold fewer) are tested
// at sqrt(2) beta (beta^2 times SUBGROUP_BETA2_FACTOR) with their own centre and radius,
// and only the near ones are summed exactly. With beta itself, the many sub-groups right at
// the threshold (every near leaf adds its own) raised the mean error of point clouds by
// about a third; at sqrt(2) beta the error is back to the unrefined walk's (on a
// 52,000-triangle scan: 461 exact terms per query against 327 at beta and 1542 unrefined).
// The kernel and the native walk read the same records and take the same decisions.
inline constexpr uint32_t SUBGROUP_SLOTS = 8;
inline constexpr uint32_t SUBGROUPS_PER_LEAF = 4;
inline constexpr float SUBGROUP_BETA2_FACTOR = 2.0f;

// A sub-group's far-field sphere: its weighted centre and a float radius that bounds every
// point of its primitives.
struct alignas(16) SubgroupSphere {
    Vec3 com;
    float radius;
};

// Sub-group first .. first + count - 1 of the n primitives: its weighted centre (the mean
// for a group of zero weight), a radius that bounds every point of its primitives (rounded
// up to float) and its expansion about the centre, summed in double and rounded once. The
// same operations on both executions, so both take the same decisions from them.
template <typename T>
__host__ __device__ inline void subgroup_expansion(SoAView<T> const& geometry, uint32_t n,
                                                   uint32_t first, uint32_t count,
                                                   SubgroupSphere& sphere,
                                                   TailorCoefficients& expansion) {
    double weighted[3] = {0.0, 0.0, 0.0}, plain[3] = {0.0, 0.0, 0.0}, weight = 0.0;
    for (uint32_t i = first; i < first + count; ++i) {
        T const p = T::load(geometry, i, n);
        Vec3 const c = p.centroid();
        double const w = p.get_weight();
        double const xyz[3] = {c.x, c.y, c.z};
        for (int k = 0; k < 3; ++k) {
            weighted[k] += w * xyz[k];
            plain[k] += xyz[k];
        }
        weight += w;
    }
    float centre[3];
    for (int k = 0; k < 3; ++k) {
        centre[k] = static_cast<float>(weight > 0.0 ? weighted[k] / weight : plain[k] / count);
    }
    Vec3 const c{centre[0], centre[1], centre[2]};
    double radius2 = 0.0;
    double sums[30] = {};
    for (uint32_t i = first; i < first + count; ++i) {
        T const p = T::load(geometry, i, n);
        auto reach = [&](Vec3 const& v) {
            double const d[3] = {double(v.x) - c.x, double(v.y) - c.y, double(v.z) - c.z};
            double const r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
            radius2 = r2 > radius2 ? r2 : radius2;
        };
        if constexpr (std::is_same_v<T, Triangle>) {
            reach(p.v0);
            reach(p.v1);
            reach(p.v2);
        } else {
            reach(p.position);
        }
        TailorCoefficients terms;
        p.get_tailor_terms(c, true, terms.zero_order, terms.first_order, terms.second_order);
        float fields[30];
        static_assert(sizeof(TailorCoefficients) == sizeof fields);
        __builtin_memcpy(fields, &terms, sizeof fields);
        for (int f = 0; f < 30; ++f) sums[f] += fields[f];
    }
    double const radius = sqrt(radius2);
    float r = static_cast<float>(radius);
    if (double(r) < radius) r = nextafterf(r, INFINITY);
    float fields[30];
    for (int f = 0; f < 30; ++f) fields[f] = static_cast<float>(sums[f]);
    __builtin_memcpy(static_cast<void*>(&expansion), fields, sizeof fields);
    sphere = {c, r};
}

// Sub-group k of the n primitives as both executions store it (pack_subgroups): its sphere
// and its expansion rounded field by field to the stored half and bfloat16 form, which the
// kernel evaluates and the native walk widens again, so both take the same terms.
template <typename T>
__host__ __device__ inline void subgroup_record(SoAView<T> const& geometry, uint32_t n,
                                                uint32_t k, SubgroupSphere& sphere,
                                                TailorCoefficientsF16& record) {
    uint32_t const first = k * SUBGROUP_SLOTS;
    uint32_t const count = n - first < SUBGROUP_SLOTS ? n - first : SUBGROUP_SLOTS;
    TailorCoefficients expansion;
    subgroup_expansion<T>(geometry, n, first, count, sphere, expansion);
    record.zero_order = expansion.zero_order;
    record.first_order = expansion.first_order;
    record.second_order = expansion.second_order;
}

// Levels of the deepest eight-wide tree the traversal walks: a warp's stack holds one entry
// per level. Construction refuses a deeper tree, which keys of a 64-bit code and a 32-bit
// leaf index cannot make (at most 96 levels, see kernels/traversal.cu). Given one anyway, a query
// that needs a node's children where the stack is full gets NaN, never a partial sum.
inline constexpr uint32_t TRAVERSAL_MAX_LEVELS = 128;

}  // namespace vortan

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
    vortan::LeafSphere const* leaf_spheres;  // by leaf number: LeafSphere::of(leaf_aabbs[k])
    vortan::SubgroupSphere const* subgroup_spheres;             // SUBGROUPS_PER_LEAF per leaf
    TailorCoefficientsF16 const* subgroup_coefficients;  // SUBGROUPS_PER_LEAF per leaf
    uint32_t* exact_terms;  // optional (null): primitives each query summed exactly
    SoAView<T> geometry;     // Morton-ordered primitives, stride = num_primitives
    uint32_t num_queries;     // every warp overshoots the counter by one batch of 32 at the
    uint32_t num_primitives;  // end: the caller keeps both well below 2^32
    float* output;            // one value per query, at the query's own index
    uint32_t* work_counter;   // hands out batches of query positions
    // Optional (null: num_queries): the count of positions to walk, read on the device, at
    // most num_queries. Lets a pass over a list made on the device (the signed distance's
    // open signs) be queued without the host waiting for its length.
    uint32_t const* query_count;
    float beta;               // already resolved to its default
    float epsilon;            // already resolved to its default, in the caller's units
    float engine_scale;       // s: queries and epsilon enter times s (engine_units.h)
};
