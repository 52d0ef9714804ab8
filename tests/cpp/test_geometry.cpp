/*
 * Checks the triangle and point-with-normal primitives on the host: weight, scaled normal,
 * centroid, farthest distance, bounding box and loading from component-major arrays. Results kept
 * in float are compared with double-precision formulas within a tolerance, while box corners and
 * radii, stored as half, must equal the reference rounding exactly. Random triangles come from
 * fixed seeds, and hand-picked inputs cover the degenerate, overflowing and out-of-range cases.
 */
#include "geometry.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

using vortan_test::reference_round_to_half;

float h2f(__half h) { return __half2float(h); }

// Each difference is taken in double, because the first operand is widened before the subtraction;
// the reference thus adds no float rounding of its own.
double distance(Vec3 a, Vec3 b) {
    double const dx = double(a.x) - b.x, dy = double(a.y) - b.y, dz = double(a.z) - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

Triangle random_triangle(std::mt19937& rng) {
    std::uniform_real_distribution<float> coord(-5.0f, 5.0f);
    // Braced initialisers are evaluated left to right, so the draws fill x, y, z and then v0, v1,
    // v2 in a fixed order.
    auto v = [&] { return Vec3{coord(rng), coord(rng), coord(rng)}; };
    return {v(), v(), v()};
}

TEST(TriangleGeometry, DegenerateTriangleIsAPointWithNoWeight) {
    Vec3 const p{1.0f, 2.0f, 3.0f};
    // All edges are exactly zero, so the weight and the normal can be compared without a
    // tolerance.
    Triangle const t{p, p, p};
    EXPECT_EQ(t.get_weight(), 0.0f);
    Vec3 const n = t.get_scaled_normal();
    EXPECT_EQ(n.x, 0.0f);
    EXPECT_EQ(n.y, 0.0f);
    EXPECT_EQ(n.z, 0.0f);
    Vec3 const c = t.centroid();
    EXPECT_EQ(c.x, 1.0f);
    EXPECT_EQ(c.y, 2.0f);
    EXPECT_EQ(c.z, 3.0f);
    AABB const b = t.get_aabb();
    EXPECT_EQ(h2f(b.radius), 0.0f);
    EXPECT_EQ(h2f(b.min.x), 1.0f);
    EXPECT_EQ(h2f(b.max.x), 1.0f);
    EXPECT_EQ(h2f(b.min.y), 2.0f);
    EXPECT_EQ(h2f(b.max.y), 2.0f);
    EXPECT_EQ(h2f(b.min.z), 3.0f);
    EXPECT_EQ(h2f(b.max.z), 3.0f);
}

TEST(TriangleGeometry, MatchesDoublePrecisionReferences) {
    std::mt19937 rng(1);
    for (int i = 0; i < 500; ++i) {
        Triangle const t = random_triangle(rng);
        double const e1[3] = {double(t.v1.x) - t.v0.x, double(t.v1.y) - t.v0.y,
                              double(t.v1.z) - t.v0.z};
        double const e2[3] = {double(t.v2.x) - t.v0.x, double(t.v2.y) - t.v0.y,
                              double(t.v2.z) - t.v0.z};
        // Cross product of the edges from v0. Its length is twice the area, hence the factor 0.5
        // for the area and for each component of the scaled normal.
        double const n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                             e1[0] * e2[1] - e1[1] * e2[0]};
        double const area = 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        // The tolerance is absolute for small triangles and relative for large ones: 2e-5 at area
        // 1, about 1e-3 at area 100.
        EXPECT_NEAR(t.get_weight(), area, 1e-5 * (1.0 + area));
        Vec3 const sn = t.get_scaled_normal();
        EXPECT_NEAR(sn.x, 0.5 * n[0], 1e-5 * (1.0 + area));
        EXPECT_NEAR(sn.y, 0.5 * n[1], 1e-5 * (1.0 + area));
        EXPECT_NEAR(sn.z, 0.5 * n[2], 1e-5 * (1.0 + area));

        Vec3 const c = t.centroid();
        EXPECT_NEAR(c.x, (double(t.v0.x) + t.v1.x + t.v2.x) / 3.0, 1e-5);
        EXPECT_NEAR(c.z, (double(t.v0.z) + t.v1.z + t.v2.z) / 3.0, 1e-5);

        // Measured from the float centroid c rather than from a double one, so that only the error
        // of max_distance_to itself is judged.
        double const far = std::max({distance(t.v0, c), distance(t.v1, c), distance(t.v2, c)});
        EXPECT_NEAR(t.max_distance_to(c), far, 1e-5 * far);

        AABB const b = t.get_aabb();
        // Corners go to the nearest half, not outwards, so a stored minimum can lie slightly above
        // the true coordinate and a maximum slightly below it.
        EXPECT_EQ(h2f(b.min.x), reference_round_to_half(std::min({t.v0.x, t.v1.x, t.v2.x})));
        EXPECT_EQ(h2f(b.max.y), reference_round_to_half(std::max({t.v0.y, t.v1.y, t.v2.y})));
        EXPECT_EQ(h2f(b.min.z), reference_round_to_half(std::min({t.v0.z, t.v1.z, t.v2.z})));
        // The centre is kept in float and must equal the centroid bit for bit in value, unlike the
        // corners and the radius.
        EXPECT_EQ(b.com.x, c.x);
        EXPECT_EQ(h2f(b.radius), reference_round_to_half(t.max_distance_to(c)));
    }
}

