#include "geometry.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

constexpr double kPi = 3.14159265358979323846;

using vortan_test::DVec;
using vortan_test::dot;
using vortan_test::norm;
using vortan_test::reference_triangle;
using vortan_test::sub;
using vortan_test::to_d;

double reference_smoothing(double t) {
    return std::erf(t) - 2.0 / std::sqrt(kPi) * t * std::exp(-t * t);
}

Triangle const kUnitTriangle{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};

TEST(TriangleContribution, BehindIsPositiveInFrontNegative) {
    float const behind = kUnitTriangle.contributionToQuery({0.2f, 0.2f, -1.0f}, 250.0f);
    float const front = kUnitTriangle.contributionToQuery({0.2f, 0.2f, 1.0f}, 250.0f);
    EXPECT_GT(behind, 0.0f);
    EXPECT_NEAR(behind, reference_triangle(kUnitTriangle, {0.2f, 0.2f, -1.0f}), 1e-7);
    EXPECT_EQ(front, -behind);
}

TEST(TriangleContribution, MatchesDoubleReferenceAndIgnoresLambda) {
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> coord(-2.0f, 2.0f);
    float const nan = std::numeric_limits<float>::quiet_NaN();
    for (int i = 0; i < 2000; ++i) {
        Triangle const t{{coord(rng), coord(rng), coord(rng)},
                         {coord(rng), coord(rng), coord(rng)},
                         {coord(rng), coord(rng), coord(rng)}};
        Vec3 const q{coord(rng), coord(rng), coord(rng)};
        float const w = t.contributionToQuery(q, 250.0f);
        ASSERT_NEAR(w, reference_triangle(t, q), 2e-5);
        // Reversed order negates the contribution.
        ASSERT_NEAR(Triangle({t.v0, t.v2, t.v1}).contributionToQuery(q, 250.0f), -w, 1e-6);
        // lambda is not read.
        ASSERT_EQ(t.contributionToQuery(q, nan), w);
        ASSERT_EQ(t.contributionToQuery(q, 0.0f), w);
    }
}

// Where N and D vanish together the triangle subtends no solid angle; where only D
// vanishes it subtends a quarter of the sphere. Neither depends on the triangle's size.
TEST(TriangleContribution, VanishingDenominatorAtEveryScale) {
    for (float const s : {1e-6f, 1e-3f, 1.0f, 1e3f, 1e6f}) {
        Triangle const unit{kUnitTriangle.v0 * s, kUnitTriangle.v1 * s, kUnitTriangle.v2 * s};
        Triangle const reversed{unit.v0, unit.v2, unit.v1};
        Vec3 const p{0.5f * s, -0.25f * s, 2.0f * s};
        // N = 6 s^3 and D = 0 (exactly at s = 1) at the origin: atan2 = pi / 2.
        Triangle const quarter{Vec3{1, 0, 0} * s, Vec3{0, 1, 0} * s, Vec3{-6, -3, 6} * s};
        struct Case {
            const char* name;
            Triangle t;
            Vec3 q;
            double expected;
        };
        Case const cases[] = {
            {"on v0", unit, unit.v0, 0.0},
            {"on v1", unit, unit.v1, 0.0},
            {"on v2", unit, unit.v2, 0.0},
            {"reversed, on v0", reversed, unit.v0, 0.0},
            {"reversed, on v2", reversed, unit.v2, 0.0},
            {"zero area, at its point", {p, p, p}, p, 0.0},
            {"collinear, at its middle", {Vec3{-1, 0, 0} * s, Vec3{1, 0, 0} * s,
                                          Vec3{2, 0, 0} * s}, {0, 0, 0}, 0.0},
            {"D = 0, N > 0", quarter, {0, 0, 0}, 0.25},
            {"D = 0, N < 0", {quarter.v0, quarter.v2, quarter.v1}, {0, 0, 0}, -0.25},
            // In the plane, a ten-millionth of the size from the corner at v0.
            {"in plane, inside near v0", unit, Vec3{1e-7f, 1e-7f, 0} * s, 0.5},
            {"in plane, outside near v0", unit, Vec3{-1e-7f, -1e-7f, 0} * s, 0.0},
        };
        for (Case const& c : cases) {
            EXPECT_NEAR(c.t.contributionToQuery(c.q, 1.0f), c.expected, 1e-6)
                << c.name << " at scale " << s;
        }
    }
    // Exactly zero, not a rounding residue, where no solid angle is subtended.
    EXPECT_EQ(kUnitTriangle.contributionToQuery(kUnitTriangle.v1, 1.0f), 0.0f);
    EXPECT_EQ(Triangle({{1, 0, 0}, {0, 1, 0}, {-6, -3, 6}}).contributionToQuery({0, 0, 0}, 1.0f),
              0.25f);
}

