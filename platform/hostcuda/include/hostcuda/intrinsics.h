// Fast-math, rounding, conversion and bit intrinsics of device code, for host code and
// for kernels running on the CPU, plus the C math library in the global namespace and
// the integer and floating-point min/max device code calls unqualified.
//
// Approximate device intrinsics (__expf, __sinf, __fdividef, rsqrtf, ...) return the
// C library's result here (IEEE division, correctly rounded square root, libm
// transcendentals), which lies within the device's documented error bounds. Float
// arithmetic follows the calling thread's FTZ/DAZ state, like the device's fast-math
// mode.
#pragma once

#include <hostcuda/float_format.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <math.h>  // sqrtf, fmaf, expf, ... and the float overloads of sqrt, fabs, ... unqualified

namespace hostcuda::detail {

// Makes `value` opaque to the optimiser: an operation on it cannot be fused with, or
// reassociated across, the one that produced it or the one that consumes it.
template <typename Float>
inline Float materialize(Float value) {
#if defined(__x86_64__) || defined(__i386__)
    asm("" : "+x"(value));
#elif defined(__aarch64__)
    asm("" : "+w"(value));
#else
    volatile Float stored = value;
    value = stored;
#endif
    return value;
}

inline std::uint32_t float_bits(float f) { return std::bit_cast<std::uint32_t>(f); }

}  // namespace hostcuda::detail

// ---- Single rounded operations that the compiler must leave alone --------------------
// Device code writes compensated sums and exact products with these; they must never be
// contracted into an fma or reassociated, whatever flags the caller was built with.

inline float __fadd_rn(float a, float b) {
    using hostcuda::detail::materialize;
    return materialize(materialize(a) + materialize(b));
}
inline float __fsub_rn(float a, float b) {
    using hostcuda::detail::materialize;
    return materialize(materialize(a) - materialize(b));
}
inline float __fmul_rn(float a, float b) {
    using hostcuda::detail::materialize;
    return materialize(materialize(a) * materialize(b));
}
inline float __fdiv_rn(float a, float b) {
    using hostcuda::detail::materialize;
    return materialize(materialize(a) / materialize(b));
}
inline double __dadd_rn(double a, double b) {
    using hostcuda::detail::materialize;
    return materialize(materialize(a) + materialize(b));
}
inline double __dsub_rn(double a, double b) {
    using hostcuda::detail::materialize;
    return materialize(materialize(a) - materialize(b));
}
inline double __dmul_rn(double a, double b) {
    using hostcuda::detail::materialize;
    return materialize(materialize(a) * materialize(b));
}
inline float __fmaf_rn(float a, float b, float c) { return std::fma(a, b, c); }
inline double __fma_rn(double a, double b, double c) { return std::fma(a, b, c); }

namespace hostcuda::detail {

// a * b + c with a directed rounding. The float product is exact in double; the double
// sum's rounding error (TwoSum) is folded into its last bit ("round to odd"), which
// then rounds to float exactly as the exact value would.
inline float fused_multiply_add_rounded(float a, float b, float c, Rounding mode) {
    const double product = double(a) * double(b);
    const double addend = c;
    const double sum = product + addend;
    if (!std::isfinite(sum) || sum == 0) {
        // inf/NaN, or an exact zero whose sign IEEE fixes for the rounding direction.
        if (sum == 0 && mode == Rounding::down && (product != 0 || addend != 0 || std::signbit(product) || std::signbit(addend)))
            return std::signbit(product) || std::signbit(addend) || product != 0 ? -0.0f : 0.0f;
        return float(sum);
    }
    const double addend_part = sum - product;
    const double error = (product - (sum - addend_part)) + (addend - addend_part);
    std::uint64_t bits = std::bit_cast<std::uint64_t>(sum);
    if (error != 0 && (bits & 1) == 0) bits = (error > 0) == (sum > 0) ? bits + 1 : bits - 1;
    return std::bit_cast<float>(convert<Binary32, Binary64>(bits, mode));
}

}  // namespace hostcuda::detail

inline float __fmaf_rz(float a, float b, float c) {
    return hostcuda::detail::fused_multiply_add_rounded(a, b, c, hostcuda::detail::Rounding::toward_zero);
}
inline float __fmaf_rd(float a, float b, float c) {
    return hostcuda::detail::fused_multiply_add_rounded(a, b, c, hostcuda::detail::Rounding::down);
}
inline float __fmaf_ru(float a, float b, float c) {
    return hostcuda::detail::fused_multiply_add_rounded(a, b, c, hostcuda::detail::Rounding::up);
}

// ---- Fast-math float intrinsics ------------------------------------------------------

