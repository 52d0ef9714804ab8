// One multipole (Taylor) expansion up to second order about an expansion centre c:
// zero order A_j = sum n_j (the scaled normals), first order B(i, j) = sum D_i n_j (D the
// element's mean offset from c), second order S(a, b, j) = sum 1/2 Q(a, b) n_j (Q the
// element's mean second moment about c). Float32 while summing and translating; the
// stored form is half (zero and first order) and bfloat16 (second order).
//
// Stored expansions are in the engine's expansion unit: the geometry scaled by one
// power of two s (expansion_scale) about the scaled centre, so zero order carries s^2,
// first order s^3 and second order s^4. That keeps half-precision entries away from
// overflow and underflow at any scene size; a consumer multiplies its offsets from the
// centre by s before evaluating, or divides the orders back to show user units.
#pragma once

#include "mat3x3.h"
#include "platform.h"
#include "tensor3.h"
#include "vec3.h"

#include <cmath>

struct TailorCoefficientsF16;

// Working form: 30 float32.
struct TailorCoefficients {
    Vec3 zero_order;
    Mat3x3 first_order;
    Tensor3_compressed second_order;

    // Field by field widening of a stored expansion; the same values on host and device.
    __host__ __device__ __forceinline__ static TailorCoefficients from_f16(
        TailorCoefficientsF16 const& h);

    // The expansion of the geometry scaled by s: zero order times s^2, first order times
    // s^3, second order times s^4. Multiplied one factor at a time, so for a power of two
    // every entry is exact unless its final value leaves the float range.
    __host__ __device__ __forceinline__ TailorCoefficients scaled(float s) const {
        TailorCoefficients r;
        r.zero_order = (zero_order * s) * s;
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                r.first_order.m[i][j] = ((first_order.m[i][j] * s) * s) * s;
            }
        }
        for (int k = 0; k < 18; ++k) {
            r.second_order.data[k] = (((second_order.data[k] * s) * s) * s) * s;
        }
        return r;
    }
};

// Storage form: 12 halves then 18 bfloat16, one 64-byte slot per record (the traversal
// copies a record as sixteen 32-bit words, one per lane). Written field by field with
// the assignments of the three storage types; there is no whole-record conversion.
struct alignas(64) TailorCoefficientsF16 {
    Vec3_f16 zero_order;
    Mat3x3_f16 first_order;
    Tensor3_bf16_compressed second_order;
};

__host__ __device__ __forceinline__ TailorCoefficients TailorCoefficients::from_f16(
    TailorCoefficientsF16 const& h) {
    return {Vec3::from_f16(h.zero_order), Mat3x3::from_f16(h.first_order),
            Tensor3_compressed::from_f16(h.second_order)};
}

static_assert(sizeof(TailorCoefficients) == 30 * sizeof(float));
static_assert(sizeof(TailorCoefficientsF16) == 64 && alignof(TailorCoefficientsF16) == 64);

// The engine's expansion unit s = 2^-e, chosen once per engine from the largest extent
// of the scene box so that extent * s lies in [8, 16). An extent that is 0, negative or
// not finite gives s = 1. s stays a normal float (2^-126 .. 2^127).
inline float expansion_scale(float scene_extent) {
    if (!(scene_extent > 0.0f) || !std::isfinite(scene_extent)) {
        return 1.0f;
    }
    int exponent = 0;
    (void)std::frexp(scene_extent, &exponent);  // extent = m 2^exponent, m in [0.5, 1)
    int power = 4 - exponent;                   // extent 2^power = 16 m, in [8, 16)
    power = power < -126 ? -126 : (power > 127 ? 127 : power);
    return std::ldexp(1.0f, power);
}