TEST(TriangleContribution, InPlaneQueriesGiveSignedZeroOrHalf) {
    Triangle const reversed{kUnitTriangle.v0, kUnitTriangle.v2, kUnitTriangle.v1};
    // Outside the triangle: N = 0, D > 0.
    EXPECT_EQ(kUnitTriangle.contributionToQuery({2.0f, 2.0f, 0.0f}, 1.0f), 0.0f);
    EXPECT_EQ(reversed.contributionToQuery({-1.0f, 0.5f, 0.0f}, 1.0f), 0.0f);
    // Inside: N = 0, D < 0, the result's sign is that of the zero N (+0 for this order,
    // -0 for the reversed one, following the products of the cross and dot products).
    EXPECT_EQ(kUnitTriangle.contributionToQuery({0.2f, 0.2f, 0.0f}, 1.0f), 0.5f);
    EXPECT_EQ(reversed.contributionToQuery({0.2f, 0.2f, 0.0f}, 1.0f), -0.5f);
}

TEST(TriangleContribution, ClosedTetrahedronIsOneInsideZeroOutside) {
    Vec3 const o{0, 0, 0}, x{1, 0, 0}, y{0, 1, 0}, z{0, 0, 1};
    Triangle const faces[] = {{o, y, x}, {o, x, z}, {o, z, y}, {x, y, z}};
    auto winding = [&](Vec3 q) {
        double sum = 0.0;
        for (Triangle const& f : faces) {
            sum += f.contributionToQuery(q, 250.0f);
        }
        return sum;
    };
    EXPECT_NEAR(winding({0.1f, 0.1f, 0.1f}), 1.0, 1e-6);
    EXPECT_NEAR(winding({0.2f, 0.3f, 0.1f}), 1.0, 1e-6);
    EXPECT_NEAR(winding({2.0f, 2.0f, 2.0f}), 0.0, 1e-6);
    EXPECT_NEAR(winding({-0.5f, 0.2f, 0.1f}), 0.0, 1e-6);
}

