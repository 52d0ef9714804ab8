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

// A stored expansion (TailorCoefficientsF16) as the evaluation reads it: sixteen 32-bit
// words of pairs, x the low half. h[0] = (A.x, A.y), h[1] = (A.z, B00), h[2] = (B01, B02),
// h[3] = (B10, B11), h[4] = (B12, B20), h[5] = (B21, B22); s[k] = (S[2k], S[2k+1]). The
// evaluation below works on these pairs as they lie: both lanes of a pair operation are
// useful work, and halves are moved between words only where the terms need it.
struct alignas(16) PackedExpansion {
    __half2 h[6];
    __nv_bfloat162 s[9];
    uint32_t unused;

    __host__ __device__ __forceinline__ static PackedExpansion from(
        TailorCoefficientsF16 const& record) {
        PackedExpansion e;
        static_assert(sizeof(PackedExpansion) == sizeof(TailorCoefficientsF16));
        __builtin_memcpy(static_cast<void*>(&e), &record, sizeof e);
        return e;
    }
};

// The unit vector u in half, as pairs of components ((x, y) and (z, z)), and each
// component widened again (exact), from which any other pair is one conversion.
struct UnitPairs {
    __half2 xy;
    __half2 zz;
    float x, y, z;

    __device__ __forceinline__ static UnitPairs from_float(float x, float y, float z) {
        UnitPairs u;
        u.xy = __floats2half2_rn(x, y);
        u.zz = __float2half2_rn(z);
        u.x = __low2float(u.xy);
        u.y = __high2float(u.xy);
        u.z = __low2float(u.zz);
        return u;
    }
    __device__ __forceinline__ __half2 half_pair(float a, float b) const {
        return __floats2half2_rn(a, b);  // exact: both are halves already
    }
};

// The two tests above on a radius already in float (far_field_radius of a stored one, or
// a sub-group's own) in the same operations, |q - c|^2 formed once.
__host__ __device__ __forceinline__ bool is_far_field(Vec3 const& q, Vec3 const& c, float r,
                                                     float beta2, float clearance) {
    float const d2 = (q - c).length2();
    if (!(d2 > beta2 * (r * r))) {
        return false;
    }
    if (clearance < 0.0f) {
        return true;
    }
    float const reach = r + clearance;
    return d2 > reach * reach;
}

// A . u in half: the first two products as one pair, the third fused into the first.
// (The pair's second lane also adds 0 * 0 to A.y u.y, which cannot change the sum.)
__device__ __forceinline__ float zero_order_term(PackedExpansion const& e, UnitPairs const& u) {
    __half2 const p = __hmul2_rn(e.h[0], u.xy);  // (A.x u.x, A.y u.y)
    __half const t0 = __hfma(__low2half(e.h[1]), __low2half(u.zz), __low2half(p));
    return __half2float(__hadd_rn(t0, __high2half(p)));
}

// tr(B) - 3 u^T B u in half, as two fused chains over the symmetric sums of B, run as the
// two lanes of one pair chain: g = B00 xx + B22 zz + (B02 + B20) xz,
// h = B11 yy + (B01 + B10) xy + (B12 + B21) yz.
__device__ __forceinline__ float first_order_term(PackedExpansion const& e, UnitPairs const& u) {
    __half const zero = __float2half_rn(0.0f);
    __half2 const s01_s02 = __hadd2_rn(e.h[2], __halves2half2(__low2half(e.h[3]), __high2half(e.h[4])));
    __half const s12 = __hadd_rn(__low2half(e.h[4]), __low2half(e.h[5]));
    __half const tr = __hadd_rn(__hadd_rn(__high2half(e.h[1]), __high2half(e.h[3])), __high2half(e.h[5]));
    __half2 const xx_yy = __hmul2_rn(u.xy, u.xy);
    __half2 const zz_xy = __hmul2_rn(u.half_pair(u.z, u.x), u.half_pair(u.z, u.y));
    __half2 const xz_yz = __hmul2_rn(u.xy, u.zz);
    __half2 gh = __hfma2(__highs2half2(e.h[1], e.h[3]), xx_yy, __half2half2(zero));
    gh = __hfma2(__halves2half2(__high2half(e.h[5]), __low2half(s01_s02)), zz_xy, gh);
    gh = __hfma2(__halves2half2(__high2half(s01_s02), s12), xz_yz, gh);
    __half const quad = __hadd_rn(__low2half(gh), __high2half(gh));
    return __half2float(__hsub_rn(tr, __hmul_rn(quad, __float2half_rn(3.0f))));
}

