// Morton ordering: the code helpers, the scene parameters, and the staging of a backend
// (codes of its primitives, the stable sort, the gather into Morton order and the sorted
// codes handed to the hierarchy), each checked against a plain scalar reference.
#include "backend_test_access.h"
#include "ops/common.h"
#include "scene_bounds.h"
#include "test_support.h"
#include "vortan_cuda.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <ostream>
#include <random>
#include <vector>

namespace {

using vortan_test::reference_round_to_half;
using vortan_test::to_device;
using vortan_test::to_host;
using PointAccess = VortanBackendTestAccess<PointNormal>;
using TriangleAccess = VortanBackendTestAccess<Triangle>;

constexpr uint32_t kMaxCell = 2097151;  // 2^21 - 1

// Bit i of v at bit 3i, one bit at a time.
uint64_t reference_spread(uint32_t v) {
    uint64_t out = 0;
    for (int i = 0; i < 21; ++i) {
        out |= static_cast<uint64_t>((v >> i) & 1u) << (3 * i);
    }
    return out;
}

uint64_t reference_interleave(uint32_t x, uint32_t y, uint32_t z) {
    return reference_spread(x) | reference_spread(y) << 1 | reference_spread(z) << 2;
}

// The three cells of a code, read back bit by bit.
struct Cells {
    uint32_t x, y, z;
    bool operator==(const Cells&) const = default;
};
Cells cells_of(uint64_t code) {
    Cells c{0, 0, 0};
    for (int i = 0; i < 21; ++i) {
        c.x |= static_cast<uint32_t>((code >> (3 * i)) & 1u) << i;
        c.y |= static_cast<uint32_t>((code >> (3 * i + 1)) & 1u) << i;
        c.z |= static_cast<uint32_t>((code >> (3 * i + 2)) & 1u) << i;
    }
    return c;
}

std::ostream& operator<<(std::ostream& os, const Cells& c) {
    return os << "(" << c.x << ", " << c.y << ", " << c.z << ")";
}

// Scalar reference of the scene box and the codes: the box corners are the nearest half
// values of the extreme coordinates of `box_points`, extents the half-rounded corner
// differences, and each coordinate of a centroid is scaled, clamped and truncated in
// float.
std::vector<uint64_t> reference_codes(const std::vector<std::array<float, 3>>& box_points,
                                      const std::vector<std::array<float, 3>>& centroids) {
    std::array<float, 3> lo{}, hi{};
    for (int a = 0; a < 3; ++a) {
        float mn = std::numeric_limits<float>::infinity();
        float mx = -mn;
        for (const auto& c : box_points) {
            mn = std::min(mn, c[a]);
            mx = std::max(mx, c[a]);
        }
        lo[a] = static_cast<float>(reference_round_to_half(mn));
        hi[a] = static_cast<float>(reference_round_to_half(mx));
    }
    float largest = 0.0f;
    for (int a = 0; a < 3; ++a) {
        const float extent = static_cast<float>(reference_round_to_half(hi[a] - lo[a]));
        if (!std::isnan(extent)) largest = std::max(largest, extent);
    }
    const float inv = largest > 1e-9f ? 1.0f / largest : 0.0f;
    std::vector<uint64_t> codes;
    for (const auto& c : centroids) {
        uint32_t q[3];
        for (int a = 0; a < 3; ++a) {
            const float scaled = (c[a] - lo[a]) * inv * 2097151.0f;
            q[a] = std::isnan(scaled) ? 0u
                                      : static_cast<uint32_t>(std::clamp(scaled, 0.0f, 2097151.0f));
        }
        codes.push_back(reference_interleave(q[0], q[1], q[2]));
    }
    return codes;
}

// A point is its own box and its own centroid.
std::vector<uint64_t> reference_codes(const std::vector<std::array<float, 3>>& points) {
    return reference_codes(points, points);
}

std::vector<std::array<float, 3>> triples(const std::vector<float>& flat) {
    std::vector<std::array<float, 3>> out(flat.size() / 3);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = {flat[3 * i], flat[3 * i + 1], flat[3 * i + 2]};
    }
    return out;
}

// Codes the backend's Morton step gives to the points, in input order.
std::vector<uint64_t> backend_codes(const std::vector<float>& points) {
    const std::size_t n = points.size() / 3;
    auto backend = PointAccess::allocate(n);
    auto d_points = to_device(points);
    auto d_codes = vortan_test::device_alloc<uint64_t>(n);
    PointAccess::morton_codes(*backend, reinterpret_cast<const Vec3*>(d_points.get()),
                              d_codes.get());
    return to_host(d_codes.get(), n);
}

std::vector<uint32_t> stable_order(const std::vector<uint64_t>& codes) {
    std::vector<uint32_t> order(codes.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return codes[a] < codes[b]; });
    return order;
}

