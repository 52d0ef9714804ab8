// Half and bfloat16: conversions and arithmetic against references written here from
// the format definitions (a decoder, and nearest-value rounding by search over every
// finite value of the format), on an ordinary thread and on one with FTZ/DAZ set as
// the device workers run.
#include <hostcuda/fp16.h>

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <thread>
#include <vector>

namespace {

// ---- References -------------------------------------------------------------------

struct Format16 {
    int fraction_bits;
    int exponent_bits;
    std::uint16_t sign_mask() const { return 0x8000; }
    // All-ones exponent with a zero fraction: 31 << 10 = 0x7c00 for half, 255 << 7 = 0x7f80 for
    // bfloat16. Encodings below it are the finite non-negative values, which positive_values
    // relies on.
    std::uint16_t infinity() const { return std::uint16_t(((1 << exponent_bits) - 1) << fraction_bits); }
    int bias() const { return (1 << (exponent_bits - 1)) - 1; }
};
constexpr Format16 kHalf{10, 5};
constexpr Format16 kBFloat16{7, 8};

// The value of a 16-bit encoding, straight from the definition of the binary formats.
double decode(std::uint16_t bits, Format16 f) {
    const bool negative = bits & 0x8000;
    // 0x3555 as a half: exponent 13 and fraction 341 give (1024 + 341) * 2^(13 - 15 - 10) = 1365 /
    // 4096, just under 1/3. A zero exponent has no implied leading 1 and uses the scale of the
    // smallest normals, so bfloat16's 0x0001 is 2^-133, subnormal as a float but an ordinary
    // number as a double.
    const int exponent = (bits & 0x7fff) >> f.fraction_bits;
    const int fraction = bits & ((1 << f.fraction_bits) - 1);
    double magnitude;
    if (exponent == (1 << f.exponent_bits) - 1)
        magnitude = fraction ? std::numeric_limits<double>::quiet_NaN() : INFINITY;
    else if (exponent == 0)
        magnitude = std::ldexp(fraction, 1 - f.bias() - f.fraction_bits);
    else
        magnitude = std::ldexp((1 << f.fraction_bits) + fraction, exponent - f.bias() - f.fraction_bits);
    // Negation also carries the sign onto zero and NaN, whose signs the conversion tests compare.
    return negative ? -magnitude : magnitude;
}

// Every finite non-negative value of a format, indexed by its encoding.
std::vector<double> positive_values(Format16 f) {
    std::vector<double> values;
    // Rising encodings give rising values, so the table is sorted for the binary search in
    // round_reference, and its index is the encoding itself. The loop stops short of infinity,
    // which leaves the largest finite value at the back.
    for (unsigned bits = 0; bits < f.infinity(); ++bits) values.push_back(decode(std::uint16_t(bits), f));
    return values;
}

// Nearest value of the format to v, ties to the even encoding; beyond the largest
// finite value by half its spacing or more, infinity.
std::uint16_t round_reference(double v, Format16 f, const std::vector<double>& values) {
    // Taken from the sign bit, not from v < 0, so -0.0 and tiny negative values that round to zero
    // come out as 0x8000. The search then works on the magnitude alone. v must not be NaN: no
    // comparison would hold and the index below would wrap.
    const std::uint16_t sign = std::signbit(v) ? f.sign_mask() : 0;
    const double a = std::fabs(v);
    const double largest = values.back();
    // For half the top two values are 65504 and 65472, so the limit is 65504 + 16 = 65520. That
    // tie goes to infinity because 0x7bff is odd.
    if (a >= largest + (largest - values[values.size() - 2]) / 2) return sign | f.infinity();
    // Keeps values between the largest and the limit finite, and ensures that the search below
    // finds an element and does not return the end.
    if (a >= largest) return std::uint16_t(sign | (values.size() - 1));
    const auto above = std::size_t(std::lower_bound(values.begin(), values.end(), a) - values.begin());
    // Exact values return here. Zero is one of them, so above is at least 1 when below is
    // computed.
    if (values[above] == a) return std::uint16_t(sign | above);
    const std::size_t below = above - 1;
    const double to_below = a - values[below], to_above = values[above] - a;
    // Index parity is the parity of the encoding's last bit. 1 + 2^-11 lies midway between 0x3c00
    // and 0x3c01 and goes to the even 0x3c00; 1 + 3 * 2^-11 lies between 0x3c01 and 0x3c02 and
    // goes up.
    const std::size_t nearest = to_below < to_above ? below : (to_above < to_below ? above : (below % 2 == 0 ? below : above));
    return std::uint16_t(sign | nearest);
}

const std::vector<double>& half_values() {
    static const auto values = positive_values(kHalf);
    return values;
}
const std::vector<double>& bfloat16_values() {
    static const auto values = positive_values(kBFloat16);
    return values;
}
std::uint16_t half_reference(double v) { return round_reference(v, kHalf, half_values()); }
std::uint16_t bfloat16_reference(double v) { return round_reference(v, kBFloat16, bfloat16_values()); }

float float_from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }
std::uint16_t bits_of(__half h) { return __half_as_ushort(h); }
std::uint16_t bits_of(__nv_bfloat16 b) { return __bfloat16_as_ushort(b); }
// Operands are read through a volatile so that the compiler cannot fold an operation at
// build time: it must run on the thread under test.
std::uint16_t opaque(std::uint16_t bits) {
    volatile std::uint16_t stored = bits;
    return stored;
}
__half half_from(std::uint16_t bits) { return __ushort_as_half(opaque(bits)); }
__nv_bfloat16 bfloat16_from(std::uint16_t bits) { return __ushort_as_bfloat16(opaque(bits)); }

