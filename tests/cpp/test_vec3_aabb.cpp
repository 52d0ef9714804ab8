/*
 * Checks half and bfloat16 rounding, box merging, radius and vector arithmetic against known
 * values or against a software reference that rounds each intermediate step. Most comparisons are
 * exact, because the rules under test fix when a value is rounded as well as how. Table cases pin
 * ties, overflow, signed zero, infinity and NaN, while seeded random loops cover the ranges
 * between them. The last test runs the box computations in a CUDA kernel, copies the results back
 * and compares them with the host's.
 */
#include "aabb.h"
#include "test_support.h"
#include "vec3.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using vortan_test::reference_round_to_bfloat16;
using vortan_test::reference_round_to_half;

constexpr float kInf = std::numeric_limits<float>::infinity();

// Widening a half to float is exact, so comparing its result with == tests the stored half itself.
float h2f(__half h) { return __half2float(h); }

// The corners are rounded to half here, while com stays in full float and radius is stored as
// zero. Corner order is not checked, so a caller can pass hi below lo.
AABB box(Vec3 lo, Vec3 hi, Vec3 com = {0.0f, 0.0f, 0.0f}) {
    return {Vec3_f16::from_float(lo), Vec3_f16::from_float(hi), com, __float2half_rn(0.0f)};
}

// Same arithmetic as AABB::radius_sq, but with every step rounded by the reference.
double reference_radius_sq(Vec3 lo, Vec3 hi) {
    // Each operation is wrapped in h, and the sum is grouped as (x + y) + z, because regrouping or
    // dropping a rounding can change the last bit. For an extent of 255, 65025 rounds to 65024 and
    // a quarter of that is 16256. For 256, 65536 has already become infinity before the
    // multiplication by 0.25, although the quarter alone would fit.
    auto h = reference_round_to_half;
    double const dx = h(h(hi.x) - h(lo.x));
    double const dy = h(h(hi.y) - h(lo.y));
    double const dz = h(h(hi.z) - h(lo.z));
    double const len2 = h(h(h(dx * dx) + h(dy * dy)) + h(dz * dz));
    return h(len2 * 0.25);
}

TEST(HalfRounding, PointBoxCornersTakeTheNearestHalf) {
    struct Case {
        float value;
        float expected;
    };
    // Halves just above 1 are 2^-10 apart, so this value lies midway between 1 + 2^-10 and 1 +
    // 2^-9. The latter has the even significand, so this tie goes up while the 1 + 2^-11 case goes
    // down.
    float const tie_to_even_up = 1.0f + 3.0f * std::ldexp(1.0f, -11);
    Case const cases[] = {
        {1e5f, kInf},
        {-1e5f, -kInf},
        {1.0f + std::ldexp(1.0f, -12), 1.0f},  // above 1 by less than half an ulp
        {1.0f + std::ldexp(1.0f, -11), 1.0f},  // tie: even neighbour below
        {tie_to_even_up, 1.0f + std::ldexp(1.0f, -9)},
        {65504.0f, 65504.0f},
        {65519.99f, 65504.0f},
        {65520.0f, kInf},
        {std::ldexp(1.0f, -24), std::ldexp(1.0f, -24)},  // smallest subnormal half is kept
        {std::ldexp(1.0f, -26), 0.0f},
        {0.1f, 0.0999755859375f},
        {-0.0f, -0.0f},
    };
    for (Case const& c : cases) {
        // The negated value in z checks that rounding is symmetric about zero, with the same
        // magnitude for both signs.
        AABB const b = Vec3{c.value, 0.0f, -c.value}.get_aabb();
        EXPECT_EQ(h2f(b.min.x), c.expected) << c.value;
        EXPECT_EQ(h2f(b.max.x), c.expected) << c.value;
        EXPECT_EQ(h2f(b.min.z), -c.expected) << c.value;
        // -0.0f == 0.0f is true, so the equality checks above cannot see a lost sign on zero.
        EXPECT_EQ(std::signbit(h2f(b.min.x)), std::signbit(c.expected)) << c.value;
        // The centre keeps the unrounded float; only the corners go through half.
        EXPECT_EQ(b.com.x, c.value);
        EXPECT_EQ(h2f(b.radius), 0.0f);
    }
    AABB const nan_box = Vec3{std::nanf(""), 0.0f, 0.0f}.get_aabb();
    EXPECT_TRUE(std::isnan(h2f(nan_box.min.x)));
}