inline float __fdividef(float x, float y) { return x / y; }
inline float fdividef(float x, float y) { return x / y; }
inline float __frcp_rn(float x) { return 1.0f / x; }
inline float __fsqrt_rn(float x) { return std::sqrt(x); }
inline double __dsqrt_rn(double x) { return std::sqrt(x); }

// Correctly rounded 1/sqrt(x). The double estimate is within a float's half unit of
// the true value but can land on the wrong side of a midpoint; the neighbouring
// midpoints are then decided exactly in integers.
inline float __frsqrt_rn(float x) {
    const float estimate = float(1.0 / std::sqrt(double(x)));
    if (!(x > 0) || !std::isfinite(x) || !std::isfinite(estimate) || estimate == 0) return estimate;
    // x = X * 2^ex and a midpoint m = M * 2^em with integers X, M; 1/sqrt(x) > m exactly
    // when M^2 * X * 2^(2em + ex) < 1.
    const std::uint32_t xb = hostcuda::detail::float_bits(x);
    const int x_biased = int(xb >> 23);
    const unsigned __int128 X = x_biased == 0 ? (xb & 0x7fffff) : ((xb & 0x7fffff) | 0x800000);
    const int ex = (x_biased == 0 ? 1 : x_biased) - 150;
    // true when 1/sqrt(x) lies above the midpoint between r and the next float up
    auto above_midpoint_over = [&](float r) {
        const std::uint32_t rb = hostcuda::detail::float_bits(r);
        const unsigned __int128 M = 2 * ((rb & 0x7fffff) | 0x800000) + 1;  // r is normal here
        const int em = int(rb >> 23) - 150 - 1;
        const int power = 2 * em + ex;  // compare M^2 * X against 2^-power
        const unsigned __int128 lhs = M * M * X;
        if (-power >= 127) return true;
        if (-power < 0) return false;
        return lhs < (unsigned __int128)1 << (-power);
    };
    float r = estimate;
    if (above_midpoint_over(r)) return std::nextafter(r, INFINITY);
    const float below = std::nextafter(r, 0.0f);
    if (!above_midpoint_over(below)) return below;
    return r;
}

inline float rsqrtf(float x) { return __frsqrt_rn(x); }
inline double rsqrt(double x) { return 1.0 / std::sqrt(x); }
inline float rcbrtf(float x) { return float(1.0 / std::cbrt(double(x))); }
inline double rcbrt(double x) { return 1.0 / std::cbrt(x); }
inline float norm3df(float a, float b, float c) { return float(std::sqrt(double(a) * a + double(b) * b + double(c) * c)); }
inline float rnorm3df(float a, float b, float c) { return float(1.0 / std::sqrt(double(a) * a + double(b) * b + double(c) * c)); }

inline float __expf(float x) { return std::exp(x); }
inline float __exp10f(float x) { return float(std::pow(10.0, double(x))); }
inline float __logf(float x) { return std::log(x); }
inline float __log2f(float x) { return std::log2(x); }
inline float __log10f(float x) { return std::log10(x); }
inline float __sinf(float x) { return std::sin(x); }
inline float __cosf(float x) { return std::cos(x); }
inline float __tanf(float x) { return std::tan(x); }
inline void __sincosf(float x, float* s, float* c) {
    *s = std::sin(x);
    *c = std::cos(x);
}
inline float __powf(float x, float y) { return std::pow(x, y); }

// Clamps to [0, 1]; NaN gives 0.
inline float __saturatef(float x) { return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f; }

// ---- Reinterpretation and conversion ---------------------------------------------------

inline constexpr int __float_as_int(float f) { return std::bit_cast<int>(f); }
inline constexpr float __int_as_float(int i) { return std::bit_cast<float>(i); }
inline constexpr unsigned int __float_as_uint(float f) { return std::bit_cast<unsigned int>(f); }
inline constexpr float __uint_as_float(unsigned int u) { return std::bit_cast<float>(u); }
inline constexpr long long __double_as_longlong(double d) { return std::bit_cast<long long>(d); }
inline constexpr double __longlong_as_double(long long l) { return std::bit_cast<double>(l); }

// Float to integer conversions saturate as on the device: NaN gives 0, out-of-range
// values give the nearest limit.
#define HOSTCUDA_FLOAT_TO_INTEGER(name, Int, mode)                                    \
    inline constexpr Int name(float f) {                                              \
        return hostcuda::detail::saturate_to_integer<Int>(std::bit_cast<std::uint32_t>(f), \
                                                          hostcuda::detail::Rounding::mode); \
    }
