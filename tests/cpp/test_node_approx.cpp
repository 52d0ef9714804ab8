// The far-field test and the evaluation of a stored expansion: acceptance edge cases,
// every half/bfloat16 rounding of the three order terms against an emulation in double,
// and the evaluated expansion of small groups against double-precision direct sums.
#include "geometry.h"
#include "ops/node_approx.h"
#include "tailor_coefficients.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using vortan_test::reference_round_to_bfloat16;
using vortan_test::reference_round_to_half;

constexpr double kPi = 3.14159265358979323846;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

AABB sphere(Vec3 centre, float radius) {
    AABB box{};
    box.com = centre;
    box.radius = __float2half_rn(radius);
    return box;
}

TEST(FarFieldTest, AcceptanceEdgeCases) {
    struct Case {
        const char* what;
        Vec3 q;
        float radius;
        float beta2;
        bool expected;
    };
    const Case cases[] = {
        {"on the sphere of radius beta R: strict", {2, 0, 0}, 1.0f, 4.0f, false},
        {"just outside it", {2.001f, 0, 0}, 1.0f, 4.0f, true},
        {"inside it", {1.5f, 0, 0}, 1.0f, 4.0f, false},
        {"beta 0 accepts anything off the centre", {1e-3f, 0, 0}, 1.0f, 0.0f, true},
        {"the centre itself, beta 0", {0, 0, 0}, 1.0f, 0.0f, false},
        {"infinite beta, zero radius: inf * 0 is NaN", {1e6f, 0, 0}, 0.0f, kInf, false},
        {"infinite beta", {1e6f, 0, 0}, 1.0f, kInf, false},
        {"NaN query", {kNaN, 0, 0}, 1.0f, 4.0f, false},
        {"infinite radius (beyond half range)", {1e30f, 0, 0}, 1e6f, 4.0f, false},
        // A radius that rounded to 0 or into the half subnormals is widened by 2^-24:
        // queries right next to a collapsed group stay exact.
        {"zero radius, query 1e-8 away", {1e-8f, 0, 0}, 0.0f, 4.0f, false},
        {"zero radius, query 1e-6 away", {1e-6f, 0, 0}, 0.0f, 4.0f, true},
        {"subnormal radius", {2.0e-6f, 0, 0}, 1.0e-6f, 4.0f, false},
        {"subnormal radius, far enough", {2.3e-6f, 0, 0}, 1.0e-6f, 4.0f, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(should_node_be_approximated(c.q, sphere({0, 0, 0}, c.radius), c.beta2),
                  c.expected)
            << c.what;
    }
}

TEST(FarFieldTest, PointGroupsStayExactWhereTheRegularisationActs) {
    const AABB box = sphere({1, 2, 3}, 0.5f);
    struct Case {
        float distance;
        float clearance;
        bool expected;
    };
    const Case cases[] = {
        {0.505f, 0.008f, false},  // a point of the group may be within 2 eps of the query
        {0.5075f, 0.008f, false},
        {0.509f, 0.008f, true},
        {0.4f, -1.0f, true},  // rule off (triangles, or no regularisation)
        {0.505f, 0.0f, true},
        {100.0f, kInf, false},  // an infinite eps damps everything: never expanded
    };
    for (const Case& c : cases) {
        const Vec3 q{1.0f, 2.0f, 3.0f + c.distance};
        EXPECT_EQ(is_clear_of_regularisation(q, box, c.clearance), c.expected)
            << "distance " << c.distance << ", clearance " << c.clearance;
    }
}

// ---------------------------------------------------------------------------------------
// Roundings of the three order terms, emulated in double: products and fused sums of
// half or bfloat16 operands are exact in double, so rounding each result once with the
// reference rounding gives the value every listed operation must produce.

double h(double x) { return reference_round_to_half(x); }
double bf(double x) { return reference_round_to_bfloat16(x); }
double hv(__half x) { return static_cast<double>(__half2float(x)); }
double bv(__nv_bfloat16 x) { return static_cast<double>(__bfloat162float(x)); }

double emulate_zero_order(Vec3_f16 const& a, Vec3_f16 const& u) {
    double t0 = h(hv(a.x) * hv(u.x));
    double const t1 = h(hv(a.y) * hv(u.y));
    t0 = h(hv(a.z) * hv(u.z) + t0);
    return h(t0 + t1);
}

double emulate_first_order(Mat3x3_f16 const& m, Vec3_f16 const& u) {
    auto b = [&](int i, int j) { return hv(m.m[i][j]); };
    double const tr = h(h(b(0, 0) + b(1, 1)) + b(2, 2));
    double const s01 = h(b(0, 1) + b(1, 0));
    double const s02 = h(b(0, 2) + b(2, 0));
    double const s12 = h(b(1, 2) + b(2, 1));
    double const x = hv(u.x), y = hv(u.y), z = hv(u.z);
    double const xx = h(x * x), yy = h(y * y), zz = h(z * z);
    double const xy = h(x * y), xz = h(x * z), yz = h(y * z);
    double const g = h(s02 * xz + h(b(2, 2) * zz + h(b(0, 0) * xx)));
    double const hh = h(s12 * yz + h(s01 * xy + h(b(1, 1) * yy)));
    double const quad = h(g + hh);
    return h(tr - h(quad * 3.0));
}

double emulate_second_order(Tensor3_bf16_compressed const& s, Vec3_f16 const& u) {
    auto d = [&](int k) { return bv(s.data[k]); };
    double const b[3] = {bf(hv(u.x)), bf(hv(u.y)), bf(hv(u.z))};
    double const vx = bf(bf(d(0) + d(4)) + d(8));
    double const vy = bf(bf(d(3) + d(10)) + d(14));
    double const vz = bf(bf(d(6) + d(13)) + d(17));
    double const wx = bf(bf(d(0) + d(9)) + d(15));
    double const wy = bf(bf(d(1) + d(10)) + d(16));
    double const wz = bf(bf(d(2) + d(11)) + d(17));
    double const v = bf(bf(bf(vx * b[0]) + bf(vy * b[1])) + bf(vz * b[2]));
    double const w = bf(bf(bf(wx * b[0]) + bf(wy * b[1])) + bf(wz * b[2]));
    // Pair products by pair index (xx xy xz yy yz zz) and the pair's two coordinates.
    const int first[6] = {0, 0, 0, 1, 1, 2};
    const int second[6] = {0, 1, 2, 1, 2, 2};
    double pair[6];
    for (int p = 0; p < 6; ++p) {
        pair[p] = bf(b[first[p]] * b[second[p]]);
    }
    auto monomial = [&](int p, int j) {
        // x y z: S(xy, z) from the xz pair, S(xz, y) and S(yz, x) from the yz pair.
        int pp = p;
        int jj = j;
        if (p == 1 && j == 2) {
            pp = 2, jj = 1;
        } else if ((p == 2 && j == 1) || (p == 4 && j == 0)) {
            pp = 4, jj = 0;
        }
        double const m = bf(pair[pp] * b[jj]);
        return first[p] == second[p] ? m : bf(m * 2.0);
    };
    double c1 = 0.0;
    double c2 = 0.0;
    for (int k = 0; k < 18; k += 2) {
        c1 = k == 0 ? bf(d(k) * monomial(k / 3, k % 3)) : bf(d(k) * monomial(k / 3, k % 3) + c1);
        int const o = k + 1;
        c2 = o == 1 ? bf(d(o) * monomial(o / 3, o % 3)) : bf(d(o) * monomial(o / 3, o % 3) + c2);
    }
    double const c = bf(c1 + c2);
    return bf(bf(c * 15.0) - bf(v * 6.0 + bf(w * 3.0)));
}

TEST(ExpansionOrders, EveryRoundingAsListed) {
    std::mt19937 rng(12);
    std::uniform_real_distribution<float> value(-6.0f, 6.0f);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    for (int trial = 0; trial < 3000; ++trial) {
        Vec3 dir{gauss(rng), gauss(rng), gauss(rng)};
        dir = dir * (1.0f / dir.length());
        Vec3_f16 const u = Vec3_f16::from_float(dir);
        Vec3_f16 const a = Vec3_f16::from_float({value(rng), value(rng), value(rng)});
        Mat3x3_f16 b;
        Tensor3_bf16_compressed s;
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                b.m[i][j] = __float2half_rn(value(rng));
            }
        }
        for (auto& entry : s.data) {
            entry = __float2bfloat16_rn(value(rng));
        }
        ASSERT_EQ(computeZeroOrderContribution(a, u), emulate_zero_order(a, u)) << trial;
        ASSERT_EQ(computeFirstOrderContribution(b, u), emulate_first_order(b, u)) << trial;
        ASSERT_EQ(computeSecondOrderContribution(s, u), emulate_second_order(s, u)) << trial;
    }
}

