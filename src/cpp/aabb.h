// Node box record: a half-precision box (compact nodes) with a float32 weighted centre
// (the anchor of the expansions) and a half-precision radius.
#pragma once

#include "vec3.h"

#include <cstdint>

struct AABB {
    Vec3_f16 min;
    Vec3_f16 max;
    Vec3 com;       // weighted centre of the primitives in the box
    __half radius;  // largest distance from com to any point of the primitives

    // Identity of box union: corners +inf / -inf (1e38 rounds beyond the half range).
    __host__ __device__ __forceinline__ static AABB empty() {
        __half const pos_inf = __float2half_rn(1e38f);
        __half const neg_inf = __float2half_rn(-1e38f);
        return {{pos_inf, pos_inf, pos_inf},
                {neg_inf, neg_inf, neg_inf},
                {0.0f, 0.0f, 0.0f},
                __float2half_rn(0.0f)};
    }

    __host__ __device__ __forceinline__ Vec3_f16 diagonal() const { return max - min; }

    // Squared half-diagonal, entirely in half precision: a squared diagonal beyond 65504
    // (an extent above about 256 along one axis) gives +inf. The engine's boxes are in
    // engine units (engine_units.h), inside a scene less than 16 wide: at most 768, so
    // the conversion's ordering by it never saturates, at any scale of the caller's.
    __host__ __device__ __forceinline__ float radius_sq() const {
        return __half2float(__hmul_rn(diagonal().length2(), __float2half_rn(0.25f)));
    }

    // Box union with a count-weighted centre. The radius is not meaningful for a merged
    // box (no consumer reads it); it is set to 0 so the record is fully defined.
    __host__ __device__ __forceinline__ static AABB merge(AABB const& a, AABB const& b,
                                                          uint32_t na, uint32_t nb) {
        float const f = 1.0f / static_cast<float>(na + nb);
        return {union_min(a.min, b.min), union_max(a.max, b.max),
                a.com * (static_cast<float>(na) * f) + b.com * (static_cast<float>(nb) * f),
                __float2half_rn(0.0f)};
    }

    // Box union with a weight-averaged centre; a total weight that is not positive
    // (zero, negative or NaN) falls back to the midpoint.
    __host__ __device__ __forceinline__ static AABB merge_weighted(AABB const& a, AABB const& b,
                                                                   float wa, float wb) {
        float const w = wa + wb;
        float fa = 0.5f;
        float fb = 0.5f;
        if (w > 0.0f) {
            fa = wa / w;
            fb = wb / w;
        }
        Vec3 const com{fmaf(fa, a.com.x, fb * b.com.x), fmaf(fa, a.com.y, fb * b.com.y),
                       fmaf(fa, a.com.z, fb * b.com.z)};
        return {union_min(a.min, b.min), union_max(a.max, b.max), com, __float2half_rn(0.0f)};
    }

    // minNum / maxNum: a NaN component yields the other operand.
    __host__ __device__ __forceinline__ static Vec3_f16 union_min(Vec3_f16 const& a,
                                                                  Vec3_f16 const& b) {
        return {__hmin(a.x, b.x), __hmin(a.y, b.y), __hmin(a.z, b.z)};
    }
    __host__ __device__ __forceinline__ static Vec3_f16 union_max(Vec3_f16 const& a,
                                                                  Vec3_f16 const& b) {
        return {__hmax(a.x, b.x), __hmax(a.y, b.y), __hmax(a.z, b.z)};
    }
};

__host__ __device__ __forceinline__ AABB Vec3::get_aabb() const {
    Vec3_f16 const corner = Vec3_f16::from_float(*this);
    return {corner, corner, *this, __float2half_rn(0.0f)};
}

// Reduction operator of the scene box: only min and max of its result are used (the
// centre becomes a pairwise midpoint tree, not a mean).
struct MergeAABB {
    __host__ __device__ __forceinline__ AABB operator()(AABB const& a, AABB const& b) const {
        return AABB::merge(a, b, 1u, 1u);
    }
};

// Transform of the scene box reduction: a primitive's own box (T = Vec3 for point
// clouds, Triangle for soups and meshes).
template <typename T>
struct GeometryToAABB {
    __host__ __device__ __forceinline__ AABB operator()(T const& primitive) const {
        return primitive.get_aabb();
    }
};
