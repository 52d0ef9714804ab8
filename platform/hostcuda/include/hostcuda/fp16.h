// Half (IEEE binary16) and bfloat16 scalars with the names device code uses, for host
// code and for kernels running on the CPU.
//
// Rounding rules, the same for every caller:
// - float (or double, or integer) to half/bfloat16 rounds to nearest, ties to even;
//   magnitudes beyond the largest finite value round to infinity as IEEE directs
//   (for half: 65520 and above become inf, anything below stays 65504); half and
//   bfloat16 subnormals are produced, never flushed; NaN stays a quiet NaN.
// - half/bfloat16 to float is exact.
// - every arithmetic operation is rounded once to its own format. It is computed in a
//   wider format with at least twice the precision plus two bits, so rounding that
//   result again gives the correctly rounded sum, product, quotient and square root
//   (see Wide below). The fused multiply-add keeps the exact residual of its sum to
//   round only once.
// All of it works on the encodings (see float_format.h), so the FTZ/DAZ state of a
// device worker does not change any result.
#pragma once

#include <hostcuda/float_format.h>

#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <type_traits>

// Bit patterns without conversion, as in `__half_raw{0x7c00}`.
struct __half_raw {
    unsigned short x;
};
struct __nv_bfloat16_raw {
    unsigned short x;
};

namespace hostcuda::detail {

constexpr float half_bits_to_float(std::uint16_t h) {
    const std::uint32_t sign = std::uint32_t(h & 0x8000u) << 16;
    const std::uint32_t magnitude = h & 0x7fffu;
    if (magnitude >= 0x7c00u)  // inf and NaN, payload kept
        return std::bit_cast<float>(sign | 0x7f800000u | ((magnitude & 0x3ffu) << 13));
    if (magnitude >= 0x0400u)  // normal: rebias the exponent from 15 to 127
        return std::bit_cast<float>(sign | ((magnitude << 13) + ((127u - 15u) << 23)));
    if (magnitude == 0) return std::bit_cast<float>(sign);
    // Subnormal m * 2^-24: shift the leading one up to the implicit bit position.
    const int shift = std::countl_zero(magnitude) - 21;
    const std::uint32_t fraction = (magnitude << shift) & 0x3ffu;
    const std::uint32_t exponent = std::uint32_t(127 - 14 - shift);
    return std::bit_cast<float>(sign | (exponent << 23) | (fraction << 13));
}

constexpr float bfloat16_bits_to_float(std::uint16_t b) {
    return std::bit_cast<float>(std::uint32_t(b) << 16);
}

template <typename Format>
constexpr float to_float(std::uint16_t bits) {
    if constexpr (std::is_same_v<Format, Binary16>)
        return half_bits_to_float(bits);
    else
        return bfloat16_bits_to_float(bits);
}

template <typename Format>
constexpr std::uint16_t from_float(float value, Rounding mode = Rounding::nearest_even) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    if (mode == Rounding::nearest_even) {
        // Fast paths for the common cases; the general routine handles the rest.
        if constexpr (std::is_same_v<Format, Binary16>) {
            const std::uint32_t magnitude = bits & 0x7fffffffu;
            if (magnitude >= 0x38800000u && magnitude < 0x477ff000u) {  // [2^-14, 65520): a normal half
                // Rebias the exponent from 127 to 15 and round the 13 dropped bits to
                // nearest even; a carry out of the fraction moves into the exponent.
                const std::uint32_t rounded = (magnitude - ((127u - 15u) << 23) + 0xfffu + ((magnitude >> 13) & 1u)) >> 13;
                return std::uint16_t(((bits >> 16) & 0x8000u) | rounded);
            }
        } else {
            // Same exponent field: rounding the low 16 bits to nearest even is the whole
            // job, subnormals and overflow to infinity included. NaN takes the general path.
            if ((bits & 0x7fffffffu) <= 0x7f800000u)
                return std::uint16_t((bits + 0x7fffu + ((bits >> 16) & 1u)) >> 16);
        }
    }
    return convert<Format, Binary32>(bits, mode);
}

