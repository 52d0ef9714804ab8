// Far-field test and evaluation of a stored expansion: when a query is far enough from a
// group of primitives, the group's exact sum is replaced by its second-order expansion
// about the group's centre. The evaluation runs in half (zero and first order) and
// bfloat16 (second order); float carries only the distance factors and the final sum.
// Every rounding below is part of the result: the operation order is fixed. The far-field
// tests also run on the host; the evaluation is device code (half fused multiply-add).
#pragma once

#include "aabb.h"
#include "platform.h"
#include "tailor_coefficients.h"
#include "vec3.h"

#include <cmath>

// The stored radius is the true one rounded to nearest half: below the half normal range
// (2^-14) it may have lost up to 2^-25 or become 0. Widening such a radius by 2^-24 keeps
// a query that is within beta radii of the true group out of the far field, so a tiny or
// collapsed group is never expanded for a query right next to it. Normal radii are exact
// to half a unit in the last place and are used as stored.
__host__ __device__ __forceinline__ float far_field_radius(__half stored_radius) {
    float const r = __half2float(stored_radius);
    return r < 6.103515625e-05f ? r + 5.9604645e-08f : r;  // 2^-14, 2^-24
}

// True when the box may be replaced by its expansion for query q: |q - com|^2 exceeds
// beta^2 R^2. Strict, and false whenever either side is NaN (beta^2 = inf with R = 0).
__host__ __device__ __forceinline__ bool should_node_be_approximated(Vec3 const& q,
                                                                    AABB const& box,
                                                                    float beta2) {
    float const r = far_field_radius(box.radius);
    float const d2 = (q - box.com).length2();
    return d2 > beta2 * (r * r);
}

// Point clouds: the expansion is that of the undamped dipoles, so it only stands for the
// group where no point of it is within `clearance` (twice the regularisation scale) of
// the query: |q - com| > R + clearance. A negative clearance switches the rule off
// (triangles, or no regularisation); an infinite one never lets a group through.
__host__ __device__ __forceinline__ bool is_clear_of_regularisation(Vec3 const& q,
                                                                   AABB const& box,
                                                                   float clearance) {
    if (clearance < 0.0f) {
        return true;
    }
    float const reach = far_field_radius(box.radius) + clearance;
    return (q - box.com).length2() > reach * reach;
}

// A . u in half: the first two products as one pair, the third fused into the first.
// (The pair's second lane also adds 0 * 0 to A.y u.y, which cannot change the sum.)
__device__ __forceinline__ float computeZeroOrderContribution(Vec3_f16 const& a,
                                                                      Vec3_f16 const& u) {
    __half t0 = __hmul_rn(a.x, u.x);
    __half const t1 = __hmul_rn(a.y, u.y);
    t0 = __hfma(a.z, u.z, t0);
    return __half2float(__hadd_rn(t0, t1));
}

// tr(B) - 3 u^T B u in half, as two fused chains over the symmetric sums of B.
__device__ __forceinline__ float computeFirstOrderContribution(Mat3x3_f16 const& b,
                                                                       Vec3_f16 const& u) {
    __half const zero = __float2half_rn(0.0f);
    __half const tr = __hadd_rn(__hadd_rn(b.m[0][0], b.m[1][1]), b.m[2][2]);
    __half const s01 = __hadd_rn(b.m[0][1], b.m[1][0]);
    __half const s02 = __hadd_rn(b.m[0][2], b.m[2][0]);
    __half const s12 = __hadd_rn(b.m[1][2], b.m[2][1]);
    __half const xx = __hmul_rn(u.x, u.x);
    __half const yy = __hmul_rn(u.y, u.y);
    __half const zz = __hmul_rn(u.z, u.z);
    __half const xy = __hmul_rn(u.x, u.y);
    __half const xz = __hmul_rn(u.x, u.z);
    __half const yz = __hmul_rn(u.y, u.z);
    __half const g = __hfma(s02, xz, __hfma(b.m[2][2], zz, __hfma(b.m[0][0], xx, zero)));
    __half const h = __hfma(s12, yz, __hfma(s01, xy, __hfma(b.m[1][1], yy, zero)));
    __half const quad = __hadd_rn(g, h);
    return __half2float(__hsub_rn(tr, __hmul_rn(quad, __float2half_rn(3.0f))));
}

