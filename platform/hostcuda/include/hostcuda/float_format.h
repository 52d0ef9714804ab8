// IEEE 754 binary interchange formats handled as bit patterns: conversion between
// formats with a chosen rounding, and float-to-integer conversion with the device's
// saturating rules.
//
// Everything here is integer arithmetic on the encodings, never the FPU. Device workers
// run with FTZ/DAZ set, under which the FPU reads a subnormal input as zero and flushes a
// subnormal result; half subnormals, bfloat16 subnormals and float subnormals that are
// being narrowed must survive that, so they never pass through an FPU operation here.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace hostcuda::detail {

// A binary format with `FractionBits` stored significand bits and `ExponentBits`
// exponent bits, stored in the low bits of `Storage`.
template <typename Storage, int FractionBits, int ExponentBits>
struct BinaryFormat {
    using storage = Storage;
    static constexpr int fraction_bits = FractionBits;
    static constexpr int exponent_bits = ExponentBits;
    static constexpr int bias = (1 << (ExponentBits - 1)) - 1;
    static constexpr int max_biased_exponent = (1 << ExponentBits) - 1;
    static constexpr std::uint64_t fraction_mask = (std::uint64_t{1} << FractionBits) - 1;
    static constexpr std::uint64_t magnitude_mask =
        (std::uint64_t{1} << (FractionBits + ExponentBits)) - 1;
    static constexpr std::uint64_t sign_mask = std::uint64_t{1} << (FractionBits + ExponentBits);
    static constexpr std::uint64_t infinity = std::uint64_t(max_biased_exponent) << FractionBits;
    static constexpr std::uint64_t quiet_bit = std::uint64_t{1} << (FractionBits - 1);
    static constexpr std::uint64_t max_finite = infinity - 1;
};

using Binary16 = BinaryFormat<std::uint16_t, 10, 5>;  // IEEE half
using BFloat16 = BinaryFormat<std::uint16_t, 7, 8>;   // float's range, 8-bit significand
using Binary32 = BinaryFormat<std::uint32_t, 23, 8>;
using Binary64 = BinaryFormat<std::uint64_t, 52, 11>;

enum class Rounding { nearest_even, toward_zero, down, up };

// Rounds the nonzero magnitude significand * 2^(exponent - 63), whose significand has its
// top bit set, into format `To` and applies the sign. Values beyond the largest finite
// number overflow to infinity or to the largest finite number, as IEEE rounding
// directs; values below the normal range become subnormals or zero.
template <typename To>
constexpr typename To::storage round_magnitude(bool negative, std::uint64_t significand,
                                               int exponent, Rounding mode) {
    const std::uint64_t sign = negative ? To::sign_mask : 0;
    const int biased = exponent + To::bias;
    // Bits of the significand below the target's last place.
    int shift = 63 - To::fraction_bits;
    if (biased < 1) shift += 1 - biased;

    std::uint64_t kept = 0;
    int versus_half = -1;  // remainder compared with half a unit in the last place
    bool inexact = true;
    if (shift < 64) {
        kept = significand >> shift;
        const std::uint64_t remainder = significand & ((std::uint64_t{1} << shift) - 1);
        const std::uint64_t half = std::uint64_t{1} << (shift - 1);
        versus_half = remainder < half ? -1 : (remainder > half ? 1 : 0);
        inexact = remainder != 0;
    } else if (shift == 64) {
        versus_half = significand > (std::uint64_t{1} << 63) ? 1 : 0;
    }

    bool round_up = false;
    switch (mode) {
        case Rounding::nearest_even: round_up = versus_half > 0 || (versus_half == 0 && (kept & 1)); break;
        case Rounding::toward_zero: round_up = false; break;
        case Rounding::down: round_up = inexact && negative; break;
        case Rounding::up: round_up = inexact && !negative; break;
    }
    kept += round_up ? 1 : 0;

    // A normal result carries its implicit bit in `kept`; adding it to the exponent field
    // one below the true one encodes it, and a carry out of the significand moves the
    // exponent up by itself.
    std::uint64_t bits = biased >= 1 ? (std::uint64_t(biased - 1) << To::fraction_bits) + kept : kept;
    if (bits >= To::infinity) {
        const bool to_infinity = mode == Rounding::nearest_even ||
                                 (mode == Rounding::down && negative) ||
                                 (mode == Rounding::up && !negative);
        bits = to_infinity ? To::infinity : To::max_finite;
    }
    return static_cast<typename To::storage>(sign | bits);
}