template <typename Format>
constexpr std::uint16_t from_double(double value, Rounding mode = Rounding::nearest_even) {
    return convert<Format, Binary64>(std::bit_cast<std::uint64_t>(value), mode);
}

template <typename Format, typename Int>
constexpr std::uint16_t from_int(Int value, Rounding mode = Rounding::nearest_even) {
    if constexpr (std::is_signed_v<Int>) {
        const bool negative = value < 0;
        const std::uint64_t magnitude =
            negative ? std::uint64_t{0} - std::uint64_t(std::int64_t(value)) : std::uint64_t(value);
        return from_integer<Format>(negative, magnitude, mode);
    } else {
        return from_integer<Format>(false, std::uint64_t(value), mode);
    }
}

// Exact widening by bits: a bfloat16 subnormal is a float subnormal, which an FPU
// conversion under DAZ would read as zero.
template <typename Format>
constexpr double to_double(std::uint16_t bits) {
    return std::bit_cast<double>(convert<Binary64, Format>(bits));
}

// Both formats use the same canonical NaN pattern on the device.
inline constexpr std::uint16_t canonical_nan = 0x7fff;

// The precision each format's operations are computed in before the one rounding.
// Half values, their sums, products, quotients and square roots are all float normals
// (nothing below 2^-48), so float arithmetic is exact or rounds harmlessly (24 >= 2*11+2
// bits) and FTZ/DAZ never touch it. bfloat16 shares float's exponent range: its
// subnormals and tiny results would be flushed in float, so it goes through double.
template <typename Format>
struct Wide {
    static constexpr double widen(std::uint16_t bits) { return to_double<Format>(bits); }
    static constexpr std::uint16_t narrow(double value) { return from_double<Format>(value); }
};
template <>
struct Wide<Binary16> {
    static constexpr float widen(std::uint16_t bits) { return half_bits_to_float(bits); }
    static constexpr std::uint16_t narrow(float value) { return from_float<Binary16>(value); }
};

template <typename Format> inline std::uint16_t add(std::uint16_t a, std::uint16_t b) {
    using W = Wide<Format>;
    return W::narrow(W::widen(a) + W::widen(b));
}
template <typename Format> inline std::uint16_t subtract(std::uint16_t a, std::uint16_t b) {
    using W = Wide<Format>;
    return W::narrow(W::widen(a) - W::widen(b));
}
template <typename Format> inline std::uint16_t multiply(std::uint16_t a, std::uint16_t b) {
    using W = Wide<Format>;
    return W::narrow(W::widen(a) * W::widen(b));
}
template <typename Format> inline std::uint16_t divide(std::uint16_t a, std::uint16_t b) {
    using W = Wide<Format>;
    return W::narrow(W::widen(a) / W::widen(b));
}
template <typename Format> inline std::uint16_t square_root(std::uint16_t a) {
    using W = Wide<Format>;
    return W::narrow(std::sqrt(W::widen(a)));
}

// a * b + c rounded once. The product of two 16-bit values is exact in double; the sum
// is not always, so its rounding error is recovered (TwoSum) and folded into the last
// bit of the double ("round to odd"). A round-to-odd value with at least two more bits
// than the target rounds to nearest exactly as the exact value would.
template <typename Format>
inline std::uint16_t fused_multiply_add(std::uint16_t a, std::uint16_t b, std::uint16_t c) {
    const double product = to_double<Format>(a) * to_double<Format>(b);
    const double addend = to_double<Format>(c);
    const double sum = product + addend;
    if (!std::isfinite(sum)) return from_double<Format>(sum);
    const double addend_part = sum - product;
    const double error = (product - (sum - addend_part)) + (addend - addend_part);
    std::uint64_t bits = std::bit_cast<std::uint64_t>(sum);
    if (error != 0 && (bits & 1) == 0) {
        // One unit toward the exact value: up in magnitude when the error has the sum's sign.
        const bool away_from_zero = (error > 0) == (sum > 0);
        bits = away_from_zero ? bits + 1 : bits - 1;
    }
    return convert<Format, Binary64>(bits);
}