// Runs `body` on a fresh thread whose SSE unit flushes subnormal results to zero and
// reads subnormal inputs as zero, as a device worker does.
template <typename Body>
void on_flush_to_zero_thread(Body&& body) {
    std::thread worker([&] {
        // The control register belongs to the thread, so the setting ends with it and does not
        // reach tests on other threads. 0x8000 is flush-to-zero and 0x0040 denormals-are-zero.
        _mm_setcsr(_mm_getcsr() | 0x8040u);  // FTZ | DAZ
        body();
    });
    worker.join();
}

// ---- Half to float ---------------------------------------------------------------------

TEST(Fp16Conversion, HalfAndBFloat16ToFloatAreExactForEveryEncoding) {
    // A wider counter than the 16-bit encoding: a std::uint16_t would wrap at 0xffff and the loop
    // would not end.
    for (unsigned bits = 0; bits <= 0xffff; ++bits) {
        const auto b = std::uint16_t(bits);
        for (const auto& [value, format] : {std::pair{double(__half2float(half_from(b))), kHalf},
                                            std::pair{double(__bfloat162float(bfloat16_from(b))), kBFloat16}}) {
            const double expected = decode(b, format);
            if (std::isnan(expected)) {
                EXPECT_TRUE(std::isnan(value)) << std::hex << bits;
                EXPECT_EQ(std::signbit(value), std::signbit(expected)) << std::hex << bits;
            } else {
                EXPECT_EQ(value, expected) << std::hex << bits;
                // 0.0 == -0.0 holds, so a lost sign on zero needs its own check.
                EXPECT_EQ(std::signbit(value), std::signbit(expected)) << std::hex << bits;
            }
        }
    }
}

// ---- Float to half / bfloat16 ------------------------------------------------------------

struct ConversionCase {
    float input;
    std::uint16_t expected;
};

// Just above 1.0 halves lie 2^-10 apart, so 2^-11 is half a step and a tie; one more float step,
// 2^-23, breaks it. Below 2^-14 the spacing is fixed at 2^-24, which makes 2^-25 the tie between
// zero and the smallest subnormal.
const ConversionCase kHalfCases[] = {
    {1.0f, 0x3c00},
    {1.0f + 0x1p-11f, 0x3c00},               // tie, to the even 1.0
    {1.0f + 3 * 0x1p-11f, 0x3c02},           // tie, to the even 1 + 2^-9
    {1.0f + 0x1p-11f + 0x1p-23f, 0x3c01},    // just above the tie
    {65504.0f, 0x7bff},                      // largest finite
    {65519.996f, 0x7bff},                    // just below the overflow tie
    {65520.0f, 0x7c00},                      // the tie rounds to even, which is infinity
    {1e5f, 0x7c00},
    {-1e5f, 0xfc00},
    {0x1p-24f, 0x0001},                      // smallest subnormal
    {0x1p-25f, 0x0000},                      // half of it: tie to even zero
    {0x1p-25f + 0x1p-40f, 0x0001},
    {-0x1p-25f, 0x8000},
    {3 * 0x1p-25f, 0x0002},                  // tie between 1 and 2 subnormal units
    {1023 * 0x1p-24f, 0x03ff},               // largest subnormal
    {0x1p-14f - 0x1p-26f, 0x0400},           // rounds up into the normal range
    {0x1p-14f, 0x0400},                      // smallest normal
    {1e-40f, 0x0000},                        // float subnormal
    {-1e-40f, 0x8000},
    {0.0f, 0x0000},
    {-0.0f, 0x8000},
    {INFINITY, 0x7c00},
    {-INFINITY, 0xfc00},
    {0.1f, 0x2e66},
    {-2.5f, 0xc100},
};

// A bfloat16 encoding has the layout of the upper 16 bits of a float, so the lower 16 decide the
// rounding and 0x8000 there is a tie. 0x00018000 ties between 1 and 2 and goes to 2; 0.1f is
// 0x3dcccccd, past the tie, and goes up to 0x3dcd.
const ConversionCase kBFloat16Cases[] = {
    {1.0f, 0x3f80},
    {1.0f + 0x1p-8f, 0x3f80},                  // tie, to even
    {1.0f + 3 * 0x1p-8f, 0x3f82},              // tie, to even upward
    {1.0f + 0x1p-8f + 0x1p-23f, 0x3f81},
    {float_from_bits(0x7f7f7fff), 0x7f7f},     // just below the overflow tie
    {float_from_bits(0x7f7f8000), 0x7f80},     // overflow tie rounds to infinity
    {std::numeric_limits<float>::max(), 0x7f80},
    {-std::numeric_limits<float>::max(), 0xff80},
    {float_from_bits(0x00010000), 0x0001},     // smallest bfloat16 subnormal, from a float subnormal
    {float_from_bits(0x00018000), 0x0002},     // tie to even
    {float_from_bits(0x00008000), 0x0000},     // tie to even zero
    {float_from_bits(0x00008001), 0x0001},
    {float_from_bits(0x80000001), 0x8000},
    {0.0f, 0x0000},
    {-0.0f, 0x8000},
    {INFINITY, 0x7f80},
    {-INFINITY, 0xff80},
    {0.1f, 0x3dcd},
};

