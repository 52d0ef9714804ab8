// First-order expansion coefficients: a 3 x 3 matrix, row i the position component and
// column j the normal component. Float32 while summing and translating, half in storage.
#pragma once

#include "platform.h"
#include "vec3.h"

struct Mat3x3_f16;

// Working form, row-major.
struct Mat3x3 {
    float m[3][3];

    __host__ __device__ __forceinline__ Mat3x3 operator+(Mat3x3 const& b) const {
        Mat3x3 r;
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                r.m[i][j] = m[i][j] + b.m[i][j];
            }
        }
        return r;
    }
    __host__ __device__ __forceinline__ Mat3x3& operator+=(Mat3x3 const& b) {
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                m[i][j] += b.m[i][j];
            }
        }
        return *this;
    }

    __host__ __device__ __forceinline__ static Mat3x3 from_f16(Mat3x3_f16 const& h);
};

// Storage form, row-major.
struct Mat3x3_f16 {
    __half m[3][3];

    // Each entry rounded to the nearest half, ties to even; 65520 and beyond give +-inf,
    // half subnormals are kept.
    __host__ __device__ __forceinline__ Mat3x3_f16& operator=(Mat3x3 const& f) {
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                m[i][j] = __float2half_rn(f.m[i][j]);
            }
        }
        return *this;
    }
};

__host__ __device__ __forceinline__ Mat3x3 Mat3x3::from_f16(Mat3x3_f16 const& h) {
    Mat3x3 r;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            r.m[i][j] = widen_half(h.m[i][j]);
        }
    }
    return r;
}

// Nine products, no sums: an element's first-order term is its offset's outer product
// with its scaled normal.
__host__ __device__ __forceinline__ Mat3x3 Vec3::outer_product(Vec3 const& b) const {
    return {{{x * b.x, x * b.y, x * b.z}, {y * b.x, y * b.y, y * b.z}, {z * b.x, z * b.y, z * b.z}}};
}

static_assert(sizeof(Mat3x3) == 36 && sizeof(Mat3x3_f16) == 18);