HOSTCUDA_FLOAT_TO_INTEGER(__float2int_rn, int, nearest_even)
HOSTCUDA_FLOAT_TO_INTEGER(__float2int_rz, int, toward_zero)
HOSTCUDA_FLOAT_TO_INTEGER(__float2int_rd, int, down)
HOSTCUDA_FLOAT_TO_INTEGER(__float2int_ru, int, up)
HOSTCUDA_FLOAT_TO_INTEGER(__float2uint_rn, unsigned int, nearest_even)
HOSTCUDA_FLOAT_TO_INTEGER(__float2uint_rz, unsigned int, toward_zero)
HOSTCUDA_FLOAT_TO_INTEGER(__float2uint_rd, unsigned int, down)
HOSTCUDA_FLOAT_TO_INTEGER(__float2uint_ru, unsigned int, up)
HOSTCUDA_FLOAT_TO_INTEGER(__float2ll_rn, long long, nearest_even)
HOSTCUDA_FLOAT_TO_INTEGER(__float2ll_rz, long long, toward_zero)
HOSTCUDA_FLOAT_TO_INTEGER(__float2ull_rn, unsigned long long, nearest_even)
HOSTCUDA_FLOAT_TO_INTEGER(__float2ull_rz, unsigned long long, toward_zero)
#undef HOSTCUDA_FLOAT_TO_INTEGER

// Integer to float rounds to nearest by bits, independent of the FPU rounding mode.
inline constexpr float __int2float_rn(int i) {
    const bool negative = i < 0;
    const std::uint64_t magnitude = negative ? std::uint64_t{0} - std::uint64_t(std::int64_t(i)) : std::uint64_t(i);
    return std::bit_cast<float>(hostcuda::detail::from_integer<hostcuda::detail::Binary32>(negative, magnitude));
}
inline constexpr float __uint2float_rn(unsigned int u) {
    return std::bit_cast<float>(hostcuda::detail::from_integer<hostcuda::detail::Binary32>(false, u));
}
inline constexpr float __ll2float_rn(long long i) {
    const bool negative = i < 0;
    const std::uint64_t magnitude = negative ? std::uint64_t{0} - std::uint64_t(i) : std::uint64_t(i);
    return std::bit_cast<float>(hostcuda::detail::from_integer<hostcuda::detail::Binary32>(negative, magnitude));
}
inline constexpr float __ull2float_rn(unsigned long long u) {
    return std::bit_cast<float>(hostcuda::detail::from_integer<hostcuda::detail::Binary32>(false, u));
}

// ---- Bit intrinsics ----------------------------------------------------------------------

inline constexpr int __popc(unsigned int x) { return std::popcount(x); }
inline constexpr int __popcll(unsigned long long x) { return std::popcount(x); }
// Leading zeros of the 32/64-bit pattern: 32/64 for zero.
inline constexpr int __clz(int x) { return std::countl_zero(static_cast<unsigned int>(x)); }
inline constexpr int __clzll(long long x) { return std::countl_zero(static_cast<unsigned long long>(x)); }
// 1-based position of the least significant set bit; 0 for zero.
inline constexpr int __ffs(int x) {
    return x == 0 ? 0 : std::countr_zero(static_cast<unsigned int>(x)) + 1;
}
inline constexpr int __ffsll(long long x) {
    return x == 0 ? 0 : std::countr_zero(static_cast<unsigned long long>(x)) + 1;
}

inline constexpr unsigned int __brev(unsigned int x) {
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
    x = ((x >> 8) & 0x00ff00ffu) | ((x & 0x00ff00ffu) << 8);
    return (x >> 16) | (x << 16);
}
inline constexpr unsigned long long __brevll(unsigned long long x) {
    return (static_cast<unsigned long long>(__brev(static_cast<unsigned int>(x))) << 32) |
           __brev(static_cast<unsigned int>(x >> 32));
}

// High halves of full products.
inline constexpr unsigned int __umulhi(unsigned int a, unsigned int b) {
    return static_cast<unsigned int>((static_cast<unsigned long long>(a) * b) >> 32);
}
inline constexpr int __mulhi(int a, int b) {
    return static_cast<int>((static_cast<long long>(a) * b) >> 32);
}
inline constexpr unsigned long long __umul64hi(unsigned long long a, unsigned long long b) {
    return static_cast<unsigned long long>((static_cast<unsigned __int128>(a) * b) >> 64);
}
inline constexpr long long __mul64hi(long long a, long long b) {
    return static_cast<long long>((static_cast<__int128>(a) * b) >> 64);
}