// Compares the plain function, its _rn form and the implicit conversion, which must agree on every
// row. Being separate from the test body lets the same rows run on the ordinary thread and on the
// flushing one.
void expect_conversion_tables() {
    for (const auto& c : kHalfCases) {
        EXPECT_EQ(bits_of(__float2half(c.input)), c.expected) << c.input;
        EXPECT_EQ(bits_of(__float2half_rn(c.input)), c.expected) << c.input;
        const __half implicit = c.input;
        EXPECT_EQ(bits_of(implicit), c.expected) << c.input;
    }
    for (const auto& c : kBFloat16Cases) {
        EXPECT_EQ(bits_of(__float2bfloat16(c.input)), c.expected) << c.input;
        EXPECT_EQ(bits_of(__float2bfloat16_rn(c.input)), c.expected) << c.input;
        const __nv_bfloat16 implicit = c.input;
        EXPECT_EQ(bits_of(implicit), c.expected) << c.input;
    }
}

TEST(Fp16Conversion, BoundaryCasesRoundToNearestEven) { expect_conversion_tables(); }

TEST(Fp16Conversion, BoundaryCasesUnchangedUnderFlushToZero) {
    on_flush_to_zero_thread([] {
        // The thread really flushes: a subnormal float product becomes zero.
        volatile float tiny = 1e-30f;
        // 1e-40 lies below float's smallest normal, about 1.2e-38. If this fails, the thread is
        // not flushing and the table run after it proves nothing about that mode.
        EXPECT_EQ(tiny * 1e-10f, 0.0f);
        expect_conversion_tables();
    });
}

TEST(Fp16Conversion, NaNStaysQuietNaNWithItsSign) {
    // 0x7f800001 has only its lowest fraction bit set. Cutting the fraction to 10 or 7 bits would
    // leave zero and turn the NaN into infinity, so the checks below require the top fraction bit
    // to be set: 0x0200 for half, 0x0040 for bfloat16.
    for (std::uint32_t pattern : {0x7fc00000u, 0x7f800001u, 0x7fbfffffu, 0xffc00000u, 0xff800001u, 0x7fffffffu}) {
        const float nan = float_from_bits(pattern);
        const bool negative = pattern >> 31;
        const std::uint16_t h = bits_of(__float2half(nan));
        EXPECT_TRUE(__hisnan(half_from(h))) << std::hex << pattern;
        EXPECT_TRUE(h & 0x0200) << "quiet bit, " << std::hex << pattern;
        EXPECT_EQ(bool(h & 0x8000), negative) << std::hex << pattern;
        const std::uint16_t b = bits_of(__float2bfloat16(nan));
        EXPECT_TRUE(__hisnan(bfloat16_from(b))) << std::hex << pattern;
        EXPECT_TRUE(b & 0x0040) << "quiet bit, " << std::hex << pattern;
        EXPECT_EQ(bool(b & 0x8000), negative) << std::hex << pattern;
    }
}

TEST(Fp16Conversion, FloatToHalfMatchesReferenceAcrossTheFloatRange) {
    // A 64-bit counter gets past 0xffffffff without wrapping. The odd step of 251 gives about 17
    // million patterns whose low bits keep changing, over both signs and subnormals too.
    for (std::uint64_t pattern = 0; pattern <= 0xffffffffu; pattern += 251) {
        const float f = float_from_bits(std::uint32_t(pattern));
        if (std::isnan(f)) continue;
        ASSERT_EQ(bits_of(__float2half(f)), half_reference(f)) << std::hexfloat << f;
    }
}

TEST(Fp16Conversion, FloatToBFloat16MatchesReferenceAcrossTheFloatRange) {
    for (std::uint64_t pattern = 0; pattern <= 0xffffffffu; pattern += 251) {
        const float f = float_from_bits(std::uint32_t(pattern));
        if (std::isnan(f)) continue;
        ASSERT_EQ(bits_of(__float2bfloat16(f)), bfloat16_reference(f)) << std::hexfloat << f;
    }
}

// Every tie between two neighbouring halves, and the floats either side of it.
TEST(Fp16Conversion, EveryHalfwayPointBetweenHalvesRoundsToEven) {
    const auto& values = half_values();
    for (std::size_t i = 0; i + 1 < values.size(); ++i) {
        const float midpoint = float((values[i] + values[i + 1]) / 2);  // exact: 12 significant bits
        ASSERT_EQ(double(midpoint), (values[i] + values[i + 1]) / 2);
        const auto even = std::uint16_t(i % 2 == 0 ? i : i + 1);
        EXPECT_EQ(bits_of(__float2half(midpoint)), even) << std::hexfloat << midpoint;
        EXPECT_EQ(bits_of(__float2half(-midpoint)), even | 0x8000) << std::hexfloat << midpoint;
        EXPECT_EQ(bits_of(__float2half(std::nextafter(midpoint, 0.0f))), std::uint16_t(i)) << std::hexfloat << midpoint;
        EXPECT_EQ(bits_of(__float2half(std::nextafter(midpoint, INFINITY))), std::uint16_t(i + 1))
            << std::hexfloat << midpoint;
    }
}

TEST(Fp16Conversion, DirectedRoundings) {
    const float third = 1.0f / 3.0f;  // 0x3555 is below it, 0x3556 above
    EXPECT_EQ(bits_of(__float2half_rz(third)), 0x3555);
    EXPECT_EQ(bits_of(__float2half_rd(third)), 0x3555);
    EXPECT_EQ(bits_of(__float2half_ru(third)), 0x3556);
    // _rz goes toward zero, _rd toward minus infinity and _ru toward plus infinity, so for a
    // negative value it is _rd that grows the magnitude, to 0xb556.
    EXPECT_EQ(bits_of(__float2half_rz(-third)), 0xb555);
    EXPECT_EQ(bits_of(__float2half_rd(-third)), 0xb556);
    EXPECT_EQ(bits_of(__float2half_ru(-third)), 0xb555);
    // Directed overflow stops at the largest finite value unless rounding outward.
    EXPECT_EQ(bits_of(__float2half_rz(1e5f)), 0x7bff);
    EXPECT_EQ(bits_of(__float2half_ru(1e5f)), 0x7c00);
    EXPECT_EQ(bits_of(__float2half_rd(-1e5f)), 0xfc00);
    EXPECT_EQ(bits_of(__float2half_ru(-1e5f)), 0xfbff);
    EXPECT_EQ(bits_of(__float2bfloat16_rz(third)), 0x3eaa);
    EXPECT_EQ(bits_of(__float2bfloat16_ru(third)), 0x3eab);
}