// A signed key that orders non-NaN encodings by value with -0 below +0: negative
// encodings get their magnitude bits inverted.
constexpr std::int16_t total_order_key(std::uint16_t bits) {
    const auto sign_fill = std::uint16_t(static_cast<std::int16_t>(bits) >> 15);  // 0 or 0xffff
    return static_cast<std::int16_t>(bits ^ (sign_fill & 0x7fffu));
}

// IEEE minNum/maxNum: a NaN operand gives way to the other; -0 orders below +0 so the
// result does not depend on the operand order.
template <typename Format> constexpr std::uint16_t minimum_number(std::uint16_t a, std::uint16_t b) {
    const bool a_nan = is_nan<Format>(a), b_nan = is_nan<Format>(b);
    if (a_nan || b_nan) [[unlikely]]
        return a_nan ? (b_nan ? canonical_nan : b) : a;
    return total_order_key(a) <= total_order_key(b) ? a : b;
}
template <typename Format> constexpr std::uint16_t maximum_number(std::uint16_t a, std::uint16_t b) {
    const bool a_nan = is_nan<Format>(a), b_nan = is_nan<Format>(b);
    if (a_nan || b_nan) [[unlikely]]
        return a_nan ? (b_nan ? canonical_nan : b) : a;
    return total_order_key(a) >= total_order_key(b) ? a : b;
}
// The NaN-propagating forms.
template <typename Format> constexpr std::uint16_t minimum(std::uint16_t a, std::uint16_t b) {
    return is_nan<Format>(a) || is_nan<Format>(b) ? canonical_nan : minimum_number<Format>(a, b);
}
template <typename Format> constexpr std::uint16_t maximum(std::uint16_t a, std::uint16_t b) {
    return is_nan<Format>(a) || is_nan<Format>(b) ? canonical_nan : maximum_number<Format>(a, b);
}

// Ordered comparisons: false when either operand is NaN.
template <typename Format> constexpr bool ordered(std::uint16_t a, std::uint16_t b) {
    return !is_nan<Format>(a) && !is_nan<Format>(b);
}
template <typename Format> constexpr bool equal(std::uint16_t a, std::uint16_t b) {
    return ordered<Format>(a, b) && order_key<Format>(a) == order_key<Format>(b);
}
template <typename Format> constexpr bool less(std::uint16_t a, std::uint16_t b) {
    return ordered<Format>(a, b) && order_key<Format>(a) < order_key<Format>(b);
}
template <typename Format> constexpr bool less_equal(std::uint16_t a, std::uint16_t b) {
    return ordered<Format>(a, b) && order_key<Format>(a) <= order_key<Format>(b);
}

template <typename Format> constexpr int infinity_sign(std::uint16_t a) {
    if ((a & Format::magnitude_mask) != Format::infinity) return 0;
    return (a & Format::sign_mask) ? -1 : 1;
}

template <typename Int, typename Format>
constexpr Int to_integer(std::uint16_t bits, Rounding mode) {
    return saturate_to_integer<Int>(std::bit_cast<std::uint32_t>(to_float<Format>(bits)), mode);
}

// Operators shared by both 16-bit types, as hidden friends: they are plain functions
// of the type, so an operand of another type converts implicitly exactly as with the
// named functions, and nothing is added to the global overload set.
template <typename T, typename Format>
struct SixteenBitArithmetic {
    friend T operator+(T a, T b) { return T::from_bits(add<Format>(a.bits(), b.bits())); }
    friend T operator-(T a, T b) { return T::from_bits(subtract<Format>(a.bits(), b.bits())); }
    friend T operator*(T a, T b) { return T::from_bits(multiply<Format>(a.bits(), b.bits())); }
    friend T operator/(T a, T b) { return T::from_bits(divide<Format>(a.bits(), b.bits())); }
    friend T& operator+=(T& a, T b) { return a = a + b; }
    friend T& operator-=(T& a, T b) { return a = a - b; }
    friend T& operator*=(T& a, T b) { return a = a * b; }
    friend T& operator/=(T& a, T b) { return a = a / b; }
    friend constexpr T operator+(T a) { return a; }
    friend constexpr T operator-(T a) { return T::from_bits(std::uint16_t(a.bits() ^ Format::sign_mask)); }
    friend T& operator++(T& a) { return a = a + T(1.0f); }
    friend T& operator--(T& a) { return a = a - T(1.0f); }
    friend T operator++(T& a, int) { T old = a; ++a; return old; }
    friend T operator--(T& a, int) { T old = a; --a; return old; }
    friend constexpr bool operator==(T a, T b) { return equal<Format>(a.bits(), b.bits()); }
    friend constexpr bool operator!=(T a, T b) { return !equal<Format>(a.bits(), b.bits()); }
    friend constexpr bool operator<(T a, T b) { return less<Format>(a.bits(), b.bits()); }
    friend constexpr bool operator<=(T a, T b) { return less_equal<Format>(a.bits(), b.bits()); }
    friend constexpr bool operator>(T a, T b) { return less<Format>(b.bits(), a.bits()); }
    friend constexpr bool operator>=(T a, T b) { return less_equal<Format>(b.bits(), a.bits()); }
};

}  // namespace hostcuda::detail

