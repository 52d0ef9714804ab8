// Device intrinsics on the host: bit intrinsics, conversions, rounded operations and
// the fast-math functions, against values worked out by hand or in higher precision.
#include <hostcuda/intrinsics.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace {

// Compares the host implementations of device intrinsics with literal expected values or with
// references computed in double or long double. Many checks are tables of rows walked by a loop
// that streams the row's name or input, so a failure identifies its case. Where the compiler could
// fold a call on literals, inputs go through opaque first. bits_of and from_bits move between a
// float and its encoding, which lets tests step through adjacent floats, measure last-place
// distance and tell -0 from +0. The tests share no mutable state and can run in any order.
float from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }
std::uint32_t bits_of(float f) { return std::bit_cast<std::uint32_t>(f); }

// Keeps the compiler from evaluating a call at build time.
template <typename T>
T opaque(T value) {
    // A volatile object must really be written and read, so the optimiser has to treat the
    // returned value as unknown even when the argument was a literal.
    volatile T stored = value;
    return stored;
}

TEST(Intrinsics, BitIntrinsics) {
    struct Case {
        const char* expression;
        // Both sides are 64 bits wide so that one table holds 32-bit and 64-bit results. Signed
        // 32-bit results are cast to unsigned in the rows first; otherwise -1 would widen to
        // sixty-four one bits and not match 0xffffffff.
        unsigned long long actual, expected;
    };
    // The funnel shifts treat the second argument as the high word and the first as the low word:
    // 0x1_80000000 shifted left by 1 has 3 in its upper half. Shift 33 wraps to 1 and gives 3
    // again, while the clamping form stops at 32 and returns the low word, 0x80000000. For
    // __byte_perm, bytes 0-3 come from the first word and 4-7 from the second, and the lowest
    // selector digit picks the lowest result byte: 0x7531 picks bytes 1, 3, 5, 7, giving
    // 0x77553311.
    const Case cases[] = {
        {"__popc(0)", unsigned(__popc(0u)), 0},
        {"__popc(0xffffffff)", unsigned(__popc(0xffffffffu)), 32},
        {"__popcll(1 << 63 | 5)", unsigned(__popcll((1ull << 63) | 5)), 3},
        {"__clz(0)", unsigned(__clz(0)), 32},
        {"__clz(1)", unsigned(__clz(1)), 31},
        {"__clz(-1)", unsigned(__clz(-1)), 0},
        {"__clzll(0)", unsigned(__clzll(0)), 64},
        {"__clzll(1 << 40)", unsigned(__clzll(1ll << 40)), 23},
        {"__ffs(0)", unsigned(__ffs(0)), 0},
        {"__ffs(1)", unsigned(__ffs(1)), 1},
        {"__ffs(0x80000000)", unsigned(__ffs(int(0x80000000u))), 32},
        {"__ffs(12)", unsigned(__ffs(12)), 3},
        {"__ffsll(1 << 63)", unsigned(__ffsll((long long)(1ull << 63))), 64},
        {"__brev(1)", __brev(1u), 0x80000000u},
        {"__brev(0x12345678)", __brev(0x12345678u), 0x1e6a2c48u},
        {"__brevll(1)", __brevll(1ull), 1ull << 63},
        {"__brevll(0x12345678)", __brevll(0x12345678ull), 0x1e6a2c48ull << 32},
        {"__umulhi(max, max)", __umulhi(0xffffffffu, 0xffffffffu), 0xfffffffeu},
        {"__mulhi(-1, 1)", unsigned(__mulhi(-1, 1)), 0xffffffffu},
        {"__umul64hi(max, max)", __umul64hi(~0ull, ~0ull), ~0ull - 1},
        {"__umul64hi(2^32, 2^32)", __umul64hi(1ull << 32, 1ull << 32), 1},
        {"__mul64hi(-1, 1)", (unsigned long long)__mul64hi(-1, 1), ~0ull},
        {"__mul24(0xffffff, 2): -1 in 24 bits", unsigned(__mul24(0xffffff, 2)), unsigned(-2)},
        {"__mul24(0x7fffff, 0x7fffff) keeps the low 32 bits", unsigned(__mul24(0x7fffff, 0x7fffff)),
         unsigned((0x7fffffull * 0x7fffffull) & 0xffffffffu)},
        {"__umul24(0x01000003, 2): high byte ignored", __umul24(0x01000003u, 2u), 6},
        {"__byte_perm odd bytes", __byte_perm(0x33221100u, 0x77665544u, 0x7531u), 0x77553311u},
        {"__byte_perm selector bit 3 ignored", __byte_perm(0x33221100u, 0x77665544u, 0x9abcu), 0x11223344u},
        {"__byte_perm swap", __byte_perm(0x33221100u, 0u, 0x0123u), 0x00112233u},
        {"__funnelshift_l", __funnelshift_l(0x80000000u, 1u, 1u), 3},
        {"__funnelshift_l shift 33 wraps", __funnelshift_l(0x80000000u, 1u, 33u), 3},
        {"__funnelshift_lc shift 33 clamps", __funnelshift_lc(0x80000000u, 1u, 33u), 0x80000000u},
        {"__funnelshift_r", __funnelshift_r(0x80000000u, 1u, 4u), 0x18000000u},
        {"__funnelshift_rc shift 40 clamps", __funnelshift_rc(0x80000000u, 1u, 40u), 1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.expression;
}

TEST(Intrinsics, Reinterpretation) {
    // The sign bit is set in this encoding, so the expected value is converted to int to match the
    // signed result; it is a negative number.
    EXPECT_EQ(__float_as_int(-2.0f), int(0xc0000000u));
    EXPECT_EQ(__float_as_uint(1.0f), 0x3f800000u);
    EXPECT_EQ(__int_as_float(0x3f800000), 1.0f);
    EXPECT_EQ(__uint_as_float(0x7f800000u), INFINITY);
    EXPECT_EQ(__double_as_longlong(1.0), 0x3ff0000000000000ll);
    EXPECT_EQ(__longlong_as_double(0x4000000000000000ll), 2.0);
}

TEST(Intrinsics, FloatToIntegerRoundsAndSaturates) {
    // NaN has no integer counterpart; the signed and unsigned conversions tested with it give 0
    // rather than a limit.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr int int_max = std::numeric_limits<int>::max(), int_min = std::numeric_limits<int>::min();
    // The columns are nearest with ties to even, toward zero, down and up. For -2.5 they give -2,
    // -2, -3, -2, and the pair 2.5 and 3.5 shows the tie rule, going to 2 and 4. Values outside
    // the int range, infinities included, stop at the nearer limit in all four modes.
    struct { float input; int rn, rz, rd, ru; } cases[] = {
        {2.5f, 2, 2, 2, 3},
        {3.5f, 4, 3, 3, 4},
        {-2.5f, -2, -2, -3, -2},
        {-0.5f, 0, 0, -1, 0},
        {-2.7f, -3, -2, -3, -2},
        {2.1f, 2, 2, 2, 3},
        {2147483520.0f, 2147483520, 2147483520, 2147483520, 2147483520},  // largest float below 2^31
        {2147483648.0f, int_max, int_max, int_max, int_max},
        {-2147483648.0f, int_min, int_min, int_min, int_min},
        {3e9f, int_max, int_max, int_max, int_max},
        {-3e9f, int_min, int_min, int_min, int_min},
        {INFINITY, int_max, int_max, int_max, int_max},
        {-INFINITY, int_min, int_min, int_min, int_min},
        {nan, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const float x = opaque(c.input);
        EXPECT_EQ(__float2int_rn(x), c.rn) << c.input;
        EXPECT_EQ(__float2int_rz(x), c.rz) << c.input;
        EXPECT_EQ(__float2int_rd(x), c.rd) << c.input;
        EXPECT_EQ(__float2int_ru(x), c.ru) << c.input;
    }
    EXPECT_EQ(__float2uint_rn(-1.0f), 0u);
    // 4294967040 is 2^32 - 256, the largest float below 2^32, so it must convert exactly. The next
    // float is 2^32 itself, which no longer fits and saturates in the check below.
    EXPECT_EQ(__float2uint_rn(4294967040.0f), 4294967040u);
    EXPECT_EQ(__float2uint_rz(4294967296.0f), 0xffffffffu);
    EXPECT_EQ(__float2uint_ru(0.25f), 1u);
    EXPECT_EQ(__float2uint_rn(nan), 0u);
    // 1e19 lies above 2^63, about 9.22e18, so the signed conversion saturates. It is still below
    // 2^64, so the unsigned conversion at the end of this test returns the float's exact value.
    EXPECT_EQ(__float2ll_rn(1e19f), std::numeric_limits<long long>::max());
    EXPECT_EQ(__float2ll_rz(-1e10f), -10000000000ll);
    EXPECT_EQ(__float2ull_rz(-5.0f), 0ull);
    EXPECT_EQ(__float2ull_rn(1e19f), 9999999980506447872ull);  // the float nearest 1e19, exactly
}

TEST(Intrinsics, IntegerToFloatRoundsToNearestEven) {
    // Floats from 2^24 to 2^25 are 2 apart, so odd integers there are ties. 16777217 lies between
    // 16777216 and 16777218 and goes down to the one with the even significand; 16777219 goes up
    // to 16777220 for the same reason.
    EXPECT_EQ(__int2float_rn(16777217), 16777216.0f);  // tie, to even
    EXPECT_EQ(__int2float_rn(16777219), 16777220.0f);  // tie, to even upward
    EXPECT_EQ(__int2float_rn(-16777217), -16777216.0f);
    EXPECT_EQ(__int2float_rn(std::numeric_limits<int>::min()), -2147483648.0f);
    // Floats just below 2^32 are 256 apart, which puts the midpoint at 0xffffff80. This input is
    // one less and goes down to 0xffffff00; the midpoint itself goes up, because 0xffffff00 has an
    // odd significand.
    EXPECT_EQ(__uint2float_rn(0xffffff7fu), 4294967040.0f);  // below the tie
    EXPECT_EQ(__uint2float_rn(0xffffff80u), 4294967296.0f);  // tie, to even
    EXPECT_EQ(__ull2float_rn(~0ull), 18446744073709551616.0f);
    EXPECT_EQ(__ll2float_rn(std::numeric_limits<long long>::min()), -9223372036854775808.0f);
    EXPECT_EQ(__int2float_rn(0), 0.0f);
}

TEST(Intrinsics, RoundedOperationsRoundEachStep) {
    // (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24: the rounded product loses 2^-24, the fma keeps it.
    const float a = opaque(1.0f + 0x1p-12f), c = opaque(-(1.0f + 0x1p-11f));
    // The sum is zero only if the product was rounded before the addition. If the two calls were
    // contracted into one fused operation, the result would be 2^-24, which is what the explicit
    // fma in the next check must return.
    EXPECT_EQ(__fadd_rn(__fmul_rn(a, a), c), 0.0f);
    EXPECT_EQ(__fmaf_rn(a, a, c), 0x1p-24f);
    EXPECT_EQ(__fsub_rn(__fmul_rn(a, a), -c), 0.0f);
    EXPECT_EQ(__fdiv_rn(opaque(1.0f), 3.0f), from_bits(0x3eaaaaab));
    // The double version of the same check: the exact square is 1 + 2^-26 + 2^-54, and 2^-54 is a
    // quarter of the spacing above 1, so the rounded product drops it.
    EXPECT_EQ(__dadd_rn(__dmul_rn(1.0 + 0x1p-27, 1.0 + 0x1p-27), -(1.0 + 0x1p-26)), 0.0);

    // Two-sum: the rounding error of a sum, recovered exactly.
    const float big = opaque(1.0f), small = opaque(0x1p-30f);
    // 2^-30 is far below half the spacing of floats at 1, so sum is exactly 1 and recovered is 0.
    // The lost part is then the whole of small. Simplifying (big + small) - big algebraically to
    // small would make the final difference 0 instead.
    const float sum = __fadd_rn(big, small);
    const float recovered = __fsub_rn(sum, big);
    EXPECT_EQ(__fsub_rn(small, recovered), 0x1p-30f);
}

TEST(Intrinsics, DirectedFusedMultiplyAdd) {
    // The exact square lies strictly between the neighbouring floats 0x3f800002 and 0x3f800003, so
    // the rounding direction alone decides which is returned. Negating one factor swaps the
    // results of rd and ru but leaves rz on the smaller magnitude.
    const float up = opaque(1.0f + 0x1p-23f);  // up * up = 1 + 2^-22 + 2^-46
    // In the overflow rows the exact product, 6e38, exceeds the largest finite float: rounding
    // toward zero stops at that float, 0x7f7fffff, while rounding up gives infinity.
    struct { const char* name; float actual; std::uint32_t expected; } cases[] = {
        {"rz", __fmaf_rz(up, up, 0.0f), 0x3f800002},
        {"rd", __fmaf_rd(up, up, 0.0f), 0x3f800002},
        {"ru", __fmaf_ru(up, up, 0.0f), 0x3f800003},
        {"rn", __fmaf_rn(up, up, 0.0f), 0x3f800002},
        {"rz negative", __fmaf_rz(-up, up, 0.0f), 0xbf800002},
        {"rd negative", __fmaf_rd(-up, up, 0.0f), 0xbf800003},
        {"ru negative", __fmaf_ru(-up, up, 0.0f), 0xbf800002},
        // 1 - 2^-60 is 1 in double; the residual still decides the direction.
        {"rz below one", __fmaf_rz(opaque(1.0f), 1.0f, -0x1p-60f), 0x3f7fffff},
        {"rd below one", __fmaf_rd(opaque(1.0f), 1.0f, -0x1p-60f), 0x3f7fffff},
        {"ru below one", __fmaf_ru(opaque(1.0f), 1.0f, -0x1p-60f), 0x3f800000},
        {"ru above one", __fmaf_ru(opaque(1.0f), 1.0f, 0x1p-60f), 0x3f800001},
        // Exact zeros: -0 only when rounding down.
        {"rz exact zero", __fmaf_rz(opaque(1.0f), 1.0f, -1.0f), 0x00000000},
        {"rd exact zero", __fmaf_rd(opaque(1.0f), 1.0f, -1.0f), 0x80000000},
        {"rz overflow", __fmaf_rz(opaque(3e38f), 2.0f, 0.0f), 0x7f7fffff},
        {"ru overflow", __fmaf_ru(opaque(3e38f), 2.0f, 0.0f), 0x7f800000},
    };
    // Encodings are compared because -0.0f == 0.0f holds for floats, which would hide a wrong sign
    // in the exact-zero rows.
    for (const auto& c : cases) EXPECT_EQ(bits_of(c.actual), c.expected) << c.name;
}

TEST(Intrinsics, ReciprocalSquareRootIsCorrectlyRounded) {
    EXPECT_EQ(__frsqrt_rn(4.0f), 0.5f);
    EXPECT_EQ(__frsqrt_rn(0.25f), 2.0f);
    EXPECT_EQ(__frsqrt_rn(2.0f), 0.70710677f);
    // The sign of a zero input carries over to the infinity, as in 1 / ±0; a negative nonzero
    // input gives NaN instead.
    EXPECT_EQ(__frsqrt_rn(0.0f), INFINITY);
    EXPECT_EQ(__frsqrt_rn(-0.0f), -INFINITY);
    EXPECT_EQ(__frsqrt_rn(INFINITY), 0.0f);
    EXPECT_TRUE(std::isnan(__frsqrt_rn(-1.0f)));
    EXPECT_EQ(rsqrtf(16.0f), 0.25f);
    EXPECT_EQ(rsqrt(16.0), 0.25);

    // Every float in [1, 4) against a 64-bit-significand reference; scaling by powers of
    // 4 carries the result to every other binade.
    for (std::uint32_t bits = bits_of(1.0f); bits < bits_of(4.0f); ++bits) {
        // Positive floats in increasing order have consecutive encodings, so adding 1 to bits
        // reaches the next float. The loop covers 0x3f800000 up to but excluding 0x40800000, which
        // is 2^24 values.
        const float x = from_bits(bits);
        const float expected = float(1.0L / std::sqrt((long double)x));
        // ASSERT ends the test at the first mismatch; with EXPECT, a systematic error could report
        // millions of failures.
        ASSERT_EQ(__frsqrt_rn(x), expected) << std::hexfloat << x;
    }
    // These inputs lie outside the loop's range: the smallest subnormal, another subnormal, the
    // largest finite float and a large ordinary value. They check the extremes of the exponent
    // range directly.
    for (const float x : {0x1p-149f, 0x1.8p-140f, 0x1.fffffep127f, 0x1.5p100f})
        EXPECT_EQ(__frsqrt_rn(x), float(1.0L / std::sqrt((long double)x))) << std::hexfloat << x;
}

// Distance in units in the last place between two finite floats of the same sign.
long ulps_between(float a, float b) { return std::labs(long(bits_of(a)) - long(bits_of(b))); }

TEST(Intrinsics, FastMathFunctionsAreWithinTwoUlps) {
    // References are computed in double and narrowed to float once, just before the comparison.
    // They are all positive, as ulps_between needs: subtracting encodings gives a last-place
    // distance only for equal signs.
    struct { const char* name; float actual; double reference; } cases[] = {
        {"__expf(1)", __expf(opaque(1.0f)), std::exp(1.0)},
        {"__expf(-3.5)", __expf(opaque(-3.5f)), std::exp(-3.5)},
        {"__exp10f(2)", __exp10f(opaque(2.0f)), 100.0},
        {"__exp10f(-1.5)", __exp10f(opaque(-1.5f)), std::pow(10.0, -1.5)},
        {"__logf(10)", __logf(opaque(10.0f)), std::log(10.0)},
        {"__log2f(10)", __log2f(opaque(10.0f)), std::log2(10.0)},
        {"__log10f(1000)", __log10f(opaque(1000.0f)), 3.0},
        {"__sinf(1)", __sinf(opaque(1.0f)), std::sin(1.0)},
        {"__cosf(1)", __cosf(opaque(1.0f)), std::cos(1.0)},
        {"__tanf(0.5)", __tanf(opaque(0.5f)), std::tan(0.5)},
        {"__powf(2, 10)", __powf(opaque(2.0f), 10.0f), 1024.0},
        {"__powf(3, 0.5)", __powf(opaque(3.0f), 0.5f), std::sqrt(3.0)},
        {"__fdividef(1, 3)", __fdividef(opaque(1.0f), 3.0f), 1.0 / 3.0},
        {"__frcp_rn(3)", __frcp_rn(opaque(3.0f)), 1.0 / 3.0},
        {"__fsqrt_rn(2)", __fsqrt_rn(opaque(2.0f)), std::sqrt(2.0)},
        {"rcbrtf(8)", rcbrtf(opaque(8.0f)), 0.5},
        {"norm3df(2, 3, 6)", norm3df(opaque(2.0f), 3.0f, 6.0f), 7.0},
        {"rnorm3df(2, 3, 6)", rnorm3df(opaque(2.0f), 3.0f, 6.0f), 1.0 / 7.0},
    };
    for (const auto& c : cases) EXPECT_LE(ulps_between(c.actual, float(c.reference)), 2) << c.name;
    float s = 0, co = 0;
    // The sine goes through the first pointer and the cosine through the second. At 1 they are
    // about 0.84 and 0.54, so swapped outputs would fail.
    __sincosf(opaque(1.0f), &s, &co);
    EXPECT_LE(ulps_between(s, float(std::sin(1.0))), 2);
    EXPECT_LE(ulps_between(co, float(std::cos(1.0))), 2);

    // Saturation clamps to the range 0 to 1, and NaN becomes 0. The results are exact, so no
    // tolerance is allowed.
    struct { float input, expected; } saturate[] = {
        {-1.0f, 0.0f}, {0.25f, 0.25f}, {1.5f, 1.0f}, {INFINITY, 1.0f}, {std::numeric_limits<float>::quiet_NaN(), 0.0f}};
    for (const auto& c : saturate) EXPECT_EQ(__saturatef(opaque(c.input)), c.expected) << c.input;
}

TEST(Intrinsics, UnqualifiedMinMaxAndMathFunctions) {
    // These assertions fail the build if an unqualified call is ambiguous or yields another type.
    // The std::size_t and std::int64_t cases matter because on some platforms those are long
    // types, distinct from the long long types.
    static_assert(std::is_same_v<decltype(min(1, 2)), int>);
    static_assert(std::is_same_v<decltype(max(1u, 2u)), unsigned int>);
    static_assert(std::is_same_v<decltype(min(std::size_t(1), std::size_t(2))), std::size_t>);
    static_assert(std::is_same_v<decltype(max(std::int64_t(1), std::int64_t(2))), std::int64_t>);
    static_assert(std::is_same_v<decltype(min(1ll, 2ll)), long long>);
    static_assert(std::is_same_v<decltype(min(1.0f, 2.0f)), float>);
    static_assert(std::is_same_v<decltype(max(1.0, 2.0)), double>);
    static_assert(std::is_same_v<decltype(max(1.0f, 2.0)), double>);
    EXPECT_EQ(min(3, -4), -4);
    EXPECT_EQ(max(3u, 7u), 7u);
    // -1 converts to 4294967295, so 1 is the smaller operand.
    EXPECT_EQ(min(-1, 1u), 1u);  // mixed signedness compares as unsigned, as C++ converts
    EXPECT_EQ(max(1ull << 40, 5ull), 1ull << 40);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A NaN operand is ignored in favour of the number, here with NaN second for min and first for
    // max. The max call also mixes float with double.
    EXPECT_EQ(min(1.5f, nan), 1.5f);
    EXPECT_EQ(max(nan, 2.0), 2.0);

    // std::min / std::max keep working, qualified and through a using-directive.
    EXPECT_EQ(std::min(2, 3), 2);
    EXPECT_EQ(std::max<std::size_t>(2, 3), 3u);
    {
        using namespace std;
        // The directive makes std::min and std::max visible beside the unqualified versions, so
        // these calls must still resolve without ambiguity.
        EXPECT_EQ(min(2, 3), 2);
        EXPECT_EQ(max(2.5f, 1.0f), 2.5f);
    }

    // The C math library, unqualified, with float overloads for the generic names.
    static_assert(std::is_same_v<decltype(sqrt(2.0f)), float>);
    // The C function fabs takes and returns double, so a float result shows that a float overload
    // was selected.
    static_assert(std::is_same_v<decltype(fabs(-2.0f)), float>);
    EXPECT_EQ(sqrtf(4.0f), 2.0f);
    EXPECT_EQ(fmaf(2.0f, 3.0f, 1.0f), 7.0f);
    EXPECT_NEAR(atan2f(1.0f, 1.0f), 0.78539816f, 1e-7f);
    EXPECT_EQ(erff(0.0f), 0.0f);
    EXPECT_EQ(expf(0.0f), 1.0f);
    EXPECT_EQ(exp2f(3.0f), 8.0f);
    EXPECT_EQ(fminf(nan, 1.0f), 1.0f);
    EXPECT_EQ(fmaxf(1.0f, nan), 1.0f);
    EXPECT_EQ(fabsf(-2.0f), 2.0f);
    // Truncation moves toward zero, so -2.7 gives -2, whereas floor in the next check takes -2.5
    // down to -3.
    EXPECT_EQ(truncf(-2.7f), -2.0f);
    EXPECT_EQ(floorf(-2.5f), -3.0f);
    EXPECT_TRUE(isnan(nan));
}

}  // namespace