TEST(Fp16Conversion, IntegersAndDoubles) {
    // Halves between 2048 and 4096 are 2 apart: 2049 ties between 2048 and 2050, and 2051 between
    // 2050 and 2052. Past 4096 the gap is 4, so -4097 is no tie.
    EXPECT_EQ(bits_of(__int2half_rn(2049)), bits_of(__half(2048.0f)));  // tie to even
    EXPECT_EQ(bits_of(__int2half_rn(2051)), bits_of(__half(2052.0f)));
    EXPECT_EQ(bits_of(__int2half_rn(-4097)), bits_of(__half(-4096.0f)));
    EXPECT_EQ(bits_of(__int2half_rn(65520)), 0x7c00);
    EXPECT_EQ(bits_of(__int2bfloat16_rn(257)), bits_of(__nv_bfloat16(256.0f)));
    // A double rounds once: 1 + 2^-11 + 2^-40 is above the tie although the nearest float is on it.
    EXPECT_EQ(bits_of(__double2half(1.0 + 0x1p-11 + 0x1p-40)), 0x3c01);
    // The constructor from double must not pass through float, which would drop 2^-40, land on the
    // tie and give 0x3c00.
    EXPECT_EQ(bits_of(__half(1.0 + 0x1p-11 + 0x1p-40)), 0x3c01);

    struct { float input; int rn, rz, rd, ru; } cases[] = {
        {2.5f, 2, 2, 2, 3}, {3.5f, 4, 3, 3, 4}, {-2.5f, -2, -2, -3, -2}, {-2.75f, -3, -2, -3, -2},
        {65504.0f, 65504, 65504, 65504, 65504},
    };
    for (const auto& c : cases) {
        const __half h = c.input;
        EXPECT_EQ(__half2int_rn(h), c.rn) << c.input;
        EXPECT_EQ(__half2int_rz(h), c.rz) << c.input;
        EXPECT_EQ(__half2int_rd(h), c.rd) << c.input;
        EXPECT_EQ(__half2int_ru(h), c.ru) << c.input;
        // The expected value starts from the rounded bfloat16, not the input: 65504 becomes 65536
        // there, as values are 256 apart in that range.
        EXPECT_EQ(__bfloat162int_rz(__nv_bfloat16(c.input)), int(std::trunc(float(__nv_bfloat16(c.input)))));
    }
    // Out-of-range values stop at the integer limits and NaN becomes 0. A plain C++ cast from
    // float is undefined for such values, so the results are pinned here.
    EXPECT_EQ(__half2int_rn(CUDART_INF_FP16), std::numeric_limits<int>::max());
    EXPECT_EQ(__half2int_rn(-CUDART_INF_FP16), std::numeric_limits<int>::min());
    EXPECT_EQ(__half2int_rn(CUDART_NAN_FP16), 0);
    EXPECT_EQ(__half2uint_rn(__half(-3.0f)), 0u);
    EXPECT_EQ(__bfloat162int_rz(__nv_bfloat16(1e20f)), std::numeric_limits<int>::max());
}

// ---- Arithmetic -------------------------------------------------------------------------------

struct OperationCase {
    const char* name;
    std::uint16_t result;
    std::uint16_t expected;
};

// Rebuilt on every call and not kept in a static: a stored table would hold results computed by
// the first thread, and the flush-to-zero run would test nothing.
std::vector<OperationCase> half_operation_cases() {
    const __half one_ulp_up = half_from(0x3c01);  // 1 + 2^-10
    // In the fma row the exact square is 1 + 2^-9 + 2^-20 and the addend is -(1 + 2^-9), which
    // leaves 2^-20, or 16 steps of 2^-24: 0x0010. Rounding the product first would leave 0.
    return {
        {"1 + 2^-11 ties to 1", bits_of(__hadd(half_from(0x3c00), half_from(0x1000))), 0x3c00},
        {"(1 + 2^-10) + 2^-11 ties up to even", bits_of(__hadd(one_ulp_up, half_from(0x1000))), 0x3c02},
        {"1 - 2^-12 ties to 1", bits_of(__hsub(half_from(0x3c00), half_from(0x0c00))), 0x3c00},
        {"2048 - 0.5 ties to 2048", bits_of(__hsub(half_from(0x6800), half_from(0x3800))), 0x6800},
        {"(1 + 2^-10)^2 drops 2^-20", bits_of(__hmul(one_ulp_up, one_ulp_up)), 0x3c02},
        {"2^-12 * 2^-12 is the smallest subnormal", bits_of(__hmul(half_from(0x0c00), half_from(0x0c00))), 0x0001},
        {"2^-13 * 2^-12 ties to zero", bits_of(__hmul(half_from(0x0800), half_from(0x0c00))), 0x0000},
        {"-2^-13 * 2^-12 ties to -0", bits_of(__hmul(half_from(0x8800), half_from(0x0c00))), 0x8000},
        {"subnormal + subnormal", bits_of(__hadd(half_from(0x0001), half_from(0x0001))), 0x0002},
        {"256 * 256 overflows", bits_of(__hmul(half_from(0x5c00), half_from(0x5c00))), 0x7c00},
        {"65504 + 16 ties to infinity", bits_of(__hadd(half_from(0x7bff), half_from(0x4c00))), 0x7c00},
        {"65504 + 8 stays finite", bits_of(__hadd(half_from(0x7bff), half_from(0x4800))), 0x7bff},
        {"1 / 3", bits_of(__hdiv(half_from(0x3c00), half_from(0x4200))), 0x3555},
        {"2 / 3", bits_of(__hdiv(half_from(0x4000), half_from(0x4200))), 0x3955},
        {"fma keeps the 2^-20 a rounded product loses",
         bits_of(__hfma(one_ulp_up, one_ulp_up, half_from(0xbc02))), 0x0010},
        {"sqrt 2", bits_of(hsqrt(half_from(0x4000))), 0x3da8},
        {"sqrt of the smallest subnormal", bits_of(hsqrt(half_from(0x0001))), 0x0c00},
    };
}

