// The two geometry kinds every construction and query kernel is templated over, their
// structure-of-arrays device layout, and their exact winding-number contributions.
#pragma once

#include "aabb.h"
#include "leaf_size.h"
#include "mat3x3.h"
#include "tensor3.h"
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

// The six unique entries of a symmetric 3 x 3 matrix, in the pair order of the second
// order expansion (xx, xy, xz, yy, yz, zz); a triangle's second moment is summed in it.
struct SymMat3x3 {
    float xx, xy, xz, yy, yz, zz;

    __host__ __device__ __forceinline__ SymMat3x3 operator+(SymMat3x3 const& b) const {
        return {xx + b.xx, xy + b.xy, xz + b.xz, yy + b.yy, yz + b.yz, zz + b.zz};
    }
    __host__ __device__ __forceinline__ SymMat3x3 operator*(float s) const {
        return {xx * s, xy * s, xz * s, yy * s, yz * s, zz * s};
    }
    // Entry p in pair order.
    __host__ __device__ __forceinline__ float operator[](int p) const {
        float const entries[6] = {xx, xy, xz, yy, yz, zz};
        return entries[p];
    }
};

// Second-order terms of one element: data[3p + j] = n_j * (moment_p * 0.5).
__host__ __device__ __forceinline__ void fill_second_order(SymMat3x3 const& moment,
                                                           Vec3 const& n,
                                                           Tensor3_compressed& second) {
    for (int p = 0; p < 6; ++p) {
        float const half_moment = moment[p] * 0.5f;
        second.data[3 * p + 0] = n.x * half_moment;
        second.data[3 * p + 1] = n.y * half_moment;
        second.data[3 * p + 2] = n.z * half_moment;
    }
}

// The expansion terms of an absent lane (past the end of a partial leaf): exact zeros,
// never computed from the sentinel primitive, whose far coordinates would give inf * 0.
__host__ __device__ __forceinline__ void zero_tailor_terms(Vec3& zero, Mat3x3& first,
                                                           Tensor3_compressed& second) {
    zero = {0.0f, 0.0f, 0.0f};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            first.m[i][j] = 0.0f;
        }
    }
    for (int k = 0; k < 18; ++k) {
        second.data[k] = 0.0f;
    }
}

// atan2(y, x) to within 3 units in the last place, with no branch and no call: the ratio
// of the smaller to the larger magnitude is one reciprocal (the device's approximate one)
// and one Newton step, never the full IEEE division with its slow path, then the
// polynomial of SLEEF's single-precision atan2 (the native query arithmetic's) on it.
// Where the larger magnitude is infinite the ratio is 0, or 1 when both are; both zero
// gives NaN (the caller replaces that case).
__host__ __device__ __forceinline__ float solid_angle_atan2(float y, float x) {
    float const ax = fabsf(x);
    float const ay = fabsf(y);
    float const larger = fmaxf(ax, ay);
    float const smaller = fminf(ax, ay);
    // Out of the reciprocal's range both are scaled down, which leaves the ratio alone.
    bool const huge = larger > 8.5070592e37f;  // 2^123
    float const hi = huge ? larger * 0.0625f : larger;
    float const lo = huge ? smaller * 0.0625f : smaller;
#if defined(__CUDA_ARCH__)
    float const r = __fdividef(1.0f, hi);
#else
    float const r = 1.0f / hi;  // what the host platform's __fdividef gives
#endif
    float t = lo * r;
    t = fmaf(fmaf(-hi, t, lo), r, t);
    t = larger == INFINITY ? (smaller == INFINITY ? 1.0f : 0.0f) : t;
    float const t2 = t * t;
    float u = 0.00282363896258175373077393f;
    u = fmaf(u, t2, -0.0159569028764963150024414f);
    u = fmaf(u, t2, 0.0425049886107444763183594f);
    u = fmaf(u, t2, -0.0748900920152664184570312f);
    u = fmaf(u, t2, 0.106347933411598205566406f);
    u = fmaf(u, t2, -0.142027363181114196777344f);
    u = fmaf(u, t2, 0.199926957488059997558594f);
    u = fmaf(u, t2, -0.333331018686294555664062f);
    float a = fmaf(t * t2, u, t);
    a = ay > ax ? 1.57079637f - a : a;
    a = x < 0.0f ? 3.14159274f - a : a;
    return copysignf(a, y);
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

    // Expansion terms about centre c (all zero when `valid` is false). The second moment
    // is the edge-midpoint rule, exact for the quadratic integrand: the area-mean of
    // (x - c)(x - c)^T over the triangle.
    __host__ __device__ __forceinline__ void get_tailor_terms(Vec3 const& c, bool valid,
                                                              Vec3& zero, Mat3x3& first,
                                                              Tensor3_compressed& second) const {
        if (!valid) {
            zero_tailor_terms(zero, first, second);
            return;
        }
        Vec3 const n = get_scaled_normal();
        zero = n;
        first = (centroid() - c).outer_product(n);
        Vec3 const m01 = (v0 + v1) * 0.5f - c;
        Vec3 const m12 = (v1 + v2) * 0.5f - c;
        Vec3 const m02 = (v0 + v2) * 0.5f - c;
        float const a[3] = {m01.x, m01.y, m01.z};
        float const b[3] = {m12.x, m12.y, m12.z};
        float const e[3] = {m02.x, m02.y, m02.z};
        // m02_i m02_j + (m01_i m01_j + m12_i m12_j), only the m12 product rounded alone.
        auto entry = [&](int i, int j) { return fmaf(e[i], e[j], fmaf(a[i], a[j], b[i] * b[j])); };
        SymMat3x3 const moment =
            SymMat3x3{entry(0, 0), entry(0, 1), entry(0, 2), entry(1, 1), entry(1, 2), entry(2, 2)} *
            0.33333334f;
        fill_second_order(moment, n, second);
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
        float const w = solid_angle_atan2(numerator, denominator) * 0.15915494f;  // 1 / (2 pi)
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

    // Expansion terms about centre c (all zero when `valid` is false).
    __host__ __device__ __forceinline__ void get_tailor_terms(Vec3 const& c, bool valid,
                                                              Vec3& zero, Mat3x3& first,
                                                              Tensor3_compressed& second) const {
        if (!valid) {
            zero_tailor_terms(zero, first, second);
            return;
        }
        Vec3 const d = position - c;
        zero = normal;
        first = d.outer_product(normal);
        fill_second_order({d.x * d.x, d.x * d.y, d.x * d.z, d.y * d.y, d.y * d.z, d.z * d.z},
                          normal, second);
    }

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
