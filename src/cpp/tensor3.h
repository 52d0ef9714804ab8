// Second-order expansion coefficients S(a, b, j), symmetric in the position pair (a, b):
// only the six unordered pairs are stored, pair p (0 xx, 1 xy, 2 xz, 3 yy, 4 yz, 5 zz)
// times normal component j at data[3p + j]. The mixed pairs are stored once, not doubled:
// a contraction over all nine (a, b) counts each of them twice.
#pragma once

#include "platform.h"
#include "vec3.h"

struct Tensor3_bf16_compressed;

// Working form: 18 float32.
struct Tensor3_compressed {
    float data[18];

    // Pair index of the unordered position pair {a, b}, a and b in 0..2.
    __host__ __device__ __forceinline__ static constexpr int pair_index(int a, int b) {
        int const lo = a < b ? a : b;
        int const hi = a < b ? b : a;
        return lo == 0 ? hi : lo + hi + 1;  // xx 0, xy 1, xz 2, yy 3, yz 4, zz 5
    }
    // Full 3 x 3 x 3 form: T(a, b, j) = T(b, a, j).
    __host__ __device__ __forceinline__ float at(int a, int b, int j) const {
        return data[3 * pair_index(a, b) + j];
    }

    __host__ __device__ __forceinline__ static Tensor3_compressed from_f16(
        Tensor3_bf16_compressed const& h);
};

// Storage form: 18 bfloat16 (float32's exponent range, 8 significant bits).
struct Tensor3_bf16_compressed {
    __nv_bfloat16 data[18];

    // Each entry rounded to the nearest bfloat16, ties to even, in stored order.
    __host__ __device__ __forceinline__ Tensor3_bf16_compressed& operator=(
        Tensor3_compressed const& f) {
        for (int k = 0; k < 18; ++k) {
            data[k] = __float2bfloat16_rn(f.data[k]);
        }
        return *this;
    }
};

__host__ __device__ __forceinline__ Tensor3_compressed Tensor3_compressed::from_f16(
    Tensor3_bf16_compressed const& h) {
    Tensor3_compressed r;
    for (int k = 0; k < 18; ++k) {
        r.data[k] = widen_bfloat16(h.data[k]);
    }
    return r;
}

static_assert(sizeof(Tensor3_compressed) == 72 && sizeof(Tensor3_bf16_compressed) == 36);