std::vector<OperationCase> bfloat16_operation_cases() {
    const __nv_bfloat16 one_ulp_up = bfloat16_from(0x3f81);  // 1 + 2^-7
    // In the tie rows 0x3f88 squared is 1 + 16.5 / 128, midway between 0x3f90 and 0x3f91. Even
    // would be 0x3f90, but the addend 2^-100 pushes it up. A double cannot hold that sum, as it
    // needs about 100 bits, so adding in double and rounding again would lose the addend. In the
    // other row 1 + 65.5 / 128 would go to the even 0x3fc2 without the subtraction.
    return {
        {"1 + 2^-8 ties to 1", bits_of(__hadd(bfloat16_from(0x3f80), bfloat16_from(0x3b80))), 0x3f80},
        {"(1 + 2^-7) + 2^-8 ties up to even", bits_of(__hadd(one_ulp_up, bfloat16_from(0x3b80))), 0x3f82},
        {"(1 + 2^-7)^2 drops 2^-14", bits_of(__hmul(one_ulp_up, one_ulp_up)), 0x3f82},
        {"1 - 2^-9 ties to 1", bits_of(__hsub(bfloat16_from(0x3f80), bfloat16_from(0x3b00))), 0x3f80},
        {"2^-66 * 2^-67 is the smallest subnormal", bits_of(__hmul(bfloat16_from(0x1e80), bfloat16_from(0x1e00))), 0x0001},
        {"subnormal + subnormal", bits_of(__hadd(bfloat16_from(0x0001), bfloat16_from(0x0002))), 0x0003},
        {"largest * 2 overflows", bits_of(__hmul(bfloat16_from(0x7f7f), bfloat16_from(0x4000))), 0x7f80},
        {"1 / 3", bits_of(__hdiv(bfloat16_from(0x3f80), bfloat16_from(0x4040))), 0x3eab},
        {"fma keeps the 2^-14 a rounded product loses",
         bits_of(__hfma(one_ulp_up, one_ulp_up, bfloat16_from(0xbf82))), 0x3880},
        {"sqrt 2", bits_of(hsqrt(bfloat16_from(0x4000))), 0x3fb5},
        // The product sits on a tie; an addend far below the product's last bit decides it.
        {"fma: tie plus 2^-100 rounds up",
         bits_of(__hfma(bfloat16_from(0x3f88), bfloat16_from(0x3f88), bfloat16_from(0x0d80))), 0x3f91},
        {"fma: tie minus 2^-100 rounds down",
         bits_of(__hfma(bfloat16_from(0x3f81), bfloat16_from(0x3fc0), bfloat16_from(0x8d80))), 0x3fc1},
    };
}

void expect_operation_tables() {
    for (const auto& c : half_operation_cases()) EXPECT_EQ(c.result, c.expected) << "half: " << c.name;
    for (const auto& c : bfloat16_operation_cases()) EXPECT_EQ(c.result, c.expected) << "bfloat16: " << c.name;
}

TEST(Fp16Arithmetic, EachOperationRoundsOnceToItsFormat) { expect_operation_tables(); }

TEST(Fp16Arithmetic, SubnormalsSurviveFlushToZero) {
    // Half subnormals are ordinary floats, from 2^-24 up, so the bfloat16 rows with subnormal
    // operands or results are the ones these flags could spoil through float arithmetic.
    on_flush_to_zero_thread([] {
        expect_operation_tables();
        // bfloat16 subnormals are float subnormals: DAZ must not turn them into zeros.
        const __nv_bfloat16 zero = bfloat16_from(0x0000), tiny = bfloat16_from(0x0001);
        EXPECT_TRUE(__hlt(zero, tiny) && tiny > zero && !__heq(zero, tiny));
        EXPECT_EQ(bits_of(__hmax(zero, tiny)), 0x0001);
        EXPECT_EQ(bits_of(__float2bfloat16(__bfloat162float(tiny))), 0x0001);
    });
}

// Half values as exact integer multiples of 2^-24 (below 2^40), and of 2^-48, so that
// a * b + c is exact in 128 bits.
__int128 half_in_units24(std::uint16_t bits) {
    // bits must be finite. In these units the smallest subnormal is 1 and 0x3c00 is 1024 << 14 =
    // 2^24. Exponents 0 and 1 share the same scale, hence the shift by exponent - 1.
    const int exponent = (bits >> 10) & 0x1f;
    const int fraction = bits & 0x3ff;
    const __int128 units = exponent == 0 ? __int128(fraction) : __int128(1024 + fraction) << (exponent - 1);
    return (bits & 0x8000) ? -units : units;
}
// A product of two values in units of 2^-24 is in units of 2^-48, so the addend needs this second
// factor before the two can be added.
__int128 half_in_units(std::uint16_t bits) { return half_in_units24(bits) * (__int128(1) << 24); }