// Converts an encoding of format `From` into format `To`: exact when `To` holds the
// value, otherwise rounded by `mode`. NaN stays NaN (quiet, sign and leading payload
// kept); infinities and signed zeros are kept.
template <typename To, typename From>
constexpr typename To::storage convert(typename From::storage bits_in,
                                       Rounding mode = Rounding::nearest_even) {
    const std::uint64_t bits = bits_in;
    const bool negative = (bits & From::sign_mask) != 0;
    const std::uint64_t sign = negative ? To::sign_mask : 0;
    const int biased = int((bits >> From::fraction_bits) & From::max_biased_exponent);
    const std::uint64_t fraction = bits & From::fraction_mask;

    if (biased == From::max_biased_exponent) {
        if (fraction == 0) return static_cast<typename To::storage>(sign | To::infinity);
        std::uint64_t payload = 0;
        if constexpr (From::fraction_bits >= To::fraction_bits)
            payload = fraction >> (From::fraction_bits - To::fraction_bits);
        else
            payload = fraction << (To::fraction_bits - From::fraction_bits);
        return static_cast<typename To::storage>(sign | To::infinity | To::quiet_bit | payload);
    }
    if (biased == 0 && fraction == 0) return static_cast<typename To::storage>(sign);

    std::uint64_t significand = 0;
    int exponent = 0;
    if (biased == 0) {  // subnormal: normalise
        const int top = 63 - std::countl_zero(fraction);
        significand = fraction << (63 - top);
        exponent = top + 1 - From::bias - From::fraction_bits;
    } else {
        significand = (fraction | (std::uint64_t{1} << From::fraction_bits)) << (63 - From::fraction_bits);
        exponent = biased - From::bias;
    }
    return round_magnitude<To>(negative, significand, exponent, mode);
}

// Converts an integer magnitude with a sign into format `To`.
template <typename To>
constexpr typename To::storage from_integer(bool negative, std::uint64_t magnitude,
                                            Rounding mode = Rounding::nearest_even) {
    if (magnitude == 0) return 0;
    const int top = 63 - std::countl_zero(magnitude);
    return round_magnitude<To>(negative, magnitude << (63 - top), top, mode);
}

template <typename Format>
constexpr bool is_nan(typename Format::storage bits) {
    return (std::uint64_t(bits) & Format::magnitude_mask) > Format::infinity;
}

// Orders non-NaN encodings as their values: -0 and +0 share the key 0.
template <typename Format>
constexpr std::int64_t order_key(typename Format::storage bits) {
    const auto magnitude = std::int64_t(std::uint64_t(bits) & Format::magnitude_mask);
    return (std::uint64_t(bits) & Format::sign_mask) ? -magnitude : magnitude;
}

// The device's float-to-integer conversions saturate: NaN gives 0, values beyond the
// target's range give its nearest limit.
template <typename Int>
constexpr Int saturate_to_integer(std::uint32_t float_bits, Rounding mode) {
    static_assert(std::is_integral_v<Int> && sizeof(Int) <= 8);
    const bool negative = (float_bits >> 31) != 0;
    const int biased = int((float_bits >> 23) & 0xff);
    const std::uint64_t fraction = float_bits & 0x7fffff;
    if (biased == 0xff && fraction != 0) return 0;

    // Magnitude rounded to an integer; anything of 2^64 or more saturates below.
    std::uint64_t magnitude = 0;
    bool too_large = biased == 0xff;
    if (!too_large && !(biased == 0 && fraction == 0)) {
        const std::uint64_t significand = biased == 0 ? fraction : (fraction | 0x800000);
        const int exponent = (biased == 0 ? 1 : biased) - 127 - 23;  // value = significand * 2^exponent
        if (exponent >= 0) {
            too_large = exponent + 24 > 64;
            if (!too_large) magnitude = significand << exponent;
        } else {
            const int shift = -exponent;
            std::uint64_t kept = shift < 64 ? significand >> shift : 0;
            const std::uint64_t remainder = shift < 64 ? significand & ((std::uint64_t{1} << shift) - 1) : significand;
            int versus_half = -1;
            if (shift <= 64) {
                const std::uint64_t half = std::uint64_t{1} << (shift - 1);
                versus_half = remainder < half ? -1 : (remainder > half ? 1 : 0);
            }
            bool round_up = false;
            switch (mode) {
                case Rounding::nearest_even: round_up = versus_half > 0 || (versus_half == 0 && (kept & 1)); break;
                case Rounding::toward_zero: round_up = false; break;
                case Rounding::down: round_up = remainder != 0 && negative; break;
                case Rounding::up: round_up = remainder != 0 && !negative; break;
            }
            magnitude = kept + (round_up ? 1 : 0);
        }
    }

    constexpr auto lowest = std::numeric_limits<Int>::min();
    constexpr auto highest = std::numeric_limits<Int>::max();
    if (negative) {
        if constexpr (std::is_unsigned_v<Int>) {
            return 0;
        } else {
            const std::uint64_t limit = std::uint64_t{0} - std::uint64_t(std::int64_t(lowest));
            if (too_large || magnitude >= limit) return lowest;
            return Int(-std::int64_t(magnitude));
        }
    }
    if (too_large || magnitude >= std::uint64_t(highest)) return highest;
    return Int(magnitude);
}

}  // namespace hostcuda::detail
