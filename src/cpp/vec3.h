// Single-precision vector and its two compact storage forms (half and bfloat16).
// Everything here is callable from host and device code; host code reads half fields
// back with the same conversion rules the device uses.
#pragma once

#include "platform.h"

#include <cmath>
#include <cstdint>
#include <cstring>

struct AABB;
struct Mat3x3;
struct Vec3_f16;

// Exact widening of a stored half. A NaN becomes the float with bits 0x7FFFFFFF, as the
// device's conversion instruction gives, so host code that reads stored records back
// (and the host platform's kernels) see the same values as a GPU.
__host__ __device__ __forceinline__ float widen_half(__half h) {
#if defined(__CUDA_ARCH__)
    return __half2float(h);
#else
    if ((__half_as_ushort(h) & 0x7fffu) > 0x7c00u) {
        uint32_t const canonical_nan = 0x7fffffffu;
        float f;
        std::memcpy(&f, &canonical_nan, sizeof f);
        return f;
    }
    return __half2float(h);
#endif
}

// Exact widening of a stored bfloat16: its 16 bits become the upper half of a float.
__host__ __device__ __forceinline__ float widen_bfloat16(__nv_bfloat16 b) {
#if defined(__CUDA_ARCH__)
    return __bfloat162float(b);
#else
    uint32_t const bits = static_cast<uint32_t>(__bfloat16_as_ushort(b)) << 16;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
#endif
}

struct Vec3 {
    float x, y, z;

    __host__ __device__ __forceinline__ Vec3 operator+(Vec3 const& b) const {
        return {x + b.x, y + b.y, z + b.z};
    }
    __host__ __device__ __forceinline__ Vec3 operator-(Vec3 const& b) const {
        return {x - b.x, y - b.y, z - b.z};
    }
    __host__ __device__ __forceinline__ Vec3& operator+=(Vec3 const& b) {
        x += b.x;
        y += b.y;
        z += b.z;
        return *this;
    }
    __host__ __device__ __forceinline__ Vec3 operator*(float s) const {
        return {x * s, y * s, z * s};
    }
    // One reciprocal, three multiplies.
    __host__ __device__ __forceinline__ Vec3 operator/(float s) const {
        float const inv = 1.0f / s;
        return {x * inv, y * inv, z * inv};
    }

    __host__ __device__ __forceinline__ float dot(Vec3 const& b) const {
        return fmaf(z, b.z, fmaf(x, b.x, y * b.y));
    }
    __host__ __device__ __forceinline__ static Vec3 cross(Vec3 const& a, Vec3 const& b) {
        return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
    }
    __host__ __device__ __forceinline__ float length2() const {
        return fmaf(z, z, fmaf(x, x, y * y));
    }
    __host__ __device__ __forceinline__ float length() const { return sqrtf(length2()); }
    __host__ __device__ __forceinline__ float inv_length() const {
        return rsqrtf(length2());
    }

    // A point is its own centroid (Morton coding of point clouds).
    __host__ __device__ __forceinline__ Vec3 centroid() const { return *this; }
    // Box of a single point; defined in aabb.h beside AABB.
    __host__ __device__ __forceinline__ AABB get_aabb() const;
    // m[i][j] = this_i * b_j; defined in mat3x3.h beside Mat3x3.
    __host__ __device__ __forceinline__ Mat3x3 outer_product(Vec3 const& b) const;

    __host__ __device__ __forceinline__ static Vec3 from_f16(Vec3_f16 const& v);
};

// NaN and both infinities fail (IEEE comparisons, which hold on both targets and under
// fast math, unlike isfinite).
__host__ __device__ __forceinline__ bool is_finite(float v) { return fabsf(v) <= 3.40282347e38f; }
__host__ __device__ __forceinline__ bool is_finite_point(Vec3 const& p) {
    return is_finite(p.x) & is_finite(p.y) & is_finite(p.z);
}

// Box corners and zero-order coefficients are stored as three halves.
struct Vec3_f16 {
    __half x, y, z;

    // Each component rounded to the nearest half, ties to even; beyond 65504 gives +-inf.
    __host__ __device__ __forceinline__ static Vec3_f16 from_float(Vec3 const& v) {
        return {__float2half_rn(v.x), __float2half_rn(v.y), __float2half_rn(v.z)};
    }
    __host__ __device__ __forceinline__ Vec3_f16& operator=(Vec3 const& v) {
        *this = from_float(v);
        return *this;
    }
    // The _rn forms keep each operation rounded to half on its own: no contraction into
    // a fused multiply-add.
    __host__ __device__ __forceinline__ Vec3_f16 operator-(Vec3_f16 const& b) const {
        return {__hsub_rn(x, b.x), __hsub_rn(y, b.y), __hsub_rn(z, b.z)};
    }
    __host__ __device__ __forceinline__ __half length2() const {
        return __hadd_rn(__hadd_rn(__hmul_rn(x, x), __hmul_rn(y, y)), __hmul_rn(z, z));
    }
};

// Transient form of the second-order evaluation.
struct Vec3_bf16 {
    __nv_bfloat16 x, y, z;

    // half -> float is exact, so one rounding to bfloat16 gives the nearest value.
    __host__ __device__ __forceinline__ static Vec3_bf16 from_f16(Vec3_f16 const& v) {
        return {__float2bfloat16_rn(__half2float(v.x)), __float2bfloat16_rn(__half2float(v.y)),
                __float2bfloat16_rn(__half2float(v.z))};
    }
};

__host__ __device__ __forceinline__ Vec3 Vec3::from_f16(Vec3_f16 const& v) {
    return {widen_half(v.x), widen_half(v.y), widen_half(v.z)};
}