// IEEE binary16. Trivially copyable, two bytes; converts implicitly from float (nearest,
// ties to even) and to float (exact), as device code writes `__half h = f; float g = h;`.
struct __half : hostcuda::detail::SixteenBitArithmetic<__half, hostcuda::detail::Binary16> {
    __half() = default;
    constexpr __half(float value) : bits_(hostcuda::detail::from_float<hostcuda::detail::Binary16>(value)) {}
    constexpr __half(double value) : bits_(hostcuda::detail::from_double<hostcuda::detail::Binary16>(value)) {}
    template <std::integral Int>
    constexpr __half(Int value) : bits_(hostcuda::detail::from_int<hostcuda::detail::Binary16>(value)) {}
    constexpr __half(__half_raw raw) : bits_(raw.x) {}

    constexpr operator float() const { return hostcuda::detail::half_bits_to_float(bits_); }
    constexpr operator __half_raw() const { return __half_raw{bits_}; }

    constexpr std::uint16_t bits() const { return bits_; }
    static constexpr __half from_bits(std::uint16_t bits) { return __half(__half_raw{bits}); }

  private:
    unsigned short bits_;
};

// bfloat16: float's exponent range with an 8-bit significand. Same conversions as __half.
struct __nv_bfloat16 : hostcuda::detail::SixteenBitArithmetic<__nv_bfloat16, hostcuda::detail::BFloat16> {
    __nv_bfloat16() = default;
    constexpr __nv_bfloat16(float value) : bits_(hostcuda::detail::from_float<hostcuda::detail::BFloat16>(value)) {}
    constexpr __nv_bfloat16(double value) : bits_(hostcuda::detail::from_double<hostcuda::detail::BFloat16>(value)) {}
    template <std::integral Int>
    constexpr __nv_bfloat16(Int value) : bits_(hostcuda::detail::from_int<hostcuda::detail::BFloat16>(value)) {}
    constexpr __nv_bfloat16(__nv_bfloat16_raw raw) : bits_(raw.x) {}

    constexpr operator float() const { return hostcuda::detail::bfloat16_bits_to_float(bits_); }
    constexpr operator __nv_bfloat16_raw() const { return __nv_bfloat16_raw{bits_}; }

    constexpr std::uint16_t bits() const { return bits_; }
    static constexpr __nv_bfloat16 from_bits(std::uint16_t bits) { return __nv_bfloat16(__nv_bfloat16_raw{bits}); }

  private:
    unsigned short bits_;
};

using half = __half;
using nv_bfloat16 = __nv_bfloat16;

static_assert(sizeof(__half) == 2 && alignof(__half) == 2);
static_assert(sizeof(__nv_bfloat16) == 2 && alignof(__nv_bfloat16) == 2);
static_assert(std::is_trivially_copyable_v<__half> && std::is_trivially_default_constructible_v<__half>);
static_assert(std::is_trivially_copyable_v<__nv_bfloat16> &&
              std::is_trivially_default_constructible_v<__nv_bfloat16>);
static_assert(std::is_standard_layout_v<__half> && std::is_standard_layout_v<__nv_bfloat16>);

// ---- Conversions -------------------------------------------------------------------