// Component k of sorted primitive i comes from component k of the caller's primitive
// order[i], component-major with stride n.
template <typename Source>
void expect_gathered(const std::vector<float>& soa, const std::vector<uint32_t>& order,
                     std::size_t components, Source source) {
    const std::size_t n = order.size();
    ASSERT_EQ(soa.size(), components * n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < components; ++k) {
            ASSERT_EQ(soa[i + k * n], source(order[i], k))
                << "primitive " << i << ", component " << k;
        }
    }
}

TEST(MortonCode, SplitBy3SpreadsTheLow21Bits) {
    std::vector<uint32_t> values = {0u,       1u,        2u,          0x155555u,  0xAAAAAu,
                                    kMaxCell, 0x200000u, 0xFFFFFFFFu, 0xFFE00001u};
    std::mt19937 rng(1);
    for (int i = 0; i < 1000; ++i) values.push_back(static_cast<uint32_t>(rng()));
    for (uint32_t v : values) {
        EXPECT_EQ(splitBy3(v), reference_spread(v)) << "v = " << v;
    }
}

TEST(MortonCode, InterleavesXFastest) {
    EXPECT_EQ(morton3D_63bit(0, 0, 0), 0u);
    EXPECT_EQ(morton3D_63bit(1, 0, 0), 1u);
    EXPECT_EQ(morton3D_63bit(0, 1, 0), 2u);
    EXPECT_EQ(morton3D_63bit(0, 0, 1), 4u);
    EXPECT_EQ(morton3D_63bit(kMaxCell, kMaxCell, kMaxCell), (uint64_t{1} << 63) - 1);
    std::mt19937 rng(2);
    for (int i = 0; i < 1000; ++i) {
        const uint32_t x = rng() & kMaxCell, y = rng() & kMaxCell, z = rng() & kMaxCell;
        EXPECT_EQ(morton3D_63bit(x, y, z), reference_interleave(x, y, z));
    }
}

AABB box(Vec3 lo, Vec3 hi) {
    AABB b = AABB::empty();
    b.min = Vec3_f16::from_float(lo);
    b.max = Vec3_f16::from_float(hi);
    return b;
}

