// One multipole (Taylor) expansion up to second order about an expansion centre c:
// zero order A_j = sum n_j (the scaled normals), first order B(i, j) = sum D_i n_j (D the
// element's mean offset from c), second order S(a, b, j) = sum 1/2 Q(a, b) n_j (Q the
// element's mean second moment about c). Float32 while summing and translating; the
// stored form is half (zero and first order) and bfloat16 (second order).
//
// Expansions are computed from the stored primitives, so they are in engine units
// (engine_units.h): zero order carries s^2, first order s^3 and second order s^4 of the
// caller's units, which keeps half-precision entries away from overflow and underflow
// at any scene size.
#pragma once

#include "mat3x3.h"
#include "platform.h"
#include "tensor3.h"
#include "vec3.h"

struct TailorCoefficientsF16;

// Working form: 30 float32.
struct TailorCoefficients {
    Vec3 zero_order;
    Mat3x3 first_order;
    Tensor3_compressed second_order;

    // Field by field widening of a stored expansion; the same values on host and device.
    __host__ __device__ __forceinline__ static TailorCoefficients from_f16(
        TailorCoefficientsF16 const& h);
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