inline constexpr __half __float2half(float f) { return __half(f); }
inline constexpr __half __float2half_rn(float f) { return __half(f); }
inline constexpr __half __float2half_rz(float f) {
    return __half::from_bits(hostcuda::detail::from_float<hostcuda::detail::Binary16>(f, hostcuda::detail::Rounding::toward_zero));
}
inline constexpr __half __float2half_rd(float f) {
    return __half::from_bits(hostcuda::detail::from_float<hostcuda::detail::Binary16>(f, hostcuda::detail::Rounding::down));
}
inline constexpr __half __float2half_ru(float f) {
    return __half::from_bits(hostcuda::detail::from_float<hostcuda::detail::Binary16>(f, hostcuda::detail::Rounding::up));
}
inline constexpr __half __double2half(double d) { return __half(d); }
inline constexpr float __half2float(__half h) { return float(h); }
inline constexpr unsigned short __half_as_ushort(__half h) { return h.bits(); }
inline constexpr short __half_as_short(__half h) { return static_cast<short>(h.bits()); }
inline constexpr __half __ushort_as_half(unsigned short bits) { return __half::from_bits(bits); }
inline constexpr __half __short_as_half(short bits) { return __half::from_bits(static_cast<std::uint16_t>(bits)); }
inline constexpr __half __int2half_rn(int i) { return __half(i); }
inline constexpr __half __uint2half_rn(unsigned int i) { return __half(i); }
inline constexpr __half __ll2half_rn(long long i) { return __half(i); }
inline constexpr __half __ull2half_rn(unsigned long long i) { return __half(i); }
inline constexpr int __half2int_rn(__half h) {
    return hostcuda::detail::to_integer<int, hostcuda::detail::Binary16>(h.bits(), hostcuda::detail::Rounding::nearest_even);
}
inline constexpr int __half2int_rz(__half h) {
    return hostcuda::detail::to_integer<int, hostcuda::detail::Binary16>(h.bits(), hostcuda::detail::Rounding::toward_zero);
}
inline constexpr int __half2int_rd(__half h) {
    return hostcuda::detail::to_integer<int, hostcuda::detail::Binary16>(h.bits(), hostcuda::detail::Rounding::down);
}
inline constexpr int __half2int_ru(__half h) {
    return hostcuda::detail::to_integer<int, hostcuda::detail::Binary16>(h.bits(), hostcuda::detail::Rounding::up);
}
inline constexpr unsigned int __half2uint_rn(__half h) {
    return hostcuda::detail::to_integer<unsigned int, hostcuda::detail::Binary16>(h.bits(), hostcuda::detail::Rounding::nearest_even);
}
inline constexpr unsigned int __half2uint_rz(__half h) {
    return hostcuda::detail::to_integer<unsigned int, hostcuda::detail::Binary16>(h.bits(), hostcuda::detail::Rounding::toward_zero);
}