// 15 C - (6 V + 3 W) in bfloat16: C = sum S(a,b,j) u_a u_b u_j over all 27 index triples
// (mixed pairs counted twice), V = sum S(j,a,a) u_j and W = sum S(a,a,j) u_j. Entry S(p, j)
// is S[3p + j] with the pairs p = xx, xy, xz, yy, yz, zz. C runs as one pair chain over
// the stored pairs (S[2k], S[2k+1]): the even entries in the low lane, the odd ones in the
// high lane; V and W are the two lanes of one sum.
__device__ __forceinline__ float second_order_term(PackedExpansion const& e, UnitPairs const& u) {
    using bf2 = __nv_bfloat162;
    __nv_bfloat162 const* s = e.s;
    // Pairs of the bfloat16 components of u (half -> float is exact, one rounding).
    bf2 const XX = __floats2bfloat162_rn(u.x, u.x);
    bf2 const YY = __floats2bfloat162_rn(u.y, u.y);
    bf2 const ZZ = __floats2bfloat162_rn(u.z, u.z);
    bf2 const XY = __floats2bfloat162_rn(u.x, u.y);
    bf2 const ZX = __floats2bfloat162_rn(u.z, u.x);
    bf2 const YZ = __floats2bfloat162_rn(u.y, u.z);
    bf2 const ZY = __floats2bfloat162_rn(u.z, u.y);
    bf2 const one_two = __floats2bfloat162_rn(1.0f, 2.0f);
    bf2 const two_one = __floats2bfloat162_rn(2.0f, 1.0f);
    bf2 const two = __floats2bfloat162_rn(2.0f, 2.0f);

    // (V, W) = ((vx, wx) bx + (vy, wy) by) + (vz, wz) bz, each product rounded alone, with
    // vx = (S0 + S4) + S8, wx = (S0 + S9) + S15, vy = (S3 + S10) + S14, wy = (S1 + S10) + S16,
    // vz = (S6 + S13) + S17, wz = (S2 + S11) + S17.
    bf2 const vwx = __hadd2_rn(__hadd2_rn(__lows2bfloat162(s[0], s[0]), __halves2bfloat162(__low2bfloat16(s[2]), __high2bfloat16(s[4]))),
                               __halves2bfloat162(__low2bfloat16(s[4]), __high2bfloat16(s[7])));
    bf2 const vwy = __hadd2_rn(__hadd2_rn(__highs2bfloat162(s[1], s[0]), __lows2bfloat162(s[5], s[5])),
                               __lows2bfloat162(s[7], s[8]));
    bf2 const vwz = __hadd2_rn(__hadd2_rn(__lows2bfloat162(s[3], s[1]), __highs2bfloat162(s[6], s[5])),
                               __highs2bfloat162(s[8], s[8]));
    bf2 const vw_pair = __hadd2_rn(__hadd2_rn(__hmul2_rn(vwx, XX), __hmul2_rn(vwy, YY)), __hmul2_rn(vwz, ZZ));

    // Monomial pairs (m[2k], m[2k+1]): a pair product of two components times a third, the
    // mixed pairs' monomials doubled (times 1 is exact). The x y z monomials are formed from
    // the pair products xz (for S(xy, z)) and yz (for S(xz, y) and S(yz, x)).
    auto mono = [](bf2 a, bf2 b, bf2 c) { return __hmul2_rn(__hmul2_rn(a, b), c); };
    auto twice = [](bf2 m, bf2 factor) { return __hmul2_rn(m, factor); };
    bf2 const m0 = mono(XX, XX, XY);                   // S(xx,x), S(xx,y)
    bf2 const m1 = twice(mono(XX, XY, ZX), one_two);   // S(xx,z), S(xy,x)
    bf2 const m2 = twice(mono(XX, YZ, YY), two);       // S(xy,y), S(xy,z) = xz y
    bf2 const m3 = twice(mono(XY, ZZ, XX), two);       // S(xz,x), S(xz,y) = yz x
    bf2 const m4 = twice(mono(XY, ZY, ZX), two_one);   // S(xz,z), S(yy,x)
    bf2 const m5 = mono(YY, YY, YZ);                   // S(yy,y), S(yy,z)
    bf2 const m6 = twice(mono(YY, ZZ, XY), two);       // S(yz,x) = yz x, S(yz,y)
    bf2 const m7 = twice(mono(YZ, ZZ, ZX), two_one);   // S(yz,z), S(zz,x)
    bf2 const m8 = mono(ZZ, ZZ, YZ);                   // S(zz,y), S(zz,z)
    bf2 c = __hmul2_rn(s[0], m0);
    c = __hfma2(s[1], m1, c);
    c = __hfma2(s[2], m2, c);
    c = __hfma2(s[3], m3, c);
    c = __hfma2(s[4], m4, c);
    c = __hfma2(s[5], m5, c);
    c = __hfma2(s[6], m6, c);
    c = __hfma2(s[7], m7, c);
    c = __hfma2(s[8], m8, c);
    __nv_bfloat16 const total = __hadd_rn(__low2bfloat16(c), __high2bfloat16(c));

    __nv_bfloat16 const fifteen = __float2bfloat16_rn(15.0f);
    __nv_bfloat16 const six = __float2bfloat16_rn(6.0f);
    __nv_bfloat16 const three = __float2bfloat16_rn(3.0f);
    __nv_bfloat16 const vw = __hfma(__low2bfloat16(vw_pair), six, __hmul_rn(__high2bfloat16(vw_pair), three));
    return __bfloat162float(__hsub_rn(__hmul_rn(total, fifteen), vw));
}