TEST(HalfRounding, AgreesWithTheReferenceOverManyMagnitudes) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
    // Exponents from -28 to 18 reach below the smallest subnormal half, 2^-24, and above the
    // largest finite one, 65504, so underflow and overflow are both sampled.
    std::uniform_int_distribution<int> exponent(-28, 18);
    for (int i = 0; i < 20000; ++i) {
        float const v = std::ldexp(mantissa(rng), exponent(rng));
        Vec3_f16 h{};
        // Assigning the Vec3 directly covers the conversion through assignment, which is a
        // different route from from_float.
        h = Vec3{v, v, v};
        ASSERT_EQ(h2f(h.x), reference_round_to_half(v)) << v;
        Vec3_bf16 const b = Vec3_bf16::from_f16(h);
        // The reference starts from the half, not from v, because rounding twice can differ from
        // rounding once. For v = 1 + 2^-8 + 2^-12 the half is 1 + 2^-8, a bfloat16 tie that goes
        // to 1, whereas rounding v directly would give 1 + 2^-7.
        ASSERT_EQ(__bfloat162float(b.x), reference_round_to_bfloat16(h2f(h.x))) << v;
        ASSERT_EQ(Vec3::from_f16(h).y, h2f(h.y));
    }
}

TEST(HalfRounding, BfloatFromHalfTiesToEven) {
    struct Case {
        float half_value;
        float expected;
    };
    // Near 1 bfloat16 steps by 2^-7, so the first two inputs are ties and the third is just above
    // one. Below 65536 the step is 256, so 65504 rounds up to 65536, which stays finite because
    // bfloat16 has the exponent range of float. The inputs are exact halves, so from_float does
    // not alter them.
    Case const cases[] = {
        {1.0f + std::ldexp(1.0f, -8), 1.0f},
        {1.0f + 3.0f * std::ldexp(1.0f, -8), 1.0f + std::ldexp(1.0f, -6)},
        {1.0f + std::ldexp(1.0f, -8) + std::ldexp(1.0f, -10), 1.0f + std::ldexp(1.0f, -7)},
        {65504.0f, 65536.0f},
        {kInf, kInf},
    };
    for (Case const& c : cases) {
        Vec3_bf16 const b = Vec3_bf16::from_f16(Vec3_f16::from_float({c.half_value, 0.0f, 0.0f}));
        EXPECT_EQ(__bfloat162float(b.x), c.expected) << c.half_value;
    }
}

TEST(HalfArithmetic, DifferenceAndSquaredLengthRoundEveryStep) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> coord(-300.0f, 300.0f);
    auto h = reference_round_to_half;
    for (int i = 0; i < 2000; ++i) {
        Vec3 const a{coord(rng), coord(rng), coord(rng)};
        // The scaled x and z make the operands differ widely in magnitude, so the subtraction has
        // low bits to round away. Differences above about 256 square to infinity, and both sides
        // must then agree on infinity.
        Vec3 const b{coord(rng) * 0.01f, coord(rng), coord(rng) * 0.001f};
        Vec3_f16 const d = Vec3_f16::from_float(a) - Vec3_f16::from_float(b);
        double const dx = h(h(a.x) - h(b.x));
        double const dy = h(h(a.y) - h(b.y));
        double const dz = h(h(a.z) - h(b.z));
        ASSERT_EQ(h2f(d.x), dx);
        ASSERT_EQ(h2f(d.y), dy);
        ASSERT_EQ(h2f(d.z), dz);
        ASSERT_EQ(h2f(d.length2()), h(h(h(dx * dx) + h(dy * dy)) + h(dz * dz)));
    }
}