inline constexpr __nv_bfloat16 __float2bfloat16(float f) { return __nv_bfloat16(f); }
inline constexpr __nv_bfloat16 __float2bfloat16_rn(float f) { return __nv_bfloat16(f); }
inline constexpr __nv_bfloat16 __float2bfloat16_rz(float f) {
    return __nv_bfloat16::from_bits(hostcuda::detail::from_float<hostcuda::detail::BFloat16>(f, hostcuda::detail::Rounding::toward_zero));
}
inline constexpr __nv_bfloat16 __float2bfloat16_rd(float f) {
    return __nv_bfloat16::from_bits(hostcuda::detail::from_float<hostcuda::detail::BFloat16>(f, hostcuda::detail::Rounding::down));
}
inline constexpr __nv_bfloat16 __float2bfloat16_ru(float f) {
    return __nv_bfloat16::from_bits(hostcuda::detail::from_float<hostcuda::detail::BFloat16>(f, hostcuda::detail::Rounding::up));
}
inline constexpr __nv_bfloat16 __double2bfloat16(double d) { return __nv_bfloat16(d); }
inline constexpr float __bfloat162float(__nv_bfloat16 b) { return float(b); }
inline constexpr unsigned short __bfloat16_as_ushort(__nv_bfloat16 b) { return b.bits(); }
inline constexpr short __bfloat16_as_short(__nv_bfloat16 b) { return static_cast<short>(b.bits()); }
inline constexpr __nv_bfloat16 __ushort_as_bfloat16(unsigned short bits) { return __nv_bfloat16::from_bits(bits); }
inline constexpr __nv_bfloat16 __short_as_bfloat16(short bits) {
    return __nv_bfloat16::from_bits(static_cast<std::uint16_t>(bits));
}
inline constexpr __nv_bfloat16 __int2bfloat16_rn(int i) { return __nv_bfloat16(i); }
inline constexpr __nv_bfloat16 __uint2bfloat16_rn(unsigned int i) { return __nv_bfloat16(i); }
inline constexpr __nv_bfloat16 __ll2bfloat16_rn(long long i) { return __nv_bfloat16(i); }
inline constexpr __nv_bfloat16 __ull2bfloat16_rn(unsigned long long i) { return __nv_bfloat16(i); }
inline constexpr int __bfloat162int_rn(__nv_bfloat16 b) {
    return hostcuda::detail::to_integer<int, hostcuda::detail::BFloat16>(b.bits(), hostcuda::detail::Rounding::nearest_even);
}
inline constexpr int __bfloat162int_rz(__nv_bfloat16 b) {
    return hostcuda::detail::to_integer<int, hostcuda::detail::BFloat16>(b.bits(), hostcuda::detail::Rounding::toward_zero);
}
inline constexpr int __bfloat162int_rd(__nv_bfloat16 b) {
    return hostcuda::detail::to_integer<int, hostcuda::detail::BFloat16>(b.bits(), hostcuda::detail::Rounding::down);
}
inline constexpr int __bfloat162int_ru(__nv_bfloat16 b) {
    return hostcuda::detail::to_integer<int, hostcuda::detail::BFloat16>(b.bits(), hostcuda::detail::Rounding::up);
}
inline constexpr unsigned int __bfloat162uint_rz(__nv_bfloat16 b) {
    return hostcuda::detail::to_integer<unsigned int, hostcuda::detail::BFloat16>(b.bits(), hostcuda::detail::Rounding::toward_zero);
}

// ---- Arithmetic and comparisons, one overload per type -------------------------------
// Each line below defines the function for __half and for __nv_bfloat16.

#define HOSTCUDA_FOR_BOTH_TYPES(DEFINE)                      \
    DEFINE(__half, hostcuda::detail::Binary16)               \
    DEFINE(__nv_bfloat16, hostcuda::detail::BFloat16)

#define HOSTCUDA_DEFINE_ARITHMETIC(T, F)                                                           \
    inline T __hadd(T a, T b) { return T::from_bits(hostcuda::detail::add<F>(a.bits(), b.bits())); } \
    inline T __hsub(T a, T b) { return T::from_bits(hostcuda::detail::subtract<F>(a.bits(), b.bits())); } \
    inline T __hmul(T a, T b) { return T::from_bits(hostcuda::detail::multiply<F>(a.bits(), b.bits())); } \
    inline T __hdiv(T a, T b) { return T::from_bits(hostcuda::detail::divide<F>(a.bits(), b.bits())); } \
    /* The _rn forms exist on the device to forbid contraction into an fma; every */              \
    /* operation here is already rounded on its own. */                                           \
    inline T __hadd_rn(T a, T b) { return __hadd(a, b); }                                         \
    inline T __hsub_rn(T a, T b) { return __hsub(a, b); }                                         \
    inline T __hmul_rn(T a, T b) { return __hmul(a, b); }                                         \
    inline T __hfma(T a, T b, T c) {                                                              \
        return T::from_bits(hostcuda::detail::fused_multiply_add<F>(a.bits(), b.bits(), c.bits())); \
    }                                                                                             \
    inline T hsqrt(T a) { return T::from_bits(hostcuda::detail::square_root<F>(a.bits())); }      \
    inline constexpr T __hneg(T a) { return T::from_bits(std::uint16_t(a.bits() ^ F::sign_mask)); } \
    inline constexpr T __habs(T a) { return T::from_bits(std::uint16_t(a.bits() & F::magnitude_mask)); } \
    inline constexpr T __hmin(T a, T b) { return T::from_bits(hostcuda::detail::minimum_number<F>(a.bits(), b.bits())); } \
    inline constexpr T __hmax(T a, T b) { return T::from_bits(hostcuda::detail::maximum_number<F>(a.bits(), b.bits())); } \
    inline constexpr T __hmin_nan(T a, T b) { return T::from_bits(hostcuda::detail::minimum<F>(a.bits(), b.bits())); } \
    inline constexpr T __hmax_nan(T a, T b) { return T::from_bits(hostcuda::detail::maximum<F>(a.bits(), b.bits())); }