// The three orders on their own, from the separate stored fields (for tests).
__device__ __forceinline__ float computeZeroOrderContribution(Vec3_f16 const& a, Vec3_f16 const& u) {
    TailorCoefficientsF16 record{};
    record.zero_order = a;
    return zero_order_term(PackedExpansion::from(record),
                           UnitPairs::from_float(__half2float(u.x), __half2float(u.y), __half2float(u.z)));
}
__device__ __forceinline__ float computeFirstOrderContribution(Mat3x3_f16 const& b, Vec3_f16 const& u) {
    TailorCoefficientsF16 record{};
    record.first_order = b;
    return first_order_term(PackedExpansion::from(record),
                            UnitPairs::from_float(__half2float(u.x), __half2float(u.y), __half2float(u.z)));
}
__device__ __forceinline__ float computeSecondOrderContribution(Tensor3_bf16_compressed const& s,
                                                                Vec3_f16 const& u) {
    TailorCoefficientsF16 record{};
    record.second_order = s;
    return second_order_term(PackedExpansion::from(record),
                             UnitPairs::from_float(__half2float(u.x), __half2float(u.y), __half2float(u.z)));
}

// The group's contribution at q from its expansion about centre c (A, B, S):
// A.u / (4 pi r^2) + (tr B - 3 u^T B u) / (4 pi r^3) + (15 C - 6 V - 3 W) / (4 pi r^4),
// with u the half-precision unit vector from q towards c and r = |c - q|. q and c must be
// in the unit of the stored expansion (both multiplied by the engine's expansion scale).
__device__ __forceinline__ float compute_node_approximation(Vec3 const& q, Vec3 const& c,
                                                            PackedExpansion const& e) {
    Vec3 const d = c - q;
    float const ir = d.inv_length();
    UnitPairs const u = UnitPairs::from_float(d.x * ir, d.y * ir, d.z * ir);
    float const k = 0.07957747f;  // 1 / (4 pi)
    float const ir2 = ir * ir;
    float const ir3 = ir * ir2;
    float const ir4 = ir * ir3;
    float const k2 = ir2 * k;
    float const k3 = ir3 * k;
    float const k4 = ir4 * k;
    float const z = zero_order_term(e, u);
    float const f1 = first_order_term(e, u);
    float const f2 = second_order_term(e, u);
    return fmaf(k4, f2, fmaf(k3, f1, fmaf(k2, z, 0.0f)));
}