// ---------------------------------------------------------------------------------------
// Expansions of small groups, summed directly in double, evaluated by the device code.

using DVec = std::array<double, 3>;

DVec dvec(Vec3 v) { return {v.x, v.y, v.z}; }
DVec minus(DVec a, DVec b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(DVec a, DVec b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
DVec cross(DVec a, DVec b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// A (3), B (3 x 3) and S (pair p, component j) of a group about a centre.
struct DoubleExpansion {
    double a[3] = {};
    double b[3][3] = {};
    double s[6][3] = {};

    // One element: scaled normal n, mean offset d, mean second moment m (pair order).
    void add(DVec n, DVec d, const double (&m)[6]) {
        for (int j = 0; j < 3; ++j) {
            a[j] += n[j];
            for (int i = 0; i < 3; ++i) {
                b[i][j] += d[i] * n[j];
            }
            for (int p = 0; p < 6; ++p) {
                s[p][j] += 0.5 * m[p] * n[j];
            }
        }
    }

    // The stored form: rounded once per entry to half (zero, first) or bfloat16 (second).
    TailorCoefficientsF16 stored() const {
        TailorCoefficientsF16 r;
        r.zero_order = Vec3{float(a[0]), float(a[1]), float(a[2])};
        Mat3x3 m;
        Tensor3_compressed t;
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                m.m[i][j] = float(b[i][j]);
            }
        }
        for (int k = 0; k < 18; ++k) {
            t.data[k] = float(s[k / 3][k % 3]);
        }
        r.first_order = m;
        r.second_order = t;
        return r;
    }

    // The truncated series at q about c, in double.
    double evaluate(DVec q, DVec c) const {
        DVec const dd = minus(c, q);
        double const r = std::sqrt(dot(dd, dd));
        DVec const u = {dd[0] / r, dd[1] / r, dd[2] / r};
        const int pa[6] = {0, 0, 0, 1, 1, 2};
        const int pb[6] = {0, 1, 2, 1, 2, 2};
        double zero = 0.0, tr = 0.0, quad = 0.0, cc = 0.0, v = 0.0, w = 0.0;
        for (int i = 0; i < 3; ++i) {
            zero += a[i] * u[i];
            tr += b[i][i];
            for (int j = 0; j < 3; ++j) {
                quad += u[i] * b[i][j] * u[j];
            }
        }
        for (int p = 0; p < 6; ++p) {
            double const twice = pa[p] == pb[p] ? 1.0 : 2.0;
            for (int j = 0; j < 3; ++j) {
                cc += twice * s[p][j] * u[pa[p]] * u[pb[p]] * u[j];
                // V_j' = sum_a S(j', a, a): entry (pair {j', a}, component a).
                if (j == pa[p]) v += s[p][j] * u[pb[p]];
                if (j == pb[p] && pa[p] != pb[p]) v += s[p][j] * u[pa[p]];
                // W = sum_a S(a, a, j) u_j.
                if (pa[p] == pb[p]) w += s[p][j] * u[j];
            }
        }
        return (zero / (r * r) + (tr - 3.0 * quad) / (r * r * r) +
                (15.0 * cc - 6.0 * v - 3.0 * w) / (r * r * r * r)) /
               (4.0 * kPi);
    }

    double magnitude_bound(double r) const {
        double sa = 0.0, sb = 0.0, ss = 0.0;
        for (int i = 0; i < 3; ++i) {
            sa += std::fabs(a[i]);
            for (int j = 0; j < 3; ++j) {
                sb += std::fabs(b[i][j]);
            }
        }
        for (auto const& row : s) {
            for (double x : row) {
                ss += std::fabs(x);
            }
        }
        // Half keeps 11 significant bits and bfloat16 8, with a few operations each.
        return (4e-3 * sa / (r * r) + 1e-2 * sb / (r * r * r) + 0.15 * ss / (r * r * r * r)) /
               (4.0 * kPi);
    }
};

void add_point(DoubleExpansion& e, PointNormal const& p, DVec c) {
    DVec const d = minus(dvec(p.position), c);
    const double m[6] = {d[0] * d[0], d[0] * d[1], d[0] * d[2], d[1] * d[1], d[1] * d[2], d[2] * d[2]};
    e.add(dvec(p.normal), d, m);
}

// Triangles: centroid offset, and the edge-midpoint rule for the area-mean second moment
// (exact for a quadratic integrand).
void add_triangle(DoubleExpansion& e, Triangle const& t, DVec c) {
    DVec const v0 = dvec(t.v0), v1 = dvec(t.v1), v2 = dvec(t.v2);
    DVec const n0 = cross(minus(v1, v0), minus(v2, v0));
    DVec const n = {0.5 * n0[0], 0.5 * n0[1], 0.5 * n0[2]};
    DVec const d = {(v0[0] + v1[0] + v2[0]) / 3 - c[0], (v0[1] + v1[1] + v2[1]) / 3 - c[1],
                    (v0[2] + v1[2] + v2[2]) / 3 - c[2]};
    DVec mids[3];
    for (int k = 0; k < 3; ++k) {
        mids[0][k] = (v0[k] + v1[k]) / 2 - c[k];
        mids[1][k] = (v1[k] + v2[k]) / 2 - c[k];
        mids[2][k] = (v0[k] + v2[k]) / 2 - c[k];
    }
    const int pa[6] = {0, 0, 0, 1, 1, 2};
    const int pb[6] = {0, 1, 2, 1, 2, 2};
    double m[6];
    for (int p = 0; p < 6; ++p) {
        m[p] = 0.0;
        for (auto const& mid : mids) {
            m[p] += mid[pa[p]] * mid[pb[p]] / 3.0;
        }
    }
    e.add(n, d, m);
}

double exact_point(PointNormal const& p, DVec q) {
    DVec const d = minus(dvec(p.position), q);
    double const r = std::sqrt(dot(d, d));
    return dot(d, dvec(p.normal)) / (4.0 * kPi * r * r * r);
}

double exact_triangle(Triangle const& t, DVec q) {
    DVec const a = minus(dvec(t.v0), q), b = minus(dvec(t.v1), q), c = minus(dvec(t.v2), q);
    double const la = std::sqrt(dot(a, a)), lb = std::sqrt(dot(b, b)), lc = std::sqrt(dot(c, c));
    double const num = dot(a, cross(b, c));
    double const den = la * lb * lc + dot(a, b) * lc + dot(a, c) * lb + dot(b, c) * la;
    return std::atan2(num, den) / (2.0 * kPi);
}

float evaluate_stored(TailorCoefficientsF16 const& e, Vec3 q, Vec3 c) {
    return compute_node_approximation(q, c, PackedExpansion::from(e));
}

TEST(ExpansionEvaluation, IsolatedPointAtTheCentreIsTheExactDipole) {
    DoubleExpansion e;
    add_point(e, {{0, 0, 0}, {0, 0, 1}}, {0, 0, 0});
    const float value = evaluate_stored(e.stored(), {0, 0, -10}, {0, 0, 0});
    EXPECT_NEAR(value, 1.0 / (4.0 * kPi * 100.0), 1e-9);
}

// Random groups of radius about 1 seen from 3 to 20 radii: the device result agrees with
// the double-precision series to the storage precision, and the series with the exact
// sum to its truncation error, which falls as (R / d)^3.
TEST(ExpansionEvaluation, SmallGroupsAgreeWithDoublePrecisionSums) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> coord(-0.6f, 0.6f);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    const Vec3 centre{0.3f, -0.2f, 0.1f};
    const DVec c = dvec(centre);
    for (int group = 0; group < 40; ++group) {
        const bool triangles = group % 2 == 0;
        DoubleExpansion e;
        std::vector<PointNormal> points;
        std::vector<Triangle> tris;
        double radius = 0.0;
        double area = 0.0;
        for (int k = 0; k < 8; ++k) {
            auto around = [&] { return centre + Vec3{coord(rng), coord(rng), coord(rng)}; };
            if (triangles) {
                const Triangle t{around(), around(), around()};
                tris.push_back(t);
                add_triangle(e, t, c);
                for (Vec3 v : {t.v0, t.v1, t.v2}) {
                    DVec const d = minus(dvec(v), c);
                    radius = std::max(radius, std::sqrt(dot(d, d)));
                }
                DVec const n = cross(minus(dvec(t.v1), dvec(t.v0)), minus(dvec(t.v2), dvec(t.v0)));
                area += 0.5 * std::sqrt(dot(n, n));
            } else {
                const PointNormal p{around(), {0.1f * gauss(rng), 0.1f * gauss(rng), 0.1f * gauss(rng)}};
                points.push_back(p);
                add_point(e, p, c);
                DVec const d = minus(dvec(p.position), c);
                radius = std::max(radius, std::sqrt(dot(d, d)));
                area += std::sqrt(dot(dvec(p.normal), dvec(p.normal)));
            }
        }
        const TailorCoefficientsF16 stored = e.stored();
        for (double distance : {3.0, 6.0, 20.0}) {
            for (int k = 0; k < 6; ++k) {
                Vec3 dir{gauss(rng), gauss(rng), gauss(rng)};
                dir = dir * (1.0f / dir.length());
                const Vec3 q = centre + dir * float(distance * radius);
                const DVec dq = dvec(q);
                double exact = 0.0;
                for (auto const& p : points) exact += exact_point(p, dq);
                for (auto const& t : tris) exact += exact_triangle(t, dq);
                const double series = e.evaluate(dq, c);
                const double r = distance * radius;
                EXPECT_NEAR(evaluate_stored(stored, q, centre), series, e.magnitude_bound(r))
                    << "group " << group << " distance " << distance;
                // Third-order remainder: a few times area R^3 / (4 pi d^5).
                const double truncation = 2.0 * area * std::pow(radius, 3) / (4.0 * kPi * std::pow(r, 5));
                EXPECT_NEAR(series, exact, truncation) << "group " << group << " distance " << distance;
            }
        }
    }
}

}  // namespace