// The nearest half to the exact value units * 2^-48, ties to even.
std::uint16_t half_reference_from_units(__int128 units, bool zero_is_negative) {
    if (units == 0) return zero_is_negative ? 0x8000 : 0x0000;
    const std::uint16_t sign = units < 0 ? 0x8000 : 0;
    const __int128 magnitude = units < 0 ? -units : units;
    if (magnitude >= __int128(65520) << 48) return sign | 0x7c00;
    std::uint16_t below = 0;
    // Sets the encoding's 15 magnitude bits from the top, keeping the largest value not above
    // magnitude; the 0x7bff cap keeps infinity and NaN encodings out. It works because encodings
    // rise with value.
    for (int step = 1 << 14; step > 0; step >>= 1)
        if (below + step <= 0x7bff && half_in_units(std::uint16_t(below + step)) <= magnitude) below = std::uint16_t(below + step);
    // Without the second condition, a magnitude between 65504 and 65520 would go on to read below
    // + 1, which is the infinity encoding.
    if (half_in_units(below) == magnitude || below == 0x7bff) return sign | below;
    const __int128 to_below = magnitude - half_in_units(below);
    const __int128 to_above = half_in_units(std::uint16_t(below + 1)) - magnitude;
    const bool up = to_above < to_below || (to_above == to_below && (below & 1));
    return sign | std::uint16_t(below + (up ? 1 : 0));
}

std::uint16_t random_finite_half(std::mt19937& rng) {
    for (;;) {
        const auto bits = std::uint16_t(rng());
        if ((bits & 0x7c00) != 0x7c00) return bits;
    }
}

TEST(Fp16Arithmetic, RandomHalfOperationsMatchReference) {
    std::mt19937 rng(1234);
    for (int i = 0; i < 200000; ++i) {
        const std::uint16_t a = random_finite_half(rng), b = random_finite_half(rng);
        const double x = decode(a, kHalf), y = decode(b, kHalf);
        const __half ha = half_from(a), hb = half_from(b);
        // Sums, differences and products of halves are exact in double.
        ASSERT_EQ(bits_of(__hadd(ha, hb)), half_reference(x + y)) << std::hex << a << " " << b;
        ASSERT_EQ(bits_of(__hsub(ha, hb)), half_reference(x - y)) << std::hex << a << " " << b;
        ASSERT_EQ(bits_of(__hmul(ha, hb)), half_reference(x * y)) << std::hex << a << " " << b;
        ASSERT_EQ(bits_of(ha + hb), bits_of(__hadd(ha, hb)));
        ASSERT_EQ(bits_of(ha * hb), bits_of(__hmul(ha, hb)));
        // A zero divisor gives infinity or NaN, and the reference cannot take NaN. The double
        // quotient is itself rounded, but with 53 bits, more than twice the half's 11, that first
        // rounding cannot create or hide a tie.
        if (y != 0) {
            ASSERT_EQ(bits_of(__hdiv(ha, hb)), half_reference(x / y)) << std::hex << a << " " << b;
        }

        // fma, with the addend often close to -(a * b) so that cancellation and ties occur.
        std::uint16_t c = random_finite_half(rng);
        if (i % 2 == 0) {
            const std::uint16_t near = half_reference(-(x * y));
            // Moves up to two encodings either side of the cancelling addend. Near zero that can
            // wrap: 0x0000 - 2 is 0xfffe, a NaN, so the next line falls back to near itself. When
            // near is infinite, the random c stays.
            if ((near & 0x7c00) != 0x7c00) c = std::uint16_t(near + int(rng() % 5) - 2);
            if ((c & 0x7c00) == 0x7c00) c = near;
        }
        // The product is below 2^80 and the addend below 2^64, so 128 bits hold the sum without
        // rounding.
        const __int128 exact = half_in_units24(a) * half_in_units24(b) + half_in_units(c);
        // Matters only when the sum is exactly zero: round-to-nearest gives -0 only if the product
        // and the addend are both negative, while x + (-x) gives +0.
        const bool zero_negative = bool((a ^ b) & 0x8000) && (c & 0x8000);
        const std::uint16_t expected = half_reference_from_units(exact, zero_negative);
        ASSERT_EQ(bits_of(__hfma(ha, hb, half_from(c))), expected) << std::hex << a << " " << b << " " << c;
    }
}

TEST(Fp16Arithmetic, RandomBFloat16OperationsMatchReference) {
    // Exponents within +-20 keep sums, differences and products exact in double.
    std::mt19937 rng(99);
    const auto random_bfloat16 = [&] {
        // Biased exponents from 107 to 147, so the values are normal and neither products nor
        // quotients come near overflow or underflow.
        const int exponent = 127 + int(rng() % 41) - 20;
        return std::uint16_t((rng() & 0x8000) | (exponent << 7) | (rng() & 0x7f));
    };
    for (int i = 0; i < 200000; ++i) {
        const std::uint16_t a = random_bfloat16(), b = random_bfloat16();
        const double x = decode(a, kBFloat16), y = decode(b, kBFloat16);
        const __nv_bfloat16 ba = bfloat16_from(a), bb = bfloat16_from(b);
        ASSERT_EQ(bits_of(__hadd(ba, bb)), bfloat16_reference(x + y)) << std::hex << a << " " << b;
        ASSERT_EQ(bits_of(__hsub(ba, bb)), bfloat16_reference(x - y)) << std::hex << a << " " << b;
        ASSERT_EQ(bits_of(__hmul(ba, bb)), bfloat16_reference(x * y)) << std::hex << a << " " << b;
        ASSERT_EQ(bits_of(__hdiv(ba, bb)), bfloat16_reference(x / y)) << std::hex << a << " " << b;
        // a * b has at most 16 significant bits: with c near it the sum is exact in double too.
        const std::uint16_t c = std::uint16_t(bfloat16_reference(-(x * y)) + int(rng() % 5) - 2);
        const double z = decode(c, kBFloat16);
        if (std::isfinite(z)) {
            ASSERT_EQ(bits_of(__hfma(ba, bb, bfloat16_from(c))), bfloat16_reference(x * y + z))
                << std::hex << a << " " << b << " " << c;
        }
    }
}

