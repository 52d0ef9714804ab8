// Morton (Z-order) coding helpers shared by construction (ordering the primitives) and
// approximate queries (ordering the query points so a warp's queries are neighbours), and
// the few device intrinsics that per-item functions shared with the native CPU execution
// need in a form both sides compile.
#pragma once

#include "platform.h"

#include <bit>
#include <cstdint>

// A load through the read-only data path on the device; a plain load on the host.
template <typename T>
__host__ __device__ __forceinline__ T load_read_only(T const* p) {
#if defined(__CUDA_ARCH__)
    return __ldg(p);
#else
    return *p;
#endif
}

// Leading zero bits of a 32-bit and a 64-bit word (32 and 64 for zero).
__host__ __device__ __forceinline__ int leading_zeros32(uint32_t x) {
#if defined(__CUDA_ARCH__)
    return __clz(static_cast<int>(x));
#else
    return std::countl_zero(x);
#endif
}
__host__ __device__ __forceinline__ int leading_zeros64(uint64_t x) {
#if defined(__CUDA_ARCH__)
    return __clzll(static_cast<long long>(x));
#else
    return std::countl_zero(x);
#endif
}

// Spreads the low 21 bits of v over a 64-bit word so that bit i lands on bit 3i; every
// other bit of the result is 0.
__host__ __device__ inline uint64_t splitBy3(uint32_t v) {
    uint64_t x = v & 0x1fffffu;
    x = (x | x << 32) & 0x001f00000000ffffull;
    x = (x | x << 16) & 0x001f0000ff0000ffull;
    x = (x | x << 8) & 0x100f00f00f00f00full;
    x = (x | x << 4) & 0x10c30c30c30c30c3ull;
    x = (x | x << 2) & 0x1249249249249249ull;
    return x;
}

// Interleaves three 21-bit coordinates: bit i of x, y, z goes to bit 3i, 3i+1, 3i+2.
// Bit 63 is always 0, and ascending codes follow the Z-order curve with x fastest.
__host__ __device__ inline uint64_t morton3D_63bit(uint32_t x, uint32_t y, uint32_t z) {
    return splitBy3(x) | splitBy3(y) << 1 | splitBy3(z) << 2;
}