TEST(AABBRadiusSq, HalfPrecisionTable) {
    struct Case {
        Vec3 lo, hi;
        float expected;
    };
    Case const cases[] = {
        {{0, 0, 0}, {1000, 0, 0}, kInf},
        {{0, 0, 0}, {2, 2, 1}, 2.25f},
        {{0, 0, 0}, {256, 0, 0}, kInf},     // 65536 is beyond the half range
        {{0, 0, 0}, {255, 0, 0}, 16256.0f}, // 65025 rounds to 65024 first
        {{-1, -1, -1}, {1, 1, 1}, 3.0f},
        {{0.1f, 0.2f, 0.3f}, {1.1f, 0.7f, 0.35f},
         static_cast<float>(reference_radius_sq({0.1f, 0.2f, 0.3f}, {1.1f, 0.7f, 0.35f}))},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(box(c.lo, c.hi).radius_sq(), c.expected);
    }
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> coord(-60.0f, 60.0f);
    for (int i = 0; i < 2000; ++i) {
        Vec3 const lo{coord(rng), coord(rng), coord(rng)};
        // The z extent may be slightly negative, which squaring hides. Extents stay within about
        // 60, so the squared length is near 7200 at most and these cases remain finite, unlike the
        // overflow rows in the table.
        Vec3 const hi = lo + Vec3{std::fabs(coord(rng)), std::fabs(coord(rng)), 0.01f * coord(rng)};
        ASSERT_EQ(box(lo, hi).radius_sq(), reference_radius_sq(lo, hi));
    }
}

TEST(AABBMerge, EmptyBoxIsTheIdentityOfTheCorners) {
    AABB const empty = AABB::empty();
    EXPECT_EQ(h2f(empty.min.x), kInf);
    EXPECT_EQ(h2f(empty.max.z), -kInf);
    EXPECT_EQ(empty.com.y, 0.0f);
    EXPECT_EQ(h2f(empty.radius), 0.0f);

    AABB const b = box({-3.5f, 0.25f, 1e5f}, {2.0f, 7.0f, 1e5f}, {1.0f, 2.0f, 3.0f});
    // An empty box has min at +infinity and max at -infinity, so a componentwise min and max
    // returns the other box, whichever side it is on. Only corners are compared, since the empty
    // box's zero centre still counts in the weighting: counts 1 and 1 would give (0.5, 1, 1.5).
    for (AABB const& merged : {AABB::merge(empty, b, 1, 1), AABB::merge(b, empty, 1, 1),
                               MergeAABB{}(empty, b), AABB::merge_weighted(b, empty, 1.0f, 0.0f)}) {
        EXPECT_EQ(h2f(merged.min.x), -3.5f);
        EXPECT_EQ(h2f(merged.min.y), 0.25f);
        EXPECT_EQ(h2f(merged.min.z), kInf);
        EXPECT_EQ(h2f(merged.max.x), 2.0f);
        EXPECT_EQ(h2f(merged.max.y), 7.0f);
        EXPECT_EQ(h2f(merged.max.z), kInf);
    }
}

TEST(AABBMerge, CornersAndCountWeightedCentre) {
    AABB const a = box({0, 0, 0}, {1, 1, 1}, {0.5f, 0.5f, 0.5f});
    AABB const b = box({-2, 0.5f, 0.25f}, {0.5f, 3, 0.75f}, {-1.0f, 2.0f, 0.5f});
    // Counts 3 and 1 give weights 0.75 and 0.25, so com.x is 0.375 - 0.25 = 0.125 and com.y is
    // 0.375 + 0.5 = 0.875.
    AABB const m = AABB::merge(a, b, 3, 1);
    EXPECT_EQ(h2f(m.min.x), -2.0f);
    EXPECT_EQ(h2f(m.min.y), 0.0f);
    EXPECT_EQ(h2f(m.min.z), 0.0f);
    EXPECT_EQ(h2f(m.max.x), 1.0f);
    EXPECT_EQ(h2f(m.max.y), 3.0f);
    EXPECT_EQ(h2f(m.max.z), 1.0f);
    EXPECT_FLOAT_EQ(m.com.x, 0.75f * 0.5f + 0.25f * -1.0f);
    EXPECT_FLOAT_EQ(m.com.y, 0.75f * 0.5f + 0.25f * 2.0f);
    // MergeAABB: pairwise midpoint.
    AABB const pair = MergeAABB{}(a, b);
    EXPECT_EQ(pair.com.x, -0.25f);
    EXPECT_EQ(pair.com.y, 1.25f);
}