// ---- Min, max and comparisons ------------------------------------------------------------------

TEST(Fp16MinMax, NaNGivesWayAndNegativeZeroIsSmaller) {
    const std::uint16_t nan = 0x7e00, one = 0x3c00, two = 0x4000, pz = 0x0000, nz = 0x8000;
    // Expected results are encodings, since +0 and -0 compare equal as values. NaN is tried in
    // both positions, because a plain a < b ? a : b would depend on the order.
    struct { std::uint16_t a, b, min, max; } cases[] = {
        {one, two, one, two}, {two, one, one, two},
        {nan, one, one, one}, {one, nan, one, one},
        {pz, nz, nz, pz}, {nz, pz, nz, pz},
        {0xfc00, one, 0xfc00, one},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bits_of(__hmin(half_from(c.a), half_from(c.b))), c.min) << std::hex << c.a << " " << c.b;
        EXPECT_EQ(bits_of(__hmax(half_from(c.a), half_from(c.b))), c.max) << std::hex << c.a << " " << c.b;
    }
    EXPECT_TRUE(__hisnan(__hmin(half_from(nan), half_from(nan))));
    EXPECT_TRUE(__hisnan(__hmin_nan(half_from(nan), half_from(one))));
    EXPECT_TRUE(__hisnan(__hmax_nan(half_from(one), half_from(nan))));
    EXPECT_EQ(bits_of(__hmax_nan(half_from(one), half_from(two))), two);

    // bfloat16, including subnormals a DAZ comparison would take for zero.
    EXPECT_EQ(bits_of(__hmin(bfloat16_from(0x7fc0), bfloat16_from(0x3f80))), 0x3f80);
    EXPECT_EQ(bits_of(__hmax(bfloat16_from(0x3f80), bfloat16_from(0xffc0))), 0x3f80);
    EXPECT_EQ(bits_of(__hmin(bfloat16_from(0x0001), bfloat16_from(0x0002))), 0x0001);
    EXPECT_EQ(bits_of(__hmax(bfloat16_from(0x0000), bfloat16_from(0x0001))), 0x0001);
    EXPECT_EQ(bits_of(__hmin(bfloat16_from(0x8000), bfloat16_from(0x0000))), 0x8000);

    // Random pairs, negative ones included, against fmin/fmax of the decoded values.
    std::mt19937 rng(5);
    for (int i = 0; i < 100000; ++i) {
        const auto a = std::uint16_t(rng()), b = std::uint16_t(rng());
        for (const Format16 f : {kHalf, kBFloat16}) {
            const double x = decode(a, f), y = decode(b, f);
            // Equal values are left out because fmin and fmax may return either zero for +0 and
            // -0; NaN and the zeros are in the table above.
            if (std::isnan(x) || std::isnan(y) || x == y) continue;
            const bool is_half = f.fraction_bits == 10;
            const double low = is_half ? decode(bits_of(__hmin(half_from(a), half_from(b))), f)
                                       : decode(bits_of(__hmin(bfloat16_from(a), bfloat16_from(b))), f);
            const double high = is_half ? decode(bits_of(__hmax(half_from(a), half_from(b))), f)
                                        : decode(bits_of(__hmax(bfloat16_from(a), bfloat16_from(b))), f);
            ASSERT_EQ(low, std::fmin(x, y)) << std::hex << a << " " << b;
            ASSERT_EQ(high, std::fmax(x, y)) << std::hex << a << " " << b;
        }
    }
}

TEST(Fp16Comparison, NaNIsUnorderedAndSignedZerosAreEqual) {
    const __half nan = CUDART_NAN_FP16, one = 1.0f, two = 2.0f, pz = 0.0f, nz = -0.0f;
    EXPECT_TRUE(__heq(pz, nz) && pz == nz && __hle(nz, pz) && __hge(nz, pz));
    EXPECT_FALSE(__hlt(nz, pz));
    EXPECT_TRUE(__hlt(one, two) && one < two && two > one && one <= one && two >= one && one != two);
    // The named __hne is false when an operand is NaN, unlike operator!= checked below.
    EXPECT_FALSE(__heq(nan, nan) || __hne(nan, one) || __hlt(nan, one) || __hge(one, nan));
    EXPECT_FALSE(nan == nan || nan < one || nan > one || nan <= one || nan >= one);
    EXPECT_TRUE(nan != nan);  // operator!= is the unordered test, as for float
    // The u suffix means true when an operand is NaN; with two numbers it is the ordinary
    // comparison, as the next line shows.
    EXPECT_TRUE(__hneu(nan, one) && __hequ(nan, one) && __hltu(nan, one) && __hgeu(one, nan));
    EXPECT_FALSE(__hequ(one, two));
    EXPECT_EQ(__hisinf(CUDART_INF_FP16), 1);
    EXPECT_EQ(__hisinf(-CUDART_INF_FP16), -1);
    EXPECT_EQ(__hisinf(CUDART_MAX_NORMAL_FP16), 0);
    EXPECT_FALSE(__hisnan(CUDART_INF_FP16));

    const __nv_bfloat16 tiny = __ushort_as_bfloat16(0x0001), zero = 0.0f;
    EXPECT_TRUE(zero < tiny && tiny != zero);  // subnormal, not zero
    EXPECT_EQ(__hisinf(-CUDART_INF_BF16), -1);
    EXPECT_TRUE(__hisnan(CUDART_NAN_BF16));
}