TEST(PointContribution, EachBranchOfTheRadialFactor) {
    PointNormal const p{{0, 0, 0}, {0, 0, 1}};
    double const four_pi = 4.0 * kPi;
    struct Case {
        const char* name;
        float lambda;
        float distance;  // the query lies this far below the point, on the normal's axis
        double expected;
        double relative_tolerance;  // S(t) cancels near t = 0.1: float keeps fewer digits
    };
    auto plain = [&](double r) { return 1.0 / (four_pi * r * r); };
    auto smoothed = [&](double lambda, double r) {
        return reference_smoothing(lambda * r) / (four_pi * r * r);
    };
    auto constant = [&](double lambda, double r) {
        return lambda * lambda * lambda * 4.0 / (3.0 * std::sqrt(kPi)) * r / four_pi;
    };
    float const eps = 1.0f / 250.0f;
    Case const cases[] = {
        {"far", 250.0f, 1.0f, plain(1.0), 1e-6},
        {"t = 1.25", 250.0f, 1.25f * eps, smoothed(250.0, 1.25f * eps), 2e-6},
        {"t = 0.05", 250.0f, eps / 20.0f, constant(250.0, eps / 20.0f), 1e-6},
        {"just below t = 2", 256.0f, 0.0078124f, smoothed(256.0, 0.0078124f), 2e-6},
        {"t = 2 exactly", 256.0f, 2.0f / 256.0f, plain(2.0 / 256.0), 1e-6},
        {"just above t = 0.1", 256.0f, 0.000391f, smoothed(256.0, 0.000391f), 1e-4},
        {"just below t = 0.1", 256.0f, 0.00039f, constant(256.0, 0.00039f), 1e-6},
        {"lambda = +inf", std::numeric_limits<float>::infinity(), 1e-6f, plain(1e-6), 1e-6},
        {"lambda = NaN", std::numeric_limits<float>::quiet_NaN(), 0.5f, plain(0.5), 1e-6},
    };
    for (Case const& c : cases) {
        float const w = p.contributionToQuery({0.0f, 0.0f, -c.distance}, c.lambda);
        EXPECT_NEAR(w, c.expected, c.relative_tolerance * std::fabs(c.expected)) << c.name;
        // The opposite side, or a negated normal, flips the sign.
        EXPECT_EQ(p.contributionToQuery({0.0f, 0.0f, c.distance}, c.lambda), -w) << c.name;
        EXPECT_EQ(PointNormal({{0, 0, 0}, {0, 0, -1}}).contributionToQuery({0.0f, 0.0f, -c.distance}, c.lambda), -w)
            << c.name;
    }
    // The step at t = 2: the unregularised value exceeds the smoothed one by about 4.6 %.
    float const below = p.contributionToQuery({0.0f, 0.0f, -0.0078124f}, 256.0f);
    float const at = p.contributionToQuery({0.0f, 0.0f, -2.0f / 256.0f}, 256.0f);
    EXPECT_NEAR(below / at, reference_smoothing(2.0), 1e-3);
}

TEST(PointContribution, CoincidentPointContributesZero) {
    PointNormal const p{{0.5f, -1.0f, 2.0f}, {1.0f, 2.0f, 3.0f}};
    EXPECT_EQ(p.contributionToQuery(p.position, 250.0f), 0.0f);
    EXPECT_EQ(p.contributionToQuery(p.position, std::numeric_limits<float>::infinity()), 0.0f);
    // r^2 = 1e-20 is below the threshold, r^2 = 4e-18 above it.
    PointNormal const o{{0.0f, 0.0f, 0.0f}, {1.0f, 2.0f, 3.0f}};
    EXPECT_EQ(o.contributionToQuery({0.0f, 0.0f, 1e-10f}, 250.0f), 0.0f);
    EXPECT_NE(o.contributionToQuery({0.0f, 0.0f, 2e-9f}, 250.0f), 0.0f);
}

TEST(PointContribution, OffAxisMatchesTheDipole) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> coord(-1.0f, 1.0f);
    for (int i = 0; i < 500; ++i) {
        PointNormal const p{{coord(rng), coord(rng), coord(rng)}, {coord(rng), coord(rng), coord(rng)}};
        Vec3 const q{coord(rng), coord(rng), coord(rng)};
        DVec const d = sub(to_d(p.position), to_d(q));
        double const r = norm(d);
        if (r * 250.0 < 2.0) {
            continue;
        }
        double const expected = dot(d, to_d(p.normal)) / (4.0 * kPi * r * r * r);
        ASSERT_NEAR(p.contributionToQuery(q, 250.0f), expected, 1e-5 * (1.0 + std::fabs(expected)));
    }
}

TEST(Smoothing, MatchesTheErrorFunctionForm) {
    for (double t : {0.0, 0.05, 0.1, 0.5, 1.0, 1.25, 1.999, 2.0, 3.0}) {
        EXPECT_NEAR(S_regularization(float(t)), reference_smoothing(t), 3e-7) << t;
    }
    EXPECT_EQ(S_regularization(0.0f), 0.0f);
}

}  // namespace