TEST(AABBMerge, NaNCornerYieldsTheOtherOperand) {
    AABB a = box({1, 1, 1}, {2, 2, 2});
    a.min.x = __float2half_rn(std::nanf(""));
    a.max.y = __float2half_rn(std::nanf(""));
    AABB const b = box({5, 5, 5}, {6, 6, 6});
    // Both argument orders are needed: a plain a < b ? a : b is false for NaN and returns its
    // second operand, so it would pass in one order only.
    for (AABB const& m : {AABB::merge(a, b, 1, 1), AABB::merge(b, a, 1, 1),
                          AABB::merge_weighted(a, b, 1.0f, 1.0f)}) {
        EXPECT_EQ(h2f(m.min.x), 5.0f);
        EXPECT_EQ(h2f(m.max.y), 6.0f);
        EXPECT_EQ(h2f(m.min.z), 1.0f);
    }
}

TEST(AABBMergeWeighted, CentreFallsBackToTheMidpointWithoutPositiveWeight) {
    AABB const a = box({0, 0, 0}, {1, 1, 1}, {1.0f, -2.0f, 4.0f});
    AABB const b = box({0, 0, 0}, {1, 1, 1}, {3.0f, 6.0f, -8.0f});
    struct Case {
        float wa, wb;
        Vec3 expected;
    };
    float const nan = std::nanf("");
    // The first three rows have a weight sum of 0, -2 and NaN, none of which is greater than zero,
    // so the midpoint is expected. A test written as w <= 0 would let the NaN through. With
    // weights 3 and 1, x is 0.75 * 1 + 0.25 * 3 = 1.5.
    Case const cases[] = {
        {0.0f, 0.0f, {2.0f, 2.0f, -2.0f}},
        {1.0f, -3.0f, {2.0f, 2.0f, -2.0f}},
        {nan, 1.0f, {2.0f, 2.0f, -2.0f}},
        {3.0f, 1.0f, {1.5f, 0.0f, 1.0f}},
        {0.0f, 2.0f, {3.0f, 6.0f, -8.0f}},
    };
    for (Case const& c : cases) {
        AABB const m = AABB::merge_weighted(a, b, c.wa, c.wb);
        EXPECT_FLOAT_EQ(m.com.x, c.expected.x) << c.wa << " " << c.wb;
        EXPECT_FLOAT_EQ(m.com.y, c.expected.y) << c.wa << " " << c.wb;
        EXPECT_FLOAT_EQ(m.com.z, c.expected.z) << c.wa << " " << c.wb;
    }
    // The centre is one fused multiply-add per component: fa * a + (fb * b) rounded once.
    AABB const c1 = box({0, 0, 0}, {1, 1, 1}, {1.0f + std::ldexp(1.0f, -12), 0, 0});
    AABB const c2 = box({0, 0, 0}, {1, 1, 1}, {-(1.0f + std::ldexp(1.0f, -11)), 0, 0});
    // fa = (1 + 2^-12) / (2 + 2^-12) is not exact; compare with the exact fused result.
    float const wa = 1.0f + std::ldexp(1.0f, -12);
    float const wb = 1.0f;
    float const w = wa + wb;
    float const fa = wa / w;
    float const fb = wb / w;
    // A product of two floats fits exactly in a double, so only fb * c2.com.x is rounded to float
    // before the sum. The two terms nearly cancel, leaving a result so small that the rounding
    // error of the first product would show.
    double const fused = static_cast<double>(fa) * c1.com.x + static_cast<double>(fb * c2.com.x);
    ASSERT_NE(fa * c1.com.x + fb * c2.com.x, static_cast<float>(fused));  // the case discriminates
    EXPECT_EQ(AABB::merge_weighted(c1, c2, wa, wb).com.x, static_cast<float>(fused));
}