// 15 C - (6 V + 3 W) in bfloat16: C = sum S(a,b,j) u_a u_b u_j over all 27 index triples
// (mixed pairs counted twice), V = sum S(j,a,a) u_j and W = sum S(a,a,j) u_j. Entry S(p, j)
// is data[3p + j] with the pairs p = xx, xy, xz, yy, yz, zz.
__device__ __forceinline__ float computeSecondOrderContribution(
    Tensor3_bf16_compressed const& s, Vec3_f16 const& u) {
    using bf16 = __nv_bfloat16;
    Vec3_bf16 const b = Vec3_bf16::from_f16(u);
    bf16 const* d = s.data;
    bf16 const two = __float2bfloat16_rn(2.0f);

    bf16 const vx = __hadd_rn(__hadd_rn(d[0], d[4]), d[8]);
    bf16 const vy = __hadd_rn(__hadd_rn(d[3], d[10]), d[14]);
    bf16 const vz = __hadd_rn(__hadd_rn(d[6], d[13]), d[17]);
    bf16 const wx = __hadd_rn(__hadd_rn(d[0], d[9]), d[15]);
    bf16 const wy = __hadd_rn(__hadd_rn(d[1], d[10]), d[16]);
    bf16 const wz = __hadd_rn(__hadd_rn(d[2], d[11]), d[17]);
    bf16 const v = __hadd_rn(__hadd_rn(__hmul_rn(vx, b.x), __hmul_rn(vy, b.y)), __hmul_rn(vz, b.z));
    bf16 const w = __hadd_rn(__hadd_rn(__hmul_rn(wx, b.x), __hmul_rn(wy, b.y)), __hmul_rn(wz, b.z));

    bf16 const bxx = __hmul_rn(b.x, b.x);
    bf16 const byy = __hmul_rn(b.y, b.y);
    bf16 const bzz = __hmul_rn(b.z, b.z);
    bf16 const bxy = __hmul_rn(b.x, b.y);
    bf16 const bxz = __hmul_rn(b.x, b.z);
    bf16 const byz = __hmul_rn(b.y, b.z);
    // Mixed pairs are stored once: their monomials carry the factor 2. The three x y z
    // monomials are formed from the pair products listed, not from their own pair.
    auto twice = [two](bf16 pair, bf16 c) { return __hmul_rn(__hmul_rn(pair, c), two); };
    bf16 const xyz_from_xz = twice(bxz, b.y);  // S(xy, z)
    bf16 const xyz_from_yz = twice(byz, b.x);  // S(xz, y) and S(yz, x)

    // Chain one: the even entries 0, 2, ..., 16; chain two: the odd entries 1, 3, ..., 17.
    bf16 c1 = __hmul_rn(d[0], __hmul_rn(bxx, b.x));        // S(xx, x)
    c1 = __hfma(d[2], __hmul_rn(bxx, b.z), c1);            // S(xx, z)
    c1 = __hfma(d[4], twice(bxy, b.y), c1);                // S(xy, y)
    c1 = __hfma(d[6], twice(bxz, b.x), c1);                // S(xz, x)
    c1 = __hfma(d[8], twice(bxz, b.z), c1);                // S(xz, z)
    c1 = __hfma(d[10], __hmul_rn(byy, b.y), c1);           // S(yy, y)
    c1 = __hfma(d[12], xyz_from_yz, c1);                   // S(yz, x)
    c1 = __hfma(d[14], twice(byz, b.z), c1);               // S(yz, z)
    c1 = __hfma(d[16], __hmul_rn(bzz, b.y), c1);           // S(zz, y)
    bf16 c2 = __hmul_rn(d[1], __hmul_rn(bxx, b.y));        // S(xx, y)
    c2 = __hfma(d[3], twice(bxy, b.x), c2);                // S(xy, x)
    c2 = __hfma(d[5], xyz_from_xz, c2);                    // S(xy, z)
    c2 = __hfma(d[7], xyz_from_yz, c2);                    // S(xz, y)
    c2 = __hfma(d[9], __hmul_rn(byy, b.x), c2);            // S(yy, x)
    c2 = __hfma(d[11], __hmul_rn(byy, b.z), c2);           // S(yy, z)
    c2 = __hfma(d[13], twice(byz, b.y), c2);               // S(yz, y)
    c2 = __hfma(d[15], __hmul_rn(bzz, b.x), c2);           // S(zz, x)
    c2 = __hfma(d[17], __hmul_rn(bzz, b.z), c2);           // S(zz, z)
    bf16 const c = __hadd_rn(c1, c2);

    bf16 const fifteen = __float2bfloat16_rn(15.0f);
    bf16 const six = __float2bfloat16_rn(6.0f);
    bf16 const three = __float2bfloat16_rn(3.0f);
    bf16 const vw = __hfma(v, six, __hmul_rn(w, three));
    return __bfloat162float(__hsub_rn(__hmul_rn(c, fifteen), vw));
}

// The group's contribution at q from its expansion about centre c (A, B, S):
// A.u / (4 pi r^2) + (tr B - 3 u^T B u) / (4 pi r^3) + (15 C - 6 V - 3 W) / (4 pi r^4),
// with u the half-precision unit vector from q towards c and r = |c - q|. q and c must be
// in the unit of the stored expansion (both multiplied by the engine's expansion scale).
__device__ __forceinline__ float compute_node_approximation(
    Vec3 const& q, Vec3 const& c, Vec3_f16 const& a, Mat3x3_f16 const& b,
    Tensor3_bf16_compressed const& s) {
    Vec3 const d = c - q;
    float const ir = d.inv_length();
    Vec3_f16 const u = Vec3_f16::from_float(d * ir);
    float const k = 0.07957747f;  // 1 / (4 pi)
    float const ir2 = ir * ir;
    float const ir3 = ir * ir2;
    float const ir4 = ir * ir3;
    float const k2 = ir2 * k;
    float const k3 = ir3 * k;
    float const k4 = ir4 * k;
    float const z = computeZeroOrderContribution(a, u);
    float const f1 = computeFirstOrderContribution(b, u);
    float const f2 = computeSecondOrderContribution(s, u);
    return fmaf(k4, f2, fmaf(k3, f1, fmaf(k2, z, 0.0f)));
}
