// The two geometry kinds every construction and query kernel is templated over, their
// structure-of-arrays device layout, and their exact winding-number contributions.
#pragma once

#include "aabb.h"
#include "vec3.h"

#include <cstdint>

// Structure-of-arrays view of N primitives: component k of primitive i is
// data[i + k * stride], stride = N. A warp reading one component of 32 consecutive
// primitives touches consecutive words.
template <typename T>
struct SoAView {
    float const* data;
    uint64_t stride;

    __host__ __device__ __forceinline__ float component(uint32_t i, uint32_t k) const {
        return data[i + k * stride];
    }
};

// Coordinate of the primitive that load() returns past the end: far from every query
// and every real box, so masked lanes never look near.
constexpr float SENTINEL_COORDINATE = 1e38f;

// Smoothing of the point dipole near its point: S(t) = erf(t) - (2/sqrt(pi)) t exp(-t^2),
// rising from 0 (about 4/(3 sqrt(pi)) t^3) towards 1.
__host__ __device__ __forceinline__ float S_regularization(float t) {
    // exp(-t^2) as 2^(t^2 * -log2(e)).
    return erff(t) + (t * -1.1283792f) * exp2f((t * t) * -1.442695f);
}

struct Triangle {
    Vec3 v0, v1, v2;

    __host__ __device__ __forceinline__ static Triangle load(SoAView<Triangle> const& view,
                                                            uint32_t i, uint32_t n) {
        if (i >= n) {
            Vec3 const far{SENTINEL_COORDINATE, SENTINEL_COORDINATE, SENTINEL_COORDINATE};
            return {far, far, far};
        }
        return {{view.component(i, 0), view.component(i, 1), view.component(i, 2)},
                {view.component(i, 3), view.component(i, 4), view.component(i, 5)},
                {view.component(i, 6), view.component(i, 7), view.component(i, 8)}};
    }

    __host__ __device__ __forceinline__ Vec3 centroid() const {
        return ((v0 + v1) + v2) * 0.33333334f;
    }

    // Right-hand rule over v0 -> v1 -> v2; the length is the area.
    __host__ __device__ __forceinline__ Vec3 get_scaled_normal() const {
        return Vec3::cross(v1 - v0, v2 - v0) * 0.5f;
    }
    __host__ __device__ __forceinline__ float get_weight() const {
        return 0.5f * Vec3::cross(v1 - v0, v2 - v0).length();
    }

    // One square root of the largest squared vertex distance.
    __host__ __device__ __forceinline__ float max_distance_to(Vec3 const& c) const {
        return sqrtf(fmaxf((v0 - c).length2(), fmaxf((v1 - c).length2(), (v2 - c).length2())));
    }

    __host__ __device__ __forceinline__ AABB get_aabb() const {
        Vec3 const lo{fminf(v0.x, fminf(v1.x, v2.x)), fminf(v0.y, fminf(v1.y, v2.y)),
                      fminf(v0.z, fminf(v1.z, v2.z))};
        Vec3 const hi{fmaxf(v0.x, fmaxf(v1.x, v2.x)), fmaxf(v0.y, fmaxf(v1.y, v2.y)),
                      fmaxf(v0.z, fmaxf(v1.z, v2.z))};
        Vec3 const com = centroid();
        return {Vec3_f16::from_float(lo), Vec3_f16::from_float(hi), com,
                __float2half_rn(max_distance_to(com))};
    }

    // Signed solid angle of the triangle seen from q, over 4 pi: Omega = 2 atan2(N, D)
    // with N = a . (b x c) and D = |a||b||c| + (a.b)|c| + (a.c)|b| + (b.c)|a|.
    // Positive for queries behind the triangle. lambda is not used by triangles.
    __host__ __device__ __forceinline__ float contributionToQuery(Vec3 const& q,
                                                                  float /*lambda*/) const {
        Vec3 const a = v0 - q;
        Vec3 const b = v1 - q;
        Vec3 const c = v2 - q;
        float const la = a.length();
        float const lb = b.length();
        float const lc = c.length();
        float const numerator = a.dot(Vec3::cross(b, c));
        float denominator = la * lb * lc + a.dot(b) * lc;
        denominator = denominator + lb * a.dot(c);
        denominator = denominator + la * b.dot(c);
        float const w = atan2f(numerator, denominator) * 0.15915494f;  // 1 / (2 pi)
        // N and D vanish together only where the triangle subtends no solid angle (q on
        // its boundary, or a zero-area triangle through q), and there atan2 would turn the
        // sign of the zero D into 0 or a half turn. An exact test, so that it holds for
        // triangles of any size; a select, so that the loop stays branch-free.
        bool const no_solid_angle = (numerator == 0.0f) & (denominator == 0.0f);
        return no_solid_angle ? 0.0f : w;
    }
};

struct PointNormal {
    Vec3 position;
    Vec3 normal;  // direction: outward orientation; length: represented area

    __host__ __device__ __forceinline__ static PointNormal load(SoAView<PointNormal> const& view,
                                                               uint32_t i, uint32_t n) {
        if (i >= n) {
            return {{SENTINEL_COORDINATE, SENTINEL_COORDINATE, SENTINEL_COORDINATE},
                    {0.0f, 0.0f, 0.0f}};
        }
        return {{view.component(i, 0), view.component(i, 1), view.component(i, 2)},
                {view.component(i, 3), view.component(i, 4), view.component(i, 5)}};
    }

    __host__ __device__ __forceinline__ Vec3 centroid() const { return position; }
    // Points enter a leaf centre as a plain mean.
    __host__ __device__ __forceinline__ float get_weight() const { return 1.0f; }
    __host__ __device__ __forceinline__ float max_distance_to(Vec3 const& c) const {
        return (position - c).length();
    }
    __host__ __device__ __forceinline__ AABB get_aabb() const { return position.get_aabb(); }

    // Regularised dipole: the plain 1/r^3 potential from r = 2 eps on, damped by
    // S(r / eps) below and held at its r -> 0 limit K below 0.1 eps; the three branches
    // are joined without blending. lambda = 1 / eps.
    __host__ __device__ __forceinline__ float contributionToQuery(Vec3 const& q,
                                                                  float lambda) const {
        Vec3 const d = position - q;
        float const r2 = d.length2();
        if (r2 < 1e-18f) {
            return 0.0f;
        }
        float const r = sqrtf(r2);
        float const t = lambda * r;
        float f;
        if (!(t < 2.0f)) {  // also a NaN t
            f = 1.0f / (r2 * r);
        } else if (t < 0.1f) {
            // Invariant in lambda: hoisted out of the evaluators' loops once inlined.
            f = (lambda * (lambda * lambda)) * 0.75225276f;  // 4 / (3 sqrt(pi))
        } else {
            f = S_regularization(t) / (r2 * r);
        }
        return f * (d.dot(normal) * 0.07957747f);  // 1 / (4 pi)
    }
};