TEST(Vec3Arithmetic, FusedAndReciprocalForms) {
    float const e12 = std::ldexp(1.0f, -12);
    float const e11 = std::ldexp(1.0f, -11);
    // x * b.x = 1 + 2^-11 + 2^-24 is not a float; only a fused multiply-add keeps 2^-24.
    Vec3 const a{1.0f + e12, 1.0f, 0.0f};
    Vec3 const b{1.0f + e12, -(1.0f + e11), 0.0f};
    // Rounded to float, the x product would become 1 + 2^-11 and cancel completely against the y
    // product, giving 0.
    EXPECT_EQ(a.dot(b), std::ldexp(1.0f, -24));
    // Division is a multiplication by the reciprocal: 5 * (1/3) differs from 5 / 3.
    float const third = 1.0f / 3.0f;
    Vec3 const q = Vec3{5.0f, 5.0f, 5.0f} / 3.0f;
    EXPECT_EQ(q.x, 5.0f * third);
    EXPECT_NE(q.x, 5.0f / 3.0f);
    // The operand order matters: swapping the two axes would give z = -1.
    Vec3 const x = Vec3::cross({1, 0, 0}, {0, 1, 0});
    EXPECT_EQ(x.x, 0.0f);
    EXPECT_EQ(x.y, 0.0f);
    EXPECT_EQ(x.z, 1.0f);
    EXPECT_FLOAT_EQ((Vec3{3, 4, 12}).length(), 13.0f);
    EXPECT_FLOAT_EQ((Vec3{3, 4, 12}).inv_length(), 1.0f / 13.0f);
}

// The device side applies the same rules as the host: run the box computations in a
// kernel and compare bit for bit.
__global__ void box_rules_kernel(Vec3 const* lo, Vec3 const* hi, unsigned n, AABB* boxes,
                                 float* radius_sq) {
    // Flattens block and thread into one index. The launch starts 2 * 256 = 512 threads for 300
    // elements, so the bound check keeps the rest from touching the arrays.
    unsigned const i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) {
        AABB const b = AABB::merge(lo[i].get_aabb(), hi[i].get_aabb(), 1, 1);
        boxes[i] = b;
        radius_sq[i] = b.radius_sq();
    }
}

TEST(HalfRounding, DeviceAndHostAgree) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> mantissa(0.5f, 1.0f);
    std::uniform_int_distribution<int> exponent(-26, 10);
    std::vector<Vec3> lo, hi;
    for (int i = 0; i < 300; ++i) {
        // Magnitudes go down to 2^-27, so subnormal halves and values that round to zero are
        // included, where a device that flushed them would differ from the host.
        Vec3 const a{std::ldexp(mantissa(rng), exponent(rng)), -std::ldexp(mantissa(rng), exponent(rng)),
                     std::ldexp(mantissa(rng), exponent(rng))};
        lo.push_back(a);
        // The x and z offsets are positive, so lo holds the smaller x, which the later comparison
        // of min.x with lo[i].x relies on.
        hi.push_back(a + Vec3{std::ldexp(mantissa(rng), exponent(rng)), 1.0f,
                              std::ldexp(mantissa(rng), exponent(rng))});
    }
    auto d_lo = vortan_test::to_device(lo);
    auto d_hi = vortan_test::to_device(hi);
    auto d_boxes = vortan_test::device_alloc<AABB>(lo.size());
    auto d_rsq = vortan_test::device_alloc<float>(lo.size());
    vortan::launch<box_rules_kernel>(dim3(2), dim3(256), 0, nullptr, d_lo.get(), d_hi.get(),
                                     static_cast<unsigned>(lo.size()), d_boxes.get(), d_rsq.get());
    // Stops on a failed launch before the output buffers are copied back and compared.
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    auto const boxes = vortan_test::to_host(d_boxes.get(), lo.size());
    auto const rsq = vortan_test::to_host(d_rsq.get(), lo.size());
    for (std::size_t i = 0; i < lo.size(); ++i) {
        AABB const expected = AABB::merge(lo[i].get_aabb(), hi[i].get_aabb(), 1, 1);
        // Raw bit patterns are compared so that +0 and -0 count as different.
        EXPECT_EQ(__half_as_ushort(boxes[i].min.x), __half_as_ushort(expected.min.x));
        EXPECT_EQ(__half_as_ushort(boxes[i].min.y), __half_as_ushort(expected.min.y));
        EXPECT_EQ(__half_as_ushort(boxes[i].max.z), __half_as_ushort(expected.max.z));
        EXPECT_EQ(h2f(boxes[i].min.x), reference_round_to_half(lo[i].x));
        EXPECT_EQ(rsq[i], expected.radius_sq());
    }
}

}  // namespace