// Products of the low 24 bits (sign-extended for __mul24); the low 32 bits of the result.
inline constexpr int __mul24(int a, int b) {
    const auto low24 = [](int v) {
        const auto bits = static_cast<unsigned int>(v) & 0xffffffu;
        return static_cast<long long>(bits & 0x800000u ? static_cast<long long>(bits) - 0x1000000 : bits);
    };
    return static_cast<int>(static_cast<unsigned int>(static_cast<unsigned long long>(low24(a) * low24(b))));
}
inline constexpr unsigned int __umul24(unsigned int a, unsigned int b) {
    return static_cast<unsigned int>(static_cast<unsigned long long>(a & 0xffffffu) * (b & 0xffffffu));
}

// Byte n of the result is byte ((s >> 4n) & 7) of the eight bytes y:x (x holds bytes 0-3).
inline constexpr unsigned int __byte_perm(unsigned int x, unsigned int y, unsigned int s) {
    const unsigned long long bytes = (static_cast<unsigned long long>(y) << 32) | x;
    unsigned int result = 0;
    for (int n = 0; n < 4; ++n) {
        const unsigned int selector = (s >> (4 * n)) & 7u;
        result |= static_cast<unsigned int>((bytes >> (8 * selector)) & 0xffu) << (8 * n);
    }
    return result;
}

// Shifts the 64-bit hi:lo left (right) and returns the high (low) 32 bits; the shift is
// taken modulo 32, or clamped to 32 by the _lc/_rc forms.
inline constexpr unsigned int __funnelshift_l(unsigned int lo, unsigned int hi, unsigned int shift) {
    const unsigned long long joined = (static_cast<unsigned long long>(hi) << 32) | lo;
    return static_cast<unsigned int>((joined << (shift & 31u)) >> 32);
}
inline constexpr unsigned int __funnelshift_lc(unsigned int lo, unsigned int hi, unsigned int shift) {
    const unsigned long long joined = (static_cast<unsigned long long>(hi) << 32) | lo;
    return static_cast<unsigned int>((joined << (shift < 32u ? shift : 32u)) >> 32);
}
inline constexpr unsigned int __funnelshift_r(unsigned int lo, unsigned int hi, unsigned int shift) {
    const unsigned long long joined = (static_cast<unsigned long long>(hi) << 32) | lo;
    return static_cast<unsigned int>(joined >> (shift & 31u));
}
inline constexpr unsigned int __funnelshift_rc(unsigned int lo, unsigned int hi, unsigned int shift) {
    const unsigned long long joined = (static_cast<unsigned long long>(hi) << 32) | lo;
    return static_cast<unsigned int>(joined >> (shift < 32u ? shift : 32u));
}

// ---- min / max as device code calls them unqualified ------------------------------------
// Plain overloads in the global namespace: an exact match beats std::min's template,
// and qualified std::min / std::max calls never see them. Mixed signed/unsigned
// arguments take the unsigned form, as C++'s usual conversions would.

#define HOSTCUDA_MIN_MAX(A, B, R)                                                              \
    inline constexpr R min(A a, B b) { return static_cast<R>(a) < static_cast<R>(b) ? static_cast<R>(a) : static_cast<R>(b); } \
    inline constexpr R max(A a, B b) { return static_cast<R>(a) > static_cast<R>(b) ? static_cast<R>(a) : static_cast<R>(b); }
HOSTCUDA_MIN_MAX(int, int, int)
HOSTCUDA_MIN_MAX(unsigned int, unsigned int, unsigned int)
HOSTCUDA_MIN_MAX(int, unsigned int, unsigned int)
HOSTCUDA_MIN_MAX(unsigned int, int, unsigned int)
HOSTCUDA_MIN_MAX(long, long, long)
HOSTCUDA_MIN_MAX(unsigned long, unsigned long, unsigned long)
HOSTCUDA_MIN_MAX(long, unsigned long, unsigned long)
HOSTCUDA_MIN_MAX(unsigned long, long, unsigned long)
HOSTCUDA_MIN_MAX(long long, long long, long long)
HOSTCUDA_MIN_MAX(unsigned long long, unsigned long long, unsigned long long)
HOSTCUDA_MIN_MAX(long long, unsigned long long, unsigned long long)
HOSTCUDA_MIN_MAX(unsigned long long, long long, unsigned long long)
#undef HOSTCUDA_MIN_MAX

// Floating-point min/max follow fminf/fmaxf: a NaN operand gives way to the other.
inline float min(float a, float b) { return std::fmin(a, b); }
inline float max(float a, float b) { return std::fmax(a, b); }
inline double min(double a, double b) { return std::fmin(a, b); }
inline double max(double a, double b) { return std::fmax(a, b); }
inline double min(float a, double b) { return std::fmin(double(a), b); }
inline double max(float a, double b) { return std::fmax(double(a), b); }
inline double min(double a, float b) { return std::fmin(a, double(b)); }
inline double max(double a, float b) { return std::fmax(a, double(b)); }