#define HOSTCUDA_DEFINE_COMPARISONS(T, F)                                                          \
    inline constexpr bool __heq(T a, T b) { return hostcuda::detail::equal<F>(a.bits(), b.bits()); } \
    inline constexpr bool __hne(T a, T b) {                                                       \
        return hostcuda::detail::ordered<F>(a.bits(), b.bits()) && !__heq(a, b);                  \
    }                                                                                             \
    inline constexpr bool __hlt(T a, T b) { return hostcuda::detail::less<F>(a.bits(), b.bits()); } \
    inline constexpr bool __hle(T a, T b) { return hostcuda::detail::less_equal<F>(a.bits(), b.bits()); } \
    inline constexpr bool __hgt(T a, T b) { return hostcuda::detail::less<F>(b.bits(), a.bits()); } \
    inline constexpr bool __hge(T a, T b) { return hostcuda::detail::less_equal<F>(b.bits(), a.bits()); } \
    /* Unordered forms: true when either operand is NaN. */                                       \
    inline constexpr bool __hequ(T a, T b) { return !hostcuda::detail::ordered<F>(a.bits(), b.bits()) || __heq(a, b); } \
    inline constexpr bool __hneu(T a, T b) { return !__heq(a, b); }                               \
    inline constexpr bool __hltu(T a, T b) { return !__hge(a, b); }                               \
    inline constexpr bool __hleu(T a, T b) { return !__hgt(a, b); }                               \
    inline constexpr bool __hgtu(T a, T b) { return !__hle(a, b); }                               \
    inline constexpr bool __hgeu(T a, T b) { return !__hlt(a, b); }                               \
    inline constexpr bool __hisnan(T a) { return hostcuda::detail::is_nan<F>(a.bits()); }         \
    /* -1 for -inf, 1 for +inf, 0 otherwise. */                                                   \
    inline constexpr int __hisinf(T a) { return hostcuda::detail::infinity_sign<F>(a.bits()); }

HOSTCUDA_FOR_BOTH_TYPES(HOSTCUDA_DEFINE_ARITHMETIC)
HOSTCUDA_FOR_BOTH_TYPES(HOSTCUDA_DEFINE_COMPARISONS)

// ---- Pairs: two values in one 32-bit word, x the low half -------------------------------
// Every lane of a pair operation is the scalar operation on that lane: the same single
// rounding, so a computation written on pairs gives the bits of its scalar form.

struct alignas(4) __half2 {
    __half x, y;
};
struct alignas(4) __nv_bfloat162 {
    __nv_bfloat16 x, y;
};

#define HOSTCUDA_DEFINE_PAIR_ARITHMETIC(T2, T)                                                     \
    inline T2 __hadd2(T2 a, T2 b) { return {__hadd(a.x, b.x), __hadd(a.y, b.y)}; }                \
    inline T2 __hsub2(T2 a, T2 b) { return {__hsub(a.x, b.x), __hsub(a.y, b.y)}; }                \
    inline T2 __hmul2(T2 a, T2 b) { return {__hmul(a.x, b.x), __hmul(a.y, b.y)}; }                \
    inline T2 __hadd2_rn(T2 a, T2 b) { return __hadd2(a, b); }                                    \
    inline T2 __hsub2_rn(T2 a, T2 b) { return __hsub2(a, b); }                                    \
    inline T2 __hmul2_rn(T2 a, T2 b) { return __hmul2(a, b); }                                    \
    inline T2 __hfma2(T2 a, T2 b, T2 c) { return {__hfma(a.x, b.x, c.x), __hfma(a.y, b.y, c.y)}; } \
    inline float __low2float(T2 a) { return float(a.x); }                                         \
    inline float __high2float(T2 a) { return float(a.y); }