// ---- The type as device code writes it ------------------------------------------------------------

TEST(Fp16Type, ConvertsImplicitlyAndOperatorsRoundEachStep) {
    __half h = 1.5f;
    float f = h;
    EXPECT_EQ(f, 1.5f);
    h = 0.1f;
    EXPECT_EQ(bits_of(h), 0x2e66);
    __half acc = 0.0f;
    for (int i = 0; i < 10; ++i) acc += h;  // ten roundings of an inexact sum
    float reference = 0.0f;
    // The reference rounds back to half after each addition, as acc must. A sum kept in float and
    // rounded once at the end would be a different calculation.
    for (int i = 0; i < 10; ++i) reference = float(decode(half_reference(double(reference) + decode(0x2e66, kHalf)), kHalf));
    EXPECT_EQ(float(acc), reference);
    EXPECT_EQ(bits_of(-h), 0xae66);
    EXPECT_EQ(bits_of(__hneg(h)), 0xae66);
    EXPECT_EQ(bits_of(__habs(-h)), 0x2e66);
    __half counter = 2047.0f;
    ++counter;
    EXPECT_EQ(float(counter), 2048.0f);
    counter *= __half(2.0f);
    counter /= __half(4.0f);
    counter -= __half(1.0f);
    EXPECT_EQ(float(counter), 1023.0f);

    __nv_bfloat16 b = 3.0f;
    b = b * b + b;  // each step rounded
    EXPECT_EQ(float(b), 12.0f);
    const __nv_bfloat16 from_half(__half(0.1f));  // half -> float is exact, one rounding to bfloat16
    EXPECT_EQ(bits_of(from_half), bfloat16_reference(decode(0x2e66, kHalf)));

    // Bit patterns and raw values.
    const __half_raw raw = __half(1.0f);
    EXPECT_EQ(raw.x, 0x3c00);
    EXPECT_EQ(bits_of(__half(__half_raw{0x7c00})), 0x7c00);
    // -1 is 0xffff, a NaN encoding, so this checks that the bits pass through unchanged.
    EXPECT_EQ(__half_as_short(__short_as_half(-1)), -1);
    EXPECT_EQ(bits_of(CUDART_ONE_BF16), 0x3f80);
    __half zeroed{};
    EXPECT_EQ(bits_of(zeroed), 0);
}

}  // namespace

// A pair operation is its scalar operation on each lane, and the lane helpers move halves
// exactly where the device's do (x the low half).
TEST(Fp16Pairs, EachLaneIsTheScalarOperation) {
    // 6e-8 rounds to the smallest subnormal half, and 65504 added to itself overflows to infinity.
    // The inputs are finite, so no single operation here can produce a NaN, which EXPECT_EQ could
    // never match.
    const float values[] = {1.5f, -0.3333f, 65504.0f, 6e-8f, -2.75f, 1e-3f};
    for (float a : values) {
        for (float b : values) {
            const __half ha = __float2half_rn(a), hb = __float2half_rn(b), hc = __float2half_rn(a * 0.5f);
            // x holds (ha, hb) and y holds (hb, hc), low lane first, so mixed-up lanes show
            // wherever the values differ.
            const __half2 x = __halves2half2(ha, hb), y = __halves2half2(hb, hc);
            const __half2 sum = __hadd2(x, y), product = __hmul2(x, y), fused = __hfma2(x, y, x);
            EXPECT_EQ(__half2float(__low2half(sum)), __half2float(__hadd(ha, hb)));
            EXPECT_EQ(__half2float(__high2half(product)), __half2float(__hmul(hb, hc)));
            EXPECT_EQ(__high2float(fused), __half2float(__hfma(hb, hc, hb)));
            EXPECT_EQ(__low2float(__hsub2(x, y)), __half2float(__hsub(ha, hb)));
            const __nv_bfloat162 p = __floats2bfloat162_rn(a, b), q = __floats2bfloat162_rn(b, a);
            const __nv_bfloat162 f = __hfma2(p, q, p);
            EXPECT_EQ(__low2float(f), __bfloat162float(__hfma(__float2bfloat16_rn(a),
                                                               __float2bfloat16_rn(b),
                                                               __float2bfloat16_rn(a))));
            EXPECT_EQ(__high2float(__hmul2(p, q)),
                      __bfloat162float(__hmul(__float2bfloat16_rn(b), __float2bfloat16_rn(a))));
        }
    }
    // With x = (1, 2) and y = (3, 4), the low halves pair to (1, 3) and the high halves to (2, 4);
    // swapping x gives (2, 1).
    const __half2 x = __floats2half2_rn(1.0f, 2.0f), y = __floats2half2_rn(3.0f, 4.0f);
    EXPECT_EQ(__low2float(__lows2half2(x, y)), 1.0f);
    EXPECT_EQ(__high2float(__lows2half2(x, y)), 3.0f);
    EXPECT_EQ(__low2float(__highs2half2(x, y)), 2.0f);
    EXPECT_EQ(__low2float(__lowhigh2highlow(x)), 2.0f);
    EXPECT_EQ(__high2float(__half2half2(__float2half_rn(5.0f))), 5.0f);
}
