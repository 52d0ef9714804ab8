// Gradients of the winding number with respect to the query position, per item: the exact
// contributions' closed forms and the stored expansions' derivatives. Shared by the
// kernels and the native execution's references; both evaluate them in float.
#pragma once

#include "geometry.h"
#include "platform.h"
#include "tailor_coefficients.h"
#include "vec3.h"
#include "ops/traversal_op.h"

#include <cstdint>

namespace vortan {

// Everything one gradient query reads and writes: the walk of the approximate query (its
// `output` and `work_counter` are not read) and three floats per query, at the query's own
// index. The gradient is with respect to the query in the caller's units.
template <typename T>
struct ComputeGradientsParams {
    ComputeWindingNumbersParams<T> walk;
    float* gradients;
};

// The accuracy parameter of gradients when a query passes a negative beta. A derivative of
// the truncated expansions converges more slowly than the value: at the points' default for
// values (2.0), the gradients of an open cloud of 3000 points were off by 1.2 % of their
// largest (the values by 0.35 %); at 2.3 by 0.45 %, at 4 by 0.03 %. Point clouds take 3.0:
// with plain dipoles (epsilon 0) and queries from one mean spacing on, the error of open
// clouds of 6000 points fell 4 to 6 times from 2.3 to 3.0 (to 0.06-0.16 %), and scans
// whose error reached 2 % at 2.3 need that margin. An explicit beta takes exactly the
// decisions compute takes at that beta.
template <typename T>
inline constexpr float DEFAULT_GRADIENT_BETA = 2.3f;  // triangles
template <>
inline constexpr float DEFAULT_GRADIENT_BETA<PointNormal> = 3.0f;

// The same for the products with respect to the sources (grad_scaled_normals, grad_points),
// whose cost grows faster with beta than compute's: points take 2.5, which cut the normals'
// product's error 2.5 to 3 times from 2.0 at about 1.5 times its cost. Both products test
// nodes at the same beta: the positions' one, once tested at 1.25 beta, was then 0.55 % of
// its largest at 2.5 (600 points, queries 1.7 spacings off) where the normals' was 0.53 %,
// and 0.02 % or less on open and closed clouds of 6000 and 20000 points from one spacing,
// at 0.6 times the cost.
template <typename T>
inline constexpr float DEFAULT_ADJOINT_BETA = 2.3f;  // triangles: compute's default
template <>
inline constexpr float DEFAULT_ADJOINT_BETA<PointNormal> = 2.5f;

inline constexpr float INVERSE_FOUR_PI = 0.07957747f;  // 1 / (4 pi)

// The solid angle's gradient is a line integral over the triangle's boundary; one straight
// edge from a to b (both relative to the query) contributes
// (a x b) (|a| + |b|) / (|a| |b| (|a| |b| + a . b)). The denominator vanishes only for a
// query on the edge itself, where the field has no gradient: the edge then adds 0.
__host__ __device__ __forceinline__ Vec3 edge_gradient(Vec3 const& a, Vec3 const& b) {
    float const la = a.length();
    float const lb = b.length();
    float const lab = la * lb;
    float const denominator = lab * (lab + a.dot(b));
    float const factor = denominator != 0.0f ? (la + lb) / denominator : 0.0f;
    return Vec3::cross(a, b) * factor;
}

// Gradient with respect to q of Triangle::contributionToQuery (lambda is not read).
__host__ __device__ __forceinline__ Vec3 contribution_gradient(Triangle const& t, Vec3 const& q,
                                                               float /*lambda*/) {
    Vec3 const a = t.v0 - q;
    Vec3 const b = t.v1 - q;
    Vec3 const c = t.v2 - q;
    Vec3 g = edge_gradient(a, b);
    g += edge_gradient(b, c);
    g += edge_gradient(c, a);
    return g * INVERSE_FOUR_PI;
}

// Gradient with respect to q of PointNormal::contributionToQuery, branch by branch:
// with d = p - q, r = |d| and the radial factor f(r), the contribution f (d . n) / (4 pi)
// has the gradient -(f n + (f'(r) / r) (d . n) d) / (4 pi). f'(r) / r is -3 / r^5 for the
// plain dipole, (4 / sqrt(pi)) lambda^3 exp(-t^2) / r^2 - 3 S(t) / r^5 where it is damped,
// and 0 where f is held at its limit. The branches' jumps have no derivative; a point
// within 1e-9 of q contributes 0, as to the value.
__host__ __device__ __forceinline__ Vec3 contribution_gradient(PointNormal const& p,
                                                               Vec3 const& q, float lambda) {
    Vec3 const d = p.position - q;
    float const r2 = d.length2();
    if (r2 < 1e-18f) {
        return {0.0f, 0.0f, 0.0f};
    }
    float const r = sqrtf(r2);
    float const t = lambda * r;
    float const inv_r3 = 1.0f / (r2 * r);
    float f;
    float g;  // f'(r) / r
    if (!(t < 2.0f)) {  // also a NaN t
        f = inv_r3;
        g = -3.0f * inv_r3 / r2;
    } else if (t < 0.1f) {
        f = (lambda * (lambda * lambda)) * 0.75225276f;  // 4 / (3 sqrt(pi))
        g = 0.0f;
    } else {
        float const e = exp2f((t * t) * -1.442695f);  // exp(-t^2)
        float const s = erff(t) + (t * -1.1283792f) * e;
        f = s * inv_r3;
        g = 2.2567583f * (lambda * (lambda * lambda)) * e / r2 - 3.0f * f / r2;  // 4 / sqrt(pi)
    }
    float const dn = d.dot(p.normal);
    return (p.normal * f + d * (g * dn)) * -INVERSE_FOUR_PI;
}

// Gradient with respect to q of the expansion about centre c (A, B, S as in
// node_approx.cuh, widened to float). With d = c - q, r = |d|, u = d / r, the value is
// (A . d / r^3 + tr B / r^3 - 3 d^T B d / r^5 + 15 C(d) / r^7 + h . d / r^5) / (4 pi), where
// C is the cubic form of S and h . u = -(6 V + 3 W). Its derivative in d is
//   (A - 3 (A . u) u) / r^3 + (-6 Bs u + (15 u^T Bs u - 3 tr B) u) / r^4
//   + (15 grad C(u) + h - (105 C(u) + 5 h . u) u) / r^5      (Bs the symmetric part of B),
// over 4 pi, and the gradient in q is its negative. Evaluated in float; q and c in the unit
// of the stored expansion.
__host__ __device__ __forceinline__ Vec3 expansion_gradient(Vec3 const& q, Vec3 const& c,
                                                            TailorCoefficients const& e) {
    Vec3 const d = c - q;
    float const ir = d.inv_length();
    float const u[3] = {d.x * ir, d.y * ir, d.z * ir};
    float const a[3] = {e.zero_order.x, e.zero_order.y, e.zero_order.z};
    float const* s = e.second_order.data;
    float const(&b)[3][3] = e.first_order.m;

    float const z = a[0] * u[0] + a[1] * u[1] + a[2] * u[2];
    float const trace = b[0][0] + b[1][1] + b[2][2];
    float bu[3];  // Bs u
    for (int i = 0; i < 3; ++i) {
        bu[i] = 0.0f;
        for (int j = 0; j < 3; ++j) {
            bu[i] += 0.5f * (b[i][j] + b[j][i]) * u[j];
        }
    }
    float const quad = bu[0] * u[0] + bu[1] * u[1] + bu[2] * u[2];

    // P_p = sum_j S(p, j) u_j per pair p; the pairs' monomials m_p (mixed ones doubled).
    float pu[6];
    for (int p = 0; p < 6; ++p) {
        pu[p] = s[3 * p] * u[0] + s[3 * p + 1] * u[1] + s[3 * p + 2] * u[2];
    }
    float const m[6] = {u[0] * u[0],       2.0f * u[0] * u[1], 2.0f * u[0] * u[2],
                        u[1] * u[1],       2.0f * u[1] * u[2], u[2] * u[2]};
    float cubic = 0.0f;
    float pm[3] = {0.0f, 0.0f, 0.0f};  // sum_p S(p, j) m_p
    for (int p = 0; p < 6; ++p) {
        cubic += pu[p] * m[p];
        for (int j = 0; j < 3; ++j) {
            pm[j] += s[3 * p + j] * m[p];
        }
    }
    float const grad_cubic[3] = {2.0f * (pu[0] * u[0] + pu[1] * u[1] + pu[2] * u[2]) + pm[0],
                                 2.0f * (pu[1] * u[0] + pu[3] * u[1] + pu[4] * u[2]) + pm[1],
                                 2.0f * (pu[2] * u[0] + pu[4] * u[1] + pu[5] * u[2]) + pm[2]};
    // h_j = -(6 sum_a S(ja, a) + 3 sum_a S(aa, j)).
    auto at = [s](int i, int j, int k) { return s[3 * Tensor3_compressed::pair_index(i, j) + k]; };
    float h[3];
    for (int j = 0; j < 3; ++j) {
        h[j] = -(6.0f * (at(j, 0, 0) + at(j, 1, 1) + at(j, 2, 2)) +
                 3.0f * (at(0, 0, j) + at(1, 1, j) + at(2, 2, j)));
    }
    float const hu = h[0] * u[0] + h[1] * u[1] + h[2] * u[2];

    float const k3 = (ir * ir) * ir * INVERSE_FOUR_PI;
    float const k4 = k3 * ir;
    float const k5 = k4 * ir;
    float const radial = -3.0f * k3 * z + k4 * (15.0f * quad - 3.0f * trace) -
                         k5 * (105.0f * cubic + 5.0f * hu);
    float out[3];
    for (int i = 0; i < 3; ++i) {
        out[i] = -(k3 * a[i] - 6.0f * k4 * bu[i] + k5 * (15.0f * grad_cubic[i] + h[i]) +
                   radial * u[i]);
    }
    return {out[0], out[1], out[2]};
}

// Gradient of a stored expansion (half and bfloat16 records, widened exactly).
__host__ __device__ __forceinline__ Vec3 expansion_gradient(Vec3 const& q, Vec3 const& c,
                                                            TailorCoefficientsF16 const& e) {
    return expansion_gradient(q, c, TailorCoefficients::from_f16(e));
}

}  // namespace vortan
