// The engine unit: a power of two from the caller's coordinate range, at every finite
// float scale.
#include "engine_units.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using vortan::CoordinateRange;
using vortan::engine_scale;
using vortan::to_engine_units;
using vortan::to_user_units;

namespace {

CoordinateRange along_x(float lo, float hi) { return {{lo, 0.0f, 0.0f}, {hi, 0.0f, 0.0f}}; }

TEST(EngineScale, PowerOfTwoPuttingTheLargestExtentIntoEightToSixteen) {
    float const max = std::numeric_limits<float>::max();
    struct Case {
        char const* name;
        CoordinateRange range;
        float scale;
    };
    Case const cases[] = {
        {"unit", along_x(0.0f, 1.0f), 8.0f},
        {"eight", along_x(0.0f, 8.0f), 1.0f},
        {"just below sixteen", along_x(0.0f, 15.99f), 1.0f},
        {"sixteen", along_x(0.0f, 16.0f), 0.5f},
        {"a thousand about the origin", along_x(-500.0f, 500.0f), 1.0f / 64},
        {"a thousandth", along_x(2.0f, 2.001f), 8192.0f},
        {"largest axis decides", {{0, -3, 0}, {1, 1, 0.5f}}, 2.0f},
        // 1e-30 lies in [2^-100, 2^-99), 1e30 in [2^99, 2^100).
        {"1e-30", along_x(0.0f, 1e-30f), std::ldexp(1.0f, 103)},
        {"1e30", along_x(-1e30f, 0.0f), std::ldexp(1.0f, -96)},
        // The float difference overflows; the extent 2 max is just below 2^129.
        {"the whole float range", along_x(-max, max), std::ldexp(1.0f, -125)},
        // Every coordinate equal: the largest magnitude (3, then 1e-20 in [2^-67, 2^-66)).
        {"one point", {{3, -2, 1}, {3, -2, 1}}, 4.0f},
        {"one tiny point", {{1e-20f, 0, 0}, {1e-20f, 0, 0}}, std::ldexp(1.0f, 70)},
        {"one point at the origin", {{0, 0, 0}, {0, 0, 0}}, 1.0f},
        {"empty", CoordinateRange::empty(), 1.0f},
        // s stays a normal float: extents below 2^-123 end below 8.
        {"subnormal", along_x(0.0f, 1e-44f), std::ldexp(1.0f, 127)},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(engine_scale(c.range), c.scale) << c.name;
    }
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> mantissa(0.5f, 1.0f);
    std::uniform_int_distribution<int> exponent(-120, 126);
    for (int i = 0; i < 1000; ++i) {
        float const extent = std::ldexp(mantissa(rng), exponent(rng));
        float const offset = std::ldexp(mantissa(rng), exponent(rng)) - extent;
        float const hi = offset + extent;
        if (hi == offset) {
            continue;  // the extent is lost beside the offset: one point
        }
        float const s = engine_scale(along_x(offset, hi));
        double const scaled = (double(hi) - double(offset)) * s;
        int e = 0;
        ASSERT_EQ(std::frexp(s, &e), 0.5f);  // a power of two
        ASSERT_GE(scaled, 8.0) << extent;
        ASSERT_LT(scaled, 16.0) << extent;
    }
}

// Into engine units and back: coordinates carry s, normals (areas) s^2, expansions up
// to s^4; every step is a product with a power of two, so nothing is rounded.
TEST(EngineUnits, ConversionsAreExactAtEveryScale) {
    float const s = std::ldexp(1.0f, 100);
    PointNormal const p = to_engine_units(PointNormal{{1e-30f, -3e-31f, 0.0f}, {1e-40f, 0, 0}}, s);
    EXPECT_EQ(p.position.x, static_cast<float>(1e-30f * std::ldexp(1.0, 100)));
    EXPECT_EQ(p.position.y, static_cast<float>(-3e-31f * std::ldexp(1.0, 100)));
    // (n s) s, not n s^2: s^2 = 2^200 itself is beyond the float range.
    EXPECT_EQ(p.normal.x, static_cast<float>(double(1e-40f) * std::ldexp(1.0, 200)));
    Triangle const t = to_engine_units(Triangle{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, 0.25f);
    EXPECT_EQ(t.v2.z, 2.25f);
    EXPECT_EQ(to_user_units(p.position.x, s, 1), double(1e-30f));
    EXPECT_EQ(to_user_units(1.0, s, 4), std::ldexp(1.0, -400));
    EXPECT_EQ(to_user_units(3.0, 0.5f, 3), 24.0);
}

}  // namespace