TEST(SceneParams, InverseOfTheLargestHalfPrecisionExtent) {
    struct Case {
        const char* name;
        AABB bounds;
        float inv_extent;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // 1000.1 rounds to the half 1000 and -0.1 to -0.0999755859375; their difference
    // rounds back to 1000 in half precision.
    const float rounded_extent =
        static_cast<float>(reference_round_to_half(1000.0 - reference_round_to_half(-0.1)));
    const Case cases[] = {
        {"largest axis decides", box({0, 0, 0}, {2, 1, 0.5f}), 0.5f},
        {"negative corner", box({-3, -1, -1}, {1, 1, 1}), 0.25f},
        {"extent rounded to half", box({-0.1f, 0, 0}, {1000.1f, 1, 1}), 1.0f / rounded_extent},
        {"all at one point", box({1, 2, 3}, {1, 2, 3}), 0.0f},
        {"upper corner beyond the half range", box({0, 0, 0}, {70000, 1, 1}), 0.0f},
        {"lower corner beyond the half range", box({-1e5f, 0, 0}, {1, 1, 1}), 0.0f},
        // Both x corners at +inf: the NaN extent is ignored, y decides.
        {"NaN extent ignored", box({70000, 0, 0}, {80000, 4, 1}), 0.25f},
        {"NaN on every axis", box({inf, inf, inf}, {inf, inf, inf}), 0.0f},
    };
    for (const Case& c : cases) {
        const SceneParams params = make_scene_params(c.bounds);
        EXPECT_EQ(params.inv_extent, c.inv_extent) << c.name;
        EXPECT_EQ(__half2float(params.bounds.min.x), __half2float(c.bounds.min.x)) << c.name;
    }
}

TEST(MortonStaging, CodesOfPointsAtTheBoxCorners) {
    // Scene [0, 4] along x (a power of two: exact scaling), [0, 1] along y and z.
    const std::vector<float> points = {
        0, 0,    0,      // lower corner
        4, 1,    1,      // upper corner: the last cell on x, 1/4 of the way on y and z
        1, 0.5f, 0.25f,  // interior
    };
    const std::vector<uint64_t> codes = backend_codes(points);
    ASSERT_EQ(codes.size(), 3u);
    EXPECT_EQ(codes[0], 0u);
    EXPECT_EQ(cells_of(codes[1]), (Cells{kMaxCell, 524287, 524287}));
    EXPECT_EQ(cells_of(codes[2]), (Cells{524287, 262143, 131071}));
}

TEST(MortonStaging, CentroidBelowTheHalfRoundedLowerCornerTakesCellZero) {
    // 1.0006 rounds up to the half 1.0009765625, so this point lies below the corner.
    const std::vector<float> points = {1.0006f, 0, 0, 3, 1, 1};
    const std::vector<uint64_t> codes = backend_codes(points);
    EXPECT_EQ(cells_of(codes[0]).x, 0u);
    EXPECT_EQ(codes, reference_codes(triples(points)));
}

TEST(MortonStaging, EveryPointAtOnePlaceCodesEverythingAsZero) {
    for (uint64_t code : backend_codes({2, 3, 4, 2, 3, 4, 2, 3, 4})) {
        EXPECT_EQ(code, 0u);
    }
}

// Codes are taken in engine units: a scene beyond the half range (or far below it) is
// coded like the same scene brought into [8, 16), here by s = 2^-13 and 2^113.
TEST(MortonStaging, ScenesBeyondTheHalfRangeAreCodedInEngineUnits) {
    struct Case {
        std::vector<float> points;
        double s;
    };
    const Case cases[] = {
        {{70000, 0, 0, 0.5f, 0.25f, 0, 0, 0.1f, 0, 35000, 7, 3}, std::ldexp(1.0, -13)},
        {{1e-33f, 0, 0, 5e-34f, 2.5e-34f, 0, 0, 1e-34f, 7e-35f}, std::ldexp(1.0, 113)},
    };
    for (const Case& c : cases) {
        std::vector<float> engine_units;
        for (float x : c.points) engine_units.push_back(static_cast<float>(x * c.s));
        const std::vector<uint64_t> codes = backend_codes(c.points);
        EXPECT_EQ(codes, reference_codes(triples(engine_units)));
        EXPECT_NE(codes[0], codes[1]);
    }
}

TEST(MortonStaging, PointsAreSortedStablyAndGatheredIntoMortonOrder) {
    // Positions drawn from a coarse grid, so many share a code; normals are distinct.
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> cell(0, 3);
    const std::size_t n = 1000;
    std::vector<float> points(3 * n), normals(3 * n);
    for (std::size_t i = 0; i < 3 * n; ++i) {
        points[i] = 0.5f * static_cast<float>(cell(rng));
        normals[i] = static_cast<float>(i);
    }
    // Input 9 duplicates input 5: equal codes keep ascending input order.
    std::copy_n(points.begin() + 15, 3, points.begin() + 27);
    const std::vector<uint32_t> expected_order = stable_order(reference_codes(triples(points)));

    auto d_points = to_device(points);
    auto d_normals = to_device(normals);
    auto backend =
        VortanBackend<PointNormal>::CreateFromPoints(d_points.get(), d_normals.get(), n, 0);
    const auto order = to_host(PointAccess::sorted_indices(*backend), n);
    EXPECT_EQ(order, expected_order);
    const auto five = std::find(order.begin(), order.end(), 5u);
    const auto nine = std::find(order.begin(), order.end(), 9u);
    EXPECT_LT(five, nine);

    // In engine units: the extent 1.5 gives s = 8; normals (areas) carry s^2.
    expect_gathered(to_host(PointAccess::geometry(*backend), 6 * n), order, 6,
                    [&](uint32_t j, std::size_t k) {
                        return k < 3 ? points[3 * j + k] * 8.0f : normals[3 * j + k - 3] * 64.0f;
                    });
}

TEST(MortonStaging, TrianglesAreOrderedByCentroid) {
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> coordinate(-2.0f, 3.0f);
    const std::size_t n = 300;
    std::vector<float> soup(9 * n);
    for (float& v : soup) v = coordinate(rng);
    std::vector<std::array<float, 3>> centroids(n);
    for (std::size_t t = 0; t < n; ++t) {
        for (int a = 0; a < 3; ++a) {
            centroids[t][a] =
                ((soup[9 * t + a] + soup[9 * t + 3 + a]) + soup[9 * t + 6 + a]) * 0.33333334f;
        }
    }
    // The scene box is that of the triangles' vertices; the codes are the centroids'.
    const std::vector<uint32_t> expected_order =
        stable_order(reference_codes(triples(soup), centroids));

    auto d_soup = to_device(soup);
    auto backend = VortanBackend<Triangle>::CreateFromTriangles(d_soup.get(), n, 0);
    const auto order = to_host(TriangleAccess::sorted_indices(*backend), n);
    EXPECT_EQ(order, expected_order);
    // In engine units: the extent (just below 5) gives s = 2.
    expect_gathered(to_host(TriangleAccess::geometry(*backend), 9 * n), order, 9,
                    [&](uint32_t j, std::size_t k) { return soup[9 * j + k] * 2.0f; });
}

TEST(MortonStaging, ThirtyThreePointsHandTheHierarchyTwoLeafCodes) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
    const std::size_t n = 33;
    std::vector<float> points(3 * n), normals(3 * n, 1.0f);
    for (float& v : points) v = coordinate(rng);
    std::vector<uint64_t> expected = reference_codes(triples(points));
    std::stable_sort(expected.begin(), expected.end());

    auto d_points = to_device(points);
    auto d_normals = to_device(normals);
    auto backend = PointAccess::allocate(n);
    vortan_cuda::StreamBuffer<uint64_t> sorted =
        PointAccess::stage_points(*backend, d_points.get(), d_normals.get());
    const std::vector<uint64_t> codes = to_host(sorted.get(), n);
    // Ascending: the hierarchy reads its two leaf codes at sorted positions 0 and 32.
    EXPECT_EQ(codes, expected);
}

}  // namespace
