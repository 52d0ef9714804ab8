// Closest points: the per-triangle function against hand-worked cases, and the tree search
// (native and the emulated kernel) against a double-precision brute force over closed, open
// and flipped meshes and a point cloud, at scales 1e-20 to 1e20, with ties, an empty engine
// and non-finite queries.
#include "backend_test_access.h"
#include "cpu/closest_point.h"
#include "kernels/closest_point.h"
#include "query_fixtures.h"
#include "scoped_environment.h"
#include "test_support.h"
#include "vortan_cuda.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

using vortan::ClosestPointParams;
using vortan::closest_point_on_segment;
using vortan::closest_point_on_triangle;

namespace {

using namespace vortan_test::queries;
using namespace vortan;
using vortan::kernels::closest_points;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One row of the table: the triangle, the query and the point expected on the triangle.
struct TriangleCase {
    const char* name;
    Vec3 v0, v1, v2, q, expected;
};

TEST(ClosestPointOnTriangle, TableOfRegions) {
    // A right triangle in the plane z = 0 with legs of length 4, so the expected points can be
    // worked out by hand.
    const Vec3 a{0, 0, 0}, b{4, 0, 0}, c{0, 4, 0};
    // For example (3, 3, 0) lies beyond the slanted edge x + y = 4, and going straight back along
    // (1, 1) reaches (2, 2, 0). The collinear and one-point rows have no area and so no usable
    // normal. In the tiny row the squared edge lengths, about 1e-60, underflow to zero in float.
    const TriangleCase cases[] = {
        {"face interior above", a, b, c, {1, 1, 3}, {1, 1, 0}},
        {"face interior below", a, b, c, {1, 2, -5}, {1, 2, 0}},
        {"on the face", a, b, c, {1, 1, 0}, {1, 1, 0}},
        {"edge ab", a, b, c, {2, -3, 1}, {2, 0, 0}},
        {"edge bc", a, b, c, {3, 3, 0}, {2, 2, 0}},
        {"edge ca", a, b, c, {-2, 1, -1}, {0, 1, 0}},
        {"vertex a", a, b, c, {-1, -1, 2}, {0, 0, 0}},
        {"vertex b", a, b, c, {6, -1, 0}, {4, 0, 0}},
        {"vertex c", a, b, c, {-1, 7, 1}, {0, 4, 0}},
        {"on edge bc", a, b, c, {2, 2, 0}, {2, 2, 0}},
        {"on vertex b", a, b, c, {4, 0, 0}, {4, 0, 0}},
        {"far away", a, b, c, {-1e6f, -1e6f, 3}, {0, 0, 0}},
        {"clockwise order", a, c, b, {1, 1, -3}, {1, 1, 0}},
        {"collinear triangle", {0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {1.5f, 1, 0}, {1.5f, 0, 0}},
        {"collinear beyond its end", {0, 0, 0}, {2, 0, 0}, {1, 0, 0}, {3, 1, 0}, {2, 0, 0}},
        {"one point", {1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {0, 0, 0}, {1, 2, 3}},
        {"tiny triangle", {0, 0, 0}, {1e-30f, 0, 0}, {0, 1e-30f, 0}, {0, 0, 1}, {0, 0, 0}},
    };
    for (const TriangleCase& t : cases) {
        const Vec3 p = closest_point_on_triangle(t.q, t.v0, t.v1, t.v2);
        // The tolerance is absolute. In the tiny row it is far larger than the triangle, so that
        // row mainly shows that the result is finite, since a NaN fails the comparison.
        EXPECT_NEAR(p.x, t.expected.x, 1e-6f) << t.name;
        EXPECT_NEAR(p.y, t.expected.y, 1e-6f) << t.name;
        EXPECT_NEAR(p.z, t.expected.z, 1e-6f) << t.name;
    }
}

TEST(ClosestPointOnTriangle, SharedEdgeAndVertexGiveTheSameBits) {
    // Two triangles sharing edge (p, r) in opposite directions; the query is nearest it.
    const Vec3 p{0.1f, 0.3f, 0.7f}, r{2.3f, 1.7f, -0.4f};
    const Vec3 s{0.5f, -2.0f, 0.2f}, u{1.9f, 3.1f, 0.5f};
    const Vec3 q{1.2f, 1.0f, 3.0f};
    // The two triangles run along the shared edge in opposite directions, so equal bits require a
    // result that does not depend on which end comes first.
    const Vec3 first = closest_point_on_triangle(q, p, r, s);
    const Vec3 second = closest_point_on_triangle(q, r, p, u);
    const Vec3 on_edge = closest_point_on_segment(q, r, p);
    for (Vec3 x : {first, second}) {
        // Compares only when the triangle offers nothing nearer than the edge. If its face is
        // strictly nearer, the answer rightly lies off the edge and there is nothing to compare.
        if ((q - x).length2() >= (q - on_edge).length2()) {
            EXPECT_EQ(x.x, on_edge.x);
            EXPECT_EQ(x.y, on_edge.y);
            EXPECT_EQ(x.z, on_edge.z);
        }
    }
    // Here p is the last vertex of the triangle, while above it was the first or second.
    const Vec3 beyond_p = closest_point_on_triangle({-1.2f, 0.75f, 1.5f}, r, s, p);
    EXPECT_EQ(beyond_p.x, p.x);  // a vertex is returned as it is
}

// ---------------------------------------------------------------------------------------
// Double-precision references, by barycentric regions (a formulation of their own).

DVec scaled(DVec a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
DVec plus(DVec a, DVec b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

// Projects p onto the plane of the triangle and accepts the projection if it falls inside.
// Otherwise the nearest point lies on the boundary and is the best of the three edges, each
// clamped to its ends.
DVec reference_closest(DVec p, DVec a, DVec b, DVec c) {
    const DVec ab = sub(b, a), ac = sub(c, a), ap = sub(p, a);
    auto segment = [&](DVec s, DVec e) {
        const DVec d = sub(e, s);
        const double len2 = dot(d, d);
        // A segment of zero length gives t = 0 and so its start point, which avoids dividing by
        // zero for repeated vertices.
        const double t = len2 > 0 ? std::clamp(dot(sub(p, s), d) / len2, 0.0, 1.0) : 0.0;
        return plus(s, scaled(d, t));
    };
    const double d00 = dot(ab, ab), d01 = dot(ab, ac), d11 = dot(ac, ac);
    const double den = d00 * d11 - d01 * d01;
    // den is the square of twice the area, so it grows with the fourth power of the scale: about
    // 1e-80 for unit shapes scaled by 1e-20, still far above this limit in double. Triangles
    // without area drop through to the edges.
    if (den > 1e-300) {
        const double d20 = dot(ap, ab), d21 = dot(ap, ac);
        // With a = (0, 0, 0), b = (4, 0, 0), c = (0, 4, 0) and p = (1, 1, 3): d00 = d11 = 16, d01
        // = 0, d20 = d21 = 4 and den = 256, so v = w = 64 / 256 = 0.25, which gives (1, 1, 0).
        const double v = (d11 * d20 - d01 * d21) / den, w = (d00 * d21 - d01 * d20) / den;
        if (v >= 0 && w >= 0 && v + w <= 1) return plus(a, plus(scaled(ab, v), scaled(ac, w)));
    }
    DVec best = segment(a, b);
    for (DVec x : {segment(b, c), segment(c, a)}) {
        // Strictly less, so the earlier edge is kept when two are equally near, as at a shared
        // vertex.
        if (dot(sub(p, x), sub(p, x)) < dot(sub(p, best), sub(p, best))) best = x;
    }
    return best;
}

double distance(DVec a, DVec b) { return std::sqrt(dot(sub(a, b), sub(a, b))); }

// Per query: the double distance to every primitive.
std::vector<double> reference_distances(const Soup& soup, DVec q) {
    // Entries follow the order of the soup, the caller's order, so an index returned by the search
    // can look up its own distance here.
    std::vector<double> d(soup.count());
    for (std::size_t t = 0; t < soup.count(); ++t) {
        d[t] = distance(q, reference_closest(q, at(soup.triangles, 3 * t),
                                             at(soup.triangles, 3 * t + 1),
                                             at(soup.triangles, 3 * t + 2)));
    }
    return d;
}
std::vector<double> reference_distances(const Cloud& cloud, DVec q) {
    std::vector<double> d(cloud.count());
    for (std::size_t i = 0; i < cloud.count(); ++i) d[i] = distance(q, at(cloud.points, i));
    return d;
}

// ---------------------------------------------------------------------------------------
// The search, on a backend's arrays.

struct Closest {
    // Results per query: points holds three floats for each, the other arrays one entry each.
    std::vector<float> distance, points;
    std::vector<int64_t> indices;
    std::vector<uint32_t> visited;
};

template <typename T>
ClosestPointParams<T> params_of(const VortanBackend<T>& backend) {
    using Access = VortanBackendTestAccess<T>;
    // Value-initialised, so outputs a caller does not set stay null; the test with a bound relies
    // on this for points and visited.
    ClosestPointParams<T> p{};
    const std::size_t n = backend.point_count();
    p.nodes = Access::bvh8_nodes(backend);
    p.leaf_pointers = Access::leaf_pointers(backend);
    // Leaf boxes follow the inner nodes of the binary tree. With 100 primitives there are (100 +
    // 31) / 32 = 4 leaves, and their boxes start at index 3. With no primitives the offset would
    // be -1, hence the null.
    p.leaf_aabbs = n == 0 ? nullptr : Access::binary_aabbs(backend) + (n + 31) / 32 - 1;
    p.geometry = SoAView<T>{Access::geometry(backend), n};
    p.sorted_indices = Access::sorted_indices(backend);
    p.num_primitives = static_cast<uint32_t>(n);
    p.engine_scale = Access::engine_scale(backend);
    // Infinity means no bound; a test that wants one overwrites it afterwards.
    p.max_distance = INFINITY;
    return p;
}

template <typename T>
Closest native_search(const VortanBackend<T>& backend, const std::vector<float>& queries) {
    // The CPU search reads the backend's arrays directly, so pending device work on them must
    // finish first.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::size_t q = queries.size() / 3;
    Closest out{std::vector<float>(q), std::vector<float>(3 * q), std::vector<int64_t>(q),
                std::vector<uint32_t>(q)};
    ClosestPointParams<T> p = params_of(backend);
    // Reads the flat floats as packed x, y, z triples, so the vector's length must be a multiple
    // of three.
    p.queries = reinterpret_cast<const Vec3*>(queries.data());
    p.num_queries = static_cast<uint32_t>(q);
    p.distance = out.distance.data();
    p.points = out.points.data();
    p.indices = out.indices.data();
    p.visited = out.visited.data();
    vortan::cpu::closest_points(p);
    return out;
}

// Same parameters as native_search, but queries and results live in device buffers that are copied
// back at the end, so the two results can be compared directly.
template <typename T>
Closest kernel_search(const VortanBackend<T>& backend, const std::vector<float>& queries) {
    const std::size_t q = queries.size() / 3;
    auto d_queries = to_device(queries);
    auto d_distance = vortan_test::device_alloc<float>(q);
    auto d_points = vortan_test::device_alloc<float>(3 * q);
    auto d_indices = vortan_test::device_alloc<int64_t>(q);
    auto d_visited = vortan_test::device_alloc<uint32_t>(q);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ClosestPointParams<T> p = params_of(backend);
    p.queries = reinterpret_cast<const Vec3*>(d_queries.get());
    p.num_queries = static_cast<uint32_t>(q);
    p.distance = d_distance.get();
    p.points = d_points.get();
    p.indices = d_indices.get();
    p.visited = d_visited.get();
    closest_points(p, nullptr);
    return {to_host(d_distance.get(), q), to_host(d_points.get(), 3 * q),
            to_host(d_indices.get(), q), to_host(d_visited.get(), q)};
}

// Queries in the box, near the unit sphere, on it (vertices of the geometry) and far away.
template <typename Shape>
std::vector<float> distance_queries(const Shape& shape, const std::vector<float>& vertices,
                                    double scale) {
    std::vector<float> q = test_queries(scale, 7);
    for (std::size_t i = 0; i < 40; ++i) {  // on the surface: vertices themselves
        // Steps through the vertices 37 at a time and wraps around, which spreads the 40 picks
        // over the shape: with 100 vertices, i = 3 takes vertex 111 % 100 = 11.
        for (int k = 0; k < 3; ++k) q.push_back(vertices[3 * (i * 37 % (vertices.size() / 3)) + k]);
    }
    for (float f : {30.0f, -250.0f}) {
        // Gives (30, 9, 1) and (-250, -75, 1), each times the scale, well outside shapes of unit
        // radius.
        for (float x : {f, 0.3f * f, 1.0f}) q.push_back(static_cast<float>(x * scale));
    }
    (void)shape;
    return q;
}

// Every query: distance and point within 1e-6 of the extent of the double reference, the
// point on the primitive named, that primitive as near as the nearest (within rounding).
template <typename Shape>
void expect_exact(const Shape& shape, const Closest& got, const std::vector<float>& queries,
                  double extent, const char* label) {
    for (std::size_t i = 0; i < queries.size() / 3; ++i) {
        const DVec q = at(queries, i);
        // Far queries: their own coordinates are rounded to float relative to their size.
        const double tolerance = 1e-6 * std::max(extent, std::sqrt(dot(q, q)));
        // A brute-force pass over all primitives, independent of the tree.
        const std::vector<double> d = reference_distances(shape, q);
        const double nearest = *std::min_element(d.begin(), d.end());
        ASSERT_NEAR(got.distance[i], nearest, tolerance) << label << " query " << i;
        // These two checks are fatal because the index is used for lookups below. They leave only
        // this helper, not the calling test.
        ASSERT_GE(got.indices[i], 0) << label;
        ASSERT_LT(static_cast<std::size_t>(got.indices[i]), d.size()) << label;
        // Asks for a primitive as near as the nearest, not for one particular index, since
        // neighbours sharing an edge or vertex can tie within rounding.
        EXPECT_NEAR(d[got.indices[i]], nearest, 2 * tolerance) << label << " query " << i;
        const DVec p = at(got.points, i);
        EXPECT_NEAR(distance(p, q), nearest, 2 * tolerance) << label << " query " << i;
        if constexpr (std::is_same_v<Shape, Soup>) {
            const std::size_t t = static_cast<std::size_t>(got.indices[i]);
            // Projects the returned point onto the triangle that was named; a distance near zero
            // shows that point and index belong together.
            const DVec on = reference_closest(p, at(shape.triangles, 3 * t),
                                              at(shape.triangles, 3 * t + 1),
                                              at(shape.triangles, 3 * t + 2));
            EXPECT_LE(distance(on, p), 2 * tolerance) << label << " query " << i;
        }
    }
}

Soup flipped(Soup soup) {
    for (std::size_t t = 0; t < soup.count(); ++t) {
        // Swaps the second and third vertex, floats 3 to 5 with 6 to 8. This reverses the winding
        // but leaves the surface where it was, so distances must not change.
        for (int k = 0; k < 3; ++k) std::swap(soup.triangles[9 * t + 3 + k], soup.triangles[9 * t + 6 + k]);
    }
    return soup;
}

TEST(ClosestPointSearch, MeshesAndCloudAgainstDoubleAtEveryScale) {
    // Squared lengths near 1e40 overflow a float and those near 1e-40 are subnormal, so the outer
    // scales fail if raw coordinates are squared in float.
    for (double scale : {1.0, 1e-20, 1e20}) {
        const Soup closed = closed_mesh(scale, 3);
        const Soup shapes[] = {closed, open_mesh(scale), flipped(closed)};
        const char* names[] = {"closed", "open", "flipped"};
        for (int s = 0; s < 3; ++s) {
            auto backend = build(shapes[s]);
            const std::vector<float> queries = distance_queries(shapes[s], shapes[s].triangles, scale);
            // Shapes of unit radius are 2 across, which makes 2 * scale the extent that sets the
            // tolerance.
            expect_exact(shapes[s], native_search(*backend, queries), queries, 2.0 * scale, names[s]);
        }
        const Cloud cloud = sphere_cloud(3000, scale);
        auto backend = build(cloud);
        const std::vector<float> queries = distance_queries(cloud, cloud.points, scale);
        expect_exact(cloud, native_search(*backend, queries), queries, 2.0 * scale, "cloud");
    }
}

TEST(ClosestPointSearch, GeometryFarFromTheOriginBeyondTheHalfRange) {
    // Coordinates near 1e5 with an extent of 2: the stored half boxes overflow to infinity
    // and must still bound the search conservatively.
    Soup soup = closed_mesh(1.0, 3);
    // Moves x only. Floats near 1e5 are 1/128 apart, so the vertices shift slightly, but the
    // reference reads the same rounded soup. The largest finite half is 65504.
    for (std::size_t i = 0; i < soup.triangles.size(); i += 3) soup.triangles[i] += 1.0e5f;
    auto backend = build(soup);
    std::vector<float> queries;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.5f, 1.5f);
    for (int i = 0; i < 200; ++i) {
        queries.push_back(1.0e5f + u(rng));
        queries.push_back(u(rng));
        queries.push_back(u(rng));
    }
    // Rounding of coordinates near 1e5 is about 1e-2 of the unit.
    const Closest got = native_search(*backend, queries);
    for (std::size_t i = 0; i < queries.size() / 3; ++i) {
        const std::vector<double> d = reference_distances(soup, at(queries, i));
        // 0.02 is between two and three float steps at this coordinate size.
        EXPECT_NEAR(got.distance[i], *std::min_element(d.begin(), d.end()), 2e-2) << i;
    }
}

TEST(ClosestPointSearch, KernelAgreesWithNativeBitForBit) {
    // The emulated kernel runs the same per-query search over the stored boxes, without a
    // starting guess: the same answers.
    const Soup soup = open_mesh(3.0);
    auto backend = build(soup);
    const std::vector<float> queries = distance_queries(soup, soup.triangles, 3.0);
    const Closest native = native_search(*backend, queries);
    const Closest kernel = kernel_search(*backend, queries);
    // Vector equality compares every element exactly, and a NaN would make it fail. The visited
    // counts are not compared, because the starting guess may change how many leaves are opened.
    EXPECT_EQ(native.distance, kernel.distance);
    EXPECT_EQ(native.indices, kernel.indices);
    EXPECT_EQ(native.points, kernel.points);
    const Cloud cloud = sphere_cloud(500);
    auto cloud_backend = build(cloud);
    const std::vector<float> cloud_queries = test_queries(1.0, 9);
    const Closest cloud_native = native_search(*cloud_backend, cloud_queries);
    const Closest cloud_kernel = kernel_search(*cloud_backend, cloud_queries);
    EXPECT_EQ(cloud_native.distance, cloud_kernel.distance);
    EXPECT_EQ(cloud_native.indices, cloud_kernel.indices);
    // The search is pruned: far fewer leaves than the whole (94 of them).
    double mean_visited = 0.0;
    for (uint32_t v : cloud_kernel.visited) mean_visited += v;
    EXPECT_LT(mean_visited / cloud_kernel.visited.size(), 30.0);
}

TEST(ClosestPointSearch, ABoundFindsTheNearOnesAndGivesTheBoundElsewhere) {
    const Soup soup = closed_mesh(1.0, 3);
    auto backend = build(soup);
    const std::vector<float> queries = test_queries(1.0, 21);
    // The unbounded answers decide below which queries lie inside the bound.
    const Closest all = native_search(*backend, queries);
    std::vector<float> distance(queries.size() / 3);
    std::vector<int64_t> indices(queries.size() / 3);
    ClosestPointParams<Triangle> p = params_of(*backend);
    p.queries = reinterpret_cast<const Vec3*>(queries.data());
    p.num_queries = static_cast<uint32_t>(queries.size() / 3);
    p.distance = distance.data();
    p.indices = indices.data();
    p.max_distance = 0.1f;
    vortan::cpu::closest_points(p);
    std::size_t far = 0;
    for (std::size_t i = 0; i < distance.size(); ++i) {
        // Distances within 0.0001 of the bound are left unchecked, since rounding may put them on
        // either side. Clearly nearer ones must match the unbounded search exactly.
        if (all.distance[i] < 0.0999f) {
            EXPECT_EQ(distance[i], all.distance[i]) << i;
            EXPECT_EQ(indices[i], all.indices[i]) << i;
        } else if (all.distance[i] > 0.1001f) {
            ++far;
            // Nothing within reach is reported as the bound itself with index -1, not as infinity.
            EXPECT_EQ(distance[i], 0.1f) << i;
            EXPECT_EQ(indices[i], -1) << i;
        }
    }
    // Makes sure that the branch beyond the bound was really exercised.
    EXPECT_GT(far, 100u);
}

TEST(ClosestPointSearch, TiesGoToTheLowestCallersIndex) {
    // A fan of triangles around a shared apex, each duplicated: a query above the apex is
    // equally near to every triangle of the fan; the caller's lowest index wins, whatever
    // order the Morton sort put them in. Enough triangles for a tree.
    Soup soup;
    const int fan = 40;
    // The apex is (0, 0, 1) and the rim lies on the unit circle at z = 0. Two copies of 40 make 80
    // triangles, which fill three leaves of up to 32.
    for (int copy = 0; copy < 2; ++copy) {
        for (int k = 0; k < fan; ++k) {
            const double a0 = 2 * kPi * k / fan, a1 = 2 * kPi * (k + 1) / fan;
            const float tri[9] = {0.0f, 0.0f, 1.0f,
                                  static_cast<float>(std::cos(a0)), static_cast<float>(std::sin(a0)), 0.0f,
                                  static_cast<float>(std::cos(a1)), static_cast<float>(std::sin(a1)), 0.0f};
            soup.triangles.insert(soup.triangles.end(), tri, tri + 9);
        }
    }
    // Reverse, so that the lowest index is not the first in space.
    Soup reversed;
    // Counts down from the last triangle to 0; testing before the decrement ends the loop without
    // using a wrapped unsigned index. Triangle 79 becomes 0, and the copies stay 40 apart.
    for (std::size_t t = soup.count(); t-- > 0;) {
        reversed.triangles.insert(reversed.triangles.end(), soup.triangles.begin() + 9 * t,
                                  soup.triangles.begin() + 9 * t + 9);
    }
    auto backend = build(reversed);
    // One query 2 above the apex and one on the apex itself.
    const std::vector<float> queries = {0.0f, 0.0f, 3.0f, 0.0f, 0.0f, 1.0f};
    for (const Closest& got : {native_search(*backend, queries), kernel_search(*backend, queries)}) {
        // Every triangle holds the apex, which is the nearest point of each: all tie.
        EXPECT_EQ(got.indices[0], 0);
        EXPECT_EQ(got.indices[1], 0);
        EXPECT_EQ(got.distance[0], 2.0f);
        EXPECT_EQ(got.distance[1], 0.0f);
    }
    // Duplicated triangle 5 (index 5 and 5 + fan): the query over its face picks 5.
    const float* t5 = &reversed.triangles[9 * 5];
    // The centroid of triangle 5 raised by 0.01 in z. Its nearest point stays well inside that
    // face, so only the triangle and its copy at 45 tie.
    const std::vector<float> over = {(t5[0] + t5[3] + t5[6]) / 3, (t5[1] + t5[4] + t5[7]) / 3,
                                     (t5[2] + t5[5] + t5[8]) / 3 + 0.01f};
    EXPECT_EQ(native_search(*backend, over).indices[0], 5);
}

TEST(ClosestPointSearch, EmptyEngineSmallEngineAndNonFiniteQueries) {
    // In order: finite, NaN, infinite, finite. Placing the bad queries between good ones shows
    // that they do not disturb their neighbours.
    const std::vector<float> queries = {0.5f, 0.0f, 0.0f, kNaN, 0.0f, 0.0f,
                                        0.0f, INFINITY, 0.0f, 2.0f, 0.0f, 0.0f};
    auto empty = VortanBackend<Triangle>::CreateFromTriangles(nullptr, 0, 0);
    for (const Closest& got : {native_search(*empty, queries), kernel_search(*empty, queries)}) {
        // With no primitive a finite query keeps the infinite bound as its distance, while a NaN
        // query gives NaN; both have index -1.
        EXPECT_EQ(got.distance[0], INFINITY);
        EXPECT_TRUE(std::isnan(got.distance[1]));
        EXPECT_TRUE(std::isnan(got.points[0]));
        EXPECT_EQ(got.indices[0], -1);
        EXPECT_EQ(got.indices[1], -1);
    }
    // One triangle (no tree), then non-finite queries beside finite ones.
    const Soup one{{0, 0, 0, 1, 0, 0, 0, 1, 0}};
    auto small = build(one);
    for (const Closest& got : {native_search(*small, queries), kernel_search(*small, queries)}) {
        // The first query lies on the edge from (0, 0, 0) to (1, 0, 0), so its distance is zero.
        EXPECT_FLOAT_EQ(got.distance[0], 0.0f);
        EXPECT_TRUE(std::isnan(got.distance[1]));
        EXPECT_TRUE(std::isnan(got.distance[2]));
        // Three floats per query, so entry 3 is the x of the second query.
        EXPECT_TRUE(std::isnan(got.points[3]));
        EXPECT_EQ(got.indices[1], -1);
        EXPECT_EQ(got.indices[2], -1);
        // The nearest point to (2, 0, 0) is the vertex (1, 0, 0), one unit away.
        EXPECT_FLOAT_EQ(got.distance[3], 1.0f);
        EXPECT_EQ(got.indices[3], 0);
    }
}

}  // namespace