TEST(TriangleGeometry, SwappingTwoVerticesFlipsOnlyTheOrientation) {
    std::mt19937 rng(2);
    for (int i = 0; i < 200; ++i) {
        Triangle const t = random_triangle(rng);
        Triangle const s{t.v0, t.v2, t.v1};
        Vec3 const n = t.get_scaled_normal();
        Vec3 const m = s.get_scaled_normal();
        // Exact equality is possible because exchanging the edges negates the cross product
        // without changing how its terms round. A zero component passes too, since 0.0 equals
        // -0.0.
        EXPECT_EQ(m.x, -n.x);
        EXPECT_EQ(m.y, -n.y);
        EXPECT_EQ(m.z, -n.z);
        EXPECT_EQ(s.get_weight(), t.get_weight());
        AABB const a = t.get_aabb();
        AABB const b = s.get_aabb();
        EXPECT_EQ(h2f(a.min.x), h2f(b.min.x));
        EXPECT_EQ(h2f(a.max.y), h2f(b.max.y));
        EXPECT_EQ(h2f(a.max.z), h2f(b.max.z));
    }
}

TEST(PointNormalGeometry, BoxCentreWeightAndDistance) {
    // Chosen for the half conversion: 0.1 lies between steps of 2^-14 and rounds down to 1638 /
    // 16384 = 0.0999755859375, while 1e5 exceeds half's range and becomes infinity in the box,
    // though not in the float centre.
    PointNormal const p{{0.1f, -2.0f, 1e5f}, {0.0f, 3.0f, 4.0f}};
    AABB const b = p.get_aabb();
    EXPECT_EQ(h2f(b.min.x), 0.0999755859375f);
    EXPECT_EQ(h2f(b.max.x), 0.0999755859375f);
    EXPECT_EQ(h2f(b.min.y), -2.0f);
    EXPECT_EQ(h2f(b.max.z), INFINITY);
    EXPECT_EQ(b.com.z, 1e5f);
    EXPECT_EQ(h2f(b.radius), 0.0f);
    // The weight is 1 although the normal (0, 3, 4) has length 5, so it does not depend on the
    // normal's length here.
    EXPECT_EQ(p.get_weight(), 1.0f);
    EXPECT_EQ(p.centroid().y, -2.0f);
    PointNormal const q{{1.0f, 2.0f, 3.0f}, {}};
    // The offset is (3, 4, 0), of length 5; the normal plays no part.
    EXPECT_FLOAT_EQ(q.max_distance_to({4.0f, 6.0f, 3.0f}), 5.0f);
}

TEST(Load, ReadsStructureOfArraysAndReturnsSentinelsPastTheEnd) {
    // Three triangles, component-major: value = 10 * component + primitive.
    std::vector<float> tri(27);
    for (int k = 0; k < 9; ++k) {
        for (int i = 0; i < 3; ++i) {
            // Component 4 (v1.y) of primitive 1 sits at 4 * 3 + 1 = 13 and holds 41, so each value
            // names its own place.
            tri[k * 3 + i] = float(10 * k + i);
        }
    }
    SoAView<Triangle> const tv{tri.data(), 3};
    Triangle const t1 = Triangle::load(tv, 1, 3);
    EXPECT_EQ(t1.v0.x, 1.0f);
    EXPECT_EQ(t1.v0.z, 21.0f);
    EXPECT_EQ(t1.v1.y, 41.0f);
    EXPECT_EQ(t1.v2.z, 81.0f);
    // The first index past the end, the one after it and the largest uint32_t, which would expose
    // a bounds check that wraps around.
    for (uint32_t i : {3u, 4u, 0xFFFFFFFFu}) {
        Triangle const s = Triangle::load(tv, i, 3);
        for (float v : {s.v0.x, s.v0.y, s.v0.z, s.v1.x, s.v1.y, s.v1.z, s.v2.x, s.v2.y, s.v2.z}) {
            // The same float as 1e38f. All three vertices coincide, so the sentinel triangle has
            // zero area.
            EXPECT_EQ(v, 9.9999997e37f);
        }
    }

    // One point: the stride is 1, so the six components are consecutive.
    std::vector<float> pts = {1, 2, 3, 4, 5, 6};
    SoAView<PointNormal> const pv{pts.data(), 1};
    PointNormal const p = PointNormal::load(pv, 0, 1);
    EXPECT_EQ(p.position.x, 1.0f);
    EXPECT_EQ(p.position.z, 3.0f);
    EXPECT_EQ(p.normal.x, 4.0f);
    EXPECT_EQ(p.normal.z, 6.0f);
    // Index 1 with a count of 1 is already past the end. The sentinel point is far away with a
    // zero normal, so any product with its normal vanishes.
    PointNormal const s = PointNormal::load(pv, 1, 1);
    EXPECT_EQ(s.position.x, 1e38f);
    EXPECT_EQ(s.position.y, 1e38f);
    EXPECT_EQ(s.position.z, 1e38f);
    EXPECT_EQ(s.normal.x, 0.0f);
    EXPECT_EQ(s.normal.y, 0.0f);
    EXPECT_EQ(s.normal.z, 0.0f);
}

}  // namespace