HOSTCUDA_DEFINE_PAIR_ARITHMETIC(__half2, __half)
HOSTCUDA_DEFINE_PAIR_ARITHMETIC(__nv_bfloat162, __nv_bfloat16)
#undef HOSTCUDA_DEFINE_PAIR_ARITHMETIC

inline __half2 __halves2half2(__half a, __half b) { return {a, b}; }
inline __half2 __half2half2(__half a) { return {a, a}; }
inline __half __low2half(__half2 a) { return a.x; }
inline __half __high2half(__half2 a) { return a.y; }
inline __half2 __lows2half2(__half2 a, __half2 b) { return {a.x, b.x}; }
inline __half2 __highs2half2(__half2 a, __half2 b) { return {a.y, b.y}; }
inline __half2 __lowhigh2highlow(__half2 a) { return {a.y, a.x}; }
inline __half2 __floats2half2_rn(float a, float b) { return {__float2half_rn(a), __float2half_rn(b)}; }
inline __half2 __float2half2_rn(float a) { return __floats2half2_rn(a, a); }

inline __nv_bfloat162 __halves2bfloat162(__nv_bfloat16 a, __nv_bfloat16 b) { return {a, b}; }
inline __nv_bfloat162 __bfloat162bfloat162(__nv_bfloat16 a) { return {a, a}; }
inline __nv_bfloat16 __low2bfloat16(__nv_bfloat162 a) { return a.x; }
inline __nv_bfloat16 __high2bfloat16(__nv_bfloat162 a) { return a.y; }
inline __nv_bfloat162 __lows2bfloat162(__nv_bfloat162 a, __nv_bfloat162 b) { return {a.x, b.x}; }
inline __nv_bfloat162 __highs2bfloat162(__nv_bfloat162 a, __nv_bfloat162 b) { return {a.y, b.y}; }
inline __nv_bfloat162 __floats2bfloat162_rn(float a, float b) {
    return {__float2bfloat16_rn(a), __float2bfloat16_rn(b)};
}

#undef HOSTCUDA_DEFINE_COMPARISONS
#undef HOSTCUDA_DEFINE_ARITHMETIC
#undef HOSTCUDA_FOR_BOTH_TYPES

// ---- Named constants ----------------------------------------------------------------

#define CUDART_INF_FP16 (::__ushort_as_half(static_cast<unsigned short>(0x7c00)))
#define CUDART_NAN_FP16 (::__ushort_as_half(static_cast<unsigned short>(0x7fff)))
#define CUDART_MIN_DENORM_FP16 (::__ushort_as_half(static_cast<unsigned short>(0x0001)))
#define CUDART_MAX_NORMAL_FP16 (::__ushort_as_half(static_cast<unsigned short>(0x7bff)))
#define CUDART_NEG_ZERO_FP16 (::__ushort_as_half(static_cast<unsigned short>(0x8000)))
#define CUDART_ZERO_FP16 (::__ushort_as_half(static_cast<unsigned short>(0x0000)))
#define CUDART_ONE_FP16 (::__ushort_as_half(static_cast<unsigned short>(0x3c00)))

#define CUDART_INF_BF16 (::__ushort_as_bfloat16(static_cast<unsigned short>(0x7f80)))
#define CUDART_NAN_BF16 (::__ushort_as_bfloat16(static_cast<unsigned short>(0x7fff)))
#define CUDART_MIN_DENORM_BF16 (::__ushort_as_bfloat16(static_cast<unsigned short>(0x0001)))
#define CUDART_MAX_NORMAL_BF16 (::__ushort_as_bfloat16(static_cast<unsigned short>(0x7f7f)))
#define CUDART_NEG_ZERO_BF16 (::__ushort_as_bfloat16(static_cast<unsigned short>(0x8000)))
#define CUDART_ZERO_BF16 (::__ushort_as_bfloat16(static_cast<unsigned short>(0x0000)))
#define CUDART_ONE_BF16 (::__ushort_as_bfloat16(static_cast<unsigned short>(0x3f80)))
