/*
 * Checks the CUDA brute-force winding number kernel against a scalar loop on the host and against
 * values known from geometry. Test data is built as consecutive records, nine floats per triangle
 * or six per oriented point. The host reference reads those records directly, while the fixture's
 * run helper takes a reordered copy, uploads it, launches the kernel on the fixture's stream and
 * downloads one float per query. Random input comes from fixed seeds, so the order of the draws
 * decides each test's data.
 */
#include "geometry.h"
#include "cuda_check.h"
#include "kernels/brute_force.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using vortan_test::device_alloc;
using vortan_test::make_icosphere;
using vortan_test::to_device;
using vortan_test::to_host;

// Primitives in structure-of-arrays layout, as the engine keeps them.
template <int Components>
std::vector<float> to_structure_of_arrays(std::vector<float> const& records) {
    // Component k of record i moves from Components * i + k to i + k * n. With two records of six
    // floats, component 1 of record 1 goes from index 7 to index 3. The input must hold whole
    // records, since n rounds down.
    std::size_t const n = records.size() / Components;
    std::vector<float> soa(records.size());
    for (std::size_t i = 0; i < n; ++i) {
        for (int k = 0; k < Components; ++k) {
            soa[i + k * n] = records[Components * i + k];
        }
    }
    return soa;
}

// Reads the record layout, not the reordered copy: triangle 5 starts at float 45 and its second
// vertex at float 48.
Triangle triangle_at(std::vector<float> const& soup, std::size_t i) {
    float const* t = &soup[9 * i];
    return {{t[0], t[1], t[2]}, {t[3], t[4], t[5]}, {t[6], t[7], t[8]}};
}

PointNormal point_at(std::vector<float> const& records, std::size_t i) {
    float const* p = &records[6 * i];
    return {{p[0], p[1], p[2]}, {p[3], p[4], p[5]}};
}

// Scalar reference: every primitive in index order, Kahan-compensated, on this thread.
template <typename At>
float compensated_sum(std::vector<float> const& records, std::size_t n, At at, Vec3 q,
                      float lambda) {
    float sum = 0.0f;
    float c = 0.0f;
    for (std::size_t j = 0; j < n; ++j) {
        // c holds how much the previous addition overshot because of rounding, so it is taken off
        // the next term before that term is added.
        float const y = at(records, j).contributionToQuery(q, lambda) - c;
        float const t = sum + y;
        // The brackets matter: t - sum is the part of y that really reached the total, and
        // subtracting y leaves the rounding error. Algebraically this is zero, so a build that
        // lets the compiler reassociate floats could turn the loop into a plain sum.
        c = (t - sum) - y;
        sum = t;
    }
    return sum;
}

// The generator is taken by reference, so successive calls continue one sequence, and adding or
// reordering a call changes the data that follows.
std::vector<Vec3> random_points(std::size_t n, float extent, std::mt19937& rng) {
    std::uniform_real_distribution<float> coord(-extent, extent);
    std::vector<Vec3> v(n);
    for (Vec3& p : v) {
        p = {coord(rng), coord(rng), coord(rng)};
    }
    return v;
}

std::vector<float> random_floats(std::size_t n, float extent, std::mt19937& rng) {
    std::uniform_real_distribution<float> coord(-extent, extent);
    std::vector<float> v(n);
    for (float& x : v) {
        x = coord(rng);
    }
    return v;
}

class BruteForce : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(cudaStreamCreate(&stream_), cudaSuccess); }
    void TearDown() override { EXPECT_EQ(cudaStreamDestroy(stream_), cudaSuccess); }

    // T selects the primitive type, and soa must already be reordered for it. The count is passed
    // separately because a flat float array does not tell how many primitives it holds. The result
    // has one value per query, in query order.
    template <typename T>
    std::vector<float> run(std::vector<Vec3> const& queries, std::vector<float> const& soa,
                           unsigned num_primitives, float epsilon) {
        auto d_queries = to_device(queries);
        auto d_geometry = to_device(soa);
        auto d_out = device_alloc<float>(queries.size());
        compute_brute_force<T>(d_queries.get(), d_geometry.get(),
                               static_cast<unsigned>(queries.size()), num_primitives,
                               d_out.get(), epsilon, 1.0f, stream_);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        return to_host(d_out.get(), queries.size());
    }

    cudaStream_t stream_ = nullptr;
};

TEST_F(BruteForce, TrianglesMatchTheScalarCompensatedLoop) {
    std::mt19937 rng(21);
    std::size_t const n = 700;  // two full tiles and a partial one
    std::vector<float> const soup = random_floats(9 * n, 2.0f, rng);
    std::vector<Vec3> queries = random_points(300, 3.0f, rng);  // one full block, one partial
    queries[7] = triangle_at(soup, 5).v1;  // on a vertex: that triangle gives 0
    std::vector<float> const out =
        run<Triangle>(queries, to_structure_of_arrays<9>(soup), n, 1.0f / 250.0f);
    for (std::size_t i = 0; i < queries.size(); ++i) {
        float const expected = compensated_sum(soup, n, triangle_at, queries[i], 0.0f);
        EXPECT_FLOAT_EQ(out[i], expected) << "query " << i;
    }
}

TEST_F(BruteForce, PointsMatchTheScalarCompensatedLoop) {
    std::mt19937 rng(22);
    std::size_t const n = 517;
    std::vector<float> const records = random_floats(6 * n, 1.0f, rng);
    std::vector<Vec3> queries = random_points(261, 1.0f, rng);
    queries[3] = point_at(records, 100).position;  // coincides with a point: it contributes 0
    queries[4] = point_at(records, 200).position + Vec3{0.0f, 0.0f, 0.001f};  // smoothed range
    float const epsilon = 1.0f / 250.0f;
    float const lambda = 1.0f / epsilon;  // the float quotient, just below 250
    // 1/250 rounds up slightly as a float, so its reciprocal rounds to one float step below 250,
    // about 249.99998. A reference built with a literal 250 would therefore use another lambda
    // than the quotient; the assertion pins that difference.
    ASSERT_LT(lambda, 250.0f);
    std::vector<float> const out =
        run<PointNormal>(queries, to_structure_of_arrays<6>(records), n, epsilon);
    for (std::size_t i = 0; i < queries.size(); ++i) {
        float const expected = compensated_sum(records, n, point_at, queries[i], lambda);
        EXPECT_FLOAT_EQ(out[i], expected) << "query " << i;
    }
}

// With no primitives the kernel must still write an output for each of the 37 queries, and the sum
// must be exactly zero, so the comparison has no tolerance.
TEST_F(BruteForce, ZeroPrimitivesGiveExactZeros) {
    std::mt19937 rng(23);
    std::vector<Vec3> const queries = random_points(37, 1.0f, rng);
    for (float v : run<Triangle>(queries, {}, 0, 0.004f)) {
        EXPECT_EQ(v, 0.0f);
    }
    for (float v : run<PointNormal>(queries, {}, 0, 0.004f)) {
        EXPECT_EQ(v, 0.0f);
    }
}

TEST_F(BruteForce, ZeroQueriesLaunchNothingAndWriteNothing) {
    std::vector<float> const untouched(8, -3.0f);
    auto d_out = to_device(untouched);
    // A launch of zero blocks would fail and be printed; the skipped error check leaves
    // the error pending here for the caller.
    ASSERT_EQ(cudaSetDevice(-1), cudaErrorInvalidDevice);
    ::testing::internal::CaptureStderr();
    // Null inputs are passed with a primitive count of 10, so the query count alone has to stop
    // the work.
    compute_brute_force<Triangle>(nullptr, nullptr, 0, 10, d_out.get(), 0.004f, 1.0f, stream_);
    compute_brute_force<PointNormal>(nullptr, nullptr, 0, 10, d_out.get(), 0.004f, 1.0f,
                                     stream_);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // This both proves that the earlier error is still pending and clears it, so it does not leak
    // into the next test's checks.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    EXPECT_EQ(to_host(d_out.get(), untouched.size()), untouched);
}

TEST_F(BruteForce, FailedLaunchIsPrintedThenRaised) {
    cudaStream_t destroyed = nullptr;
    ASSERT_EQ(cudaStreamCreate(&destroyed), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(destroyed), cudaSuccess);
    std::vector<float> const untouched(4, -3.0f);
    auto d_out = to_device(untouched);
    auto d_queries = to_device(std::vector<Vec3>(4, Vec3{0, 0, 0}));
    ::testing::internal::CaptureStderr();
    try {
        compute_brute_force<Triangle>(d_queries.get(), nullptr, 4, 0, d_out.get(), 0.004f,
                                      1.0f, destroyed);
        ADD_FAILURE() << "the failed launch was not raised";
    } catch (vortan_cuda::CudaRuntimeError const& e) {
        EXPECT_EQ(e.code(), cudaErrorInvalidResourceHandle);
        EXPECT_STREQ(e.what(), cudaGetErrorString(cudaErrorInvalidResourceHandle));
    }
    std::string const printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed.rfind("CUDA Runtime Error: ", 0), 0u) << printed;
    EXPECT_NE(printed.find("brute_force.cu:"), std::string::npos) << printed;
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // fetched (and cleared) by the wrapper
    EXPECT_EQ(to_host(d_out.get(), untouched.size()), untouched);
}

// A closed, consistently oriented mesh: about 1 inside and 0 outside.
TEST_F(BruteForce, ClosedIcosphereIsOneInsideZeroOutside) {
    vortan_test::IndexedMesh const sphere = vortan_test::make_icosphere(3);  // 1280 triangles
    std::vector<float> const soup = sphere.triangle_soup();
    std::size_t const n = sphere.num_triangles();

    std::mt19937 rng(24);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_real_distribution<float> radius01(0.0f, 1.0f);
    auto direction = [&] {
        Vec3 d{unit(rng), unit(rng), unit(rng)};
        // Vectors under 0.01 in length are redrawn because normalising them would magnify rounding
        // or divide by zero. Drawing from a cube favours its corners, but only the radius decides
        // what is expected.
        while (d.length2() < 1e-4f) {
            d = {unit(rng), unit(rng), unit(rng)};
        }
        return d * d.inv_length();
    };
    // The inscribed sphere of the polyhedron has radius above 0.98.
    std::vector<Vec3> queries;
    std::size_t const inside = 300;
    for (std::size_t i = 0; i < inside; ++i) {
        // The cube root spreads the radii evenly through the volume instead of crowding them at
        // the centre. The largest radius, 0.9, stays inside the inscribed sphere.
        queries.push_back(direction() * (0.9f * std::cbrt(radius01(rng))));
    }
    for (std::size_t i = 0; i < 300; ++i) {
        queries.push_back(direction() * (1.1f + 3.0f * radius01(rng)));
    }
    std::vector<float> const out =
        run<Triangle>(queries, to_structure_of_arrays<9>(soup), n, 1.0f / 250.0f);
    for (std::size_t i = 0; i < queries.size(); ++i) {
        EXPECT_NEAR(out[i], i < inside ? 1.0f : 0.0f, 1e-4) << "query " << i;
    }
}

// Oriented point samples of the same sphere (face centroids with area-scaled normals):
// a coarser quadrature, but still close to 1 well inside and 0 well outside.
TEST_F(BruteForce, SampledSphereIsAboutOneInsideZeroOutside) {
    vortan_test::IndexedMesh const sphere = vortan_test::make_icosphere(4);
    std::vector<float> const soup = sphere.triangle_soup();
    std::size_t const n = sphere.num_triangles();
    std::vector<float> records;
    for (std::size_t i = 0; i < n; ++i) {
        Triangle const t = triangle_at(soup, i);
        Vec3 const c = t.centroid();
        Vec3 const normal = t.get_scaled_normal();
        // Position then normal, the order point_at and the six-component reordering expect. The
        // area carried in the normal's length is the weight of the sample; unit normals would give
        // every face the same weight.
        records.insert(records.end(), {c.x, c.y, c.z, normal.x, normal.y, normal.z});
    }
    std::vector<Vec3> const queries = {{0, 0, 0},       {0.3f, -0.2f, 0.1f}, {0, 0.5f, 0},
                                       {2.0f, 0, 0},    {0, -3.0f, 1.0f},    {1.5f, 1.5f, 1.5f}};
    std::vector<float> const out =
        run<PointNormal>(queries, to_structure_of_arrays<6>(records), n, 1.0f / 250.0f);
    for (std::size_t i = 0; i < queries.size(); ++i) {
        // The first three queries lie within about 0.5 of the centre and the others at least 2
        // away, so none is close to a sample.
        EXPECT_NEAR(out[i], i < 3 ? 1.0f : 0.0f, 1e-2) << "query " << i;
    }
}

// Every coordinate scaled by s, as a caller working in other units would give them.
std::vector<float> scaled(std::vector<float> values, float s) {
    for (float& v : values) {
        v *= s;
    }
    return values;
}

std::vector<Vec3> scaled(std::vector<Vec3> points, float s) {
    for (Vec3& p : points) {
        p = p * s;
    }
    return points;
}

// Regular tetrahedron about `centre` with vertices at `size` * (+-1, +-1, +-1), faces
// counter-clockwise seen from outside.
std::vector<float> regular_tetrahedron(Vec3 centre, float size) {
    // Four alternate corners of a cube with side 2 * size, so each edge is 2 * sqrt(2) * size
    // long: 0.01 gives about 0.028.
    Vec3 const v[4] = {centre + Vec3{1, 1, 1} * size, centre + Vec3{1, -1, -1} * size,
                       centre + Vec3{-1, 1, -1} * size, centre + Vec3{-1, -1, 1} * size};
    // Vertex order sets the sign of each face's contribution. For face 0, 1, 2 the edge cross
    // product points along (1, 1, -1), away from vertex 3 at (-1, -1, 1).
    int const faces[4][3] = {{0, 1, 2}, {0, 3, 1}, {0, 2, 3}, {1, 3, 2}};
    std::vector<float> soup;
    for (auto const& f : faces) {
        for (int k : f) {
            soup.insert(soup.end(), {v[k].x, v[k].y, v[k].z});
        }
    }
    return soup;
}

// Winding number at a query on a vertex of `soup`: the triangles at that vertex subtend
// no solid angle, so it is the sum over the others, in double precision.
double reference_on_vertex(std::vector<float> const& soup, Vec3 vertex) {
    // Exact comparison works because the callers copy the vertex from the same mesh the soup was
    // built from; a rounded or scaled vertex might match nothing.
    auto is = [&](Vec3 a) { return a.x == vertex.x && a.y == vertex.y && a.z == vertex.z; };
    double sum = 0.0;
    for (std::size_t i = 0; i < soup.size() / 9; ++i) {
        Triangle const t = triangle_at(soup, i);
        if (!is(t.v0) && !is(t.v1) && !is(t.v2)) {
            sum += vortan_test::reference_triangle(t, vertex);
        }
    }
    return sum;
}

// Inputs where a fixed threshold on the denominator, whose size grows with the cube of
// the triangles', gave wrong winding numbers (2, N/2, 2.8, 50 and 0.5 in turn), each
// against the value the geometry gives.
TEST_F(BruteForce, SoundForSmallShapesVerticesAndDegenerateTriangles) {
    vortan_test::IndexedMesh const sphere = make_icosphere(2);  // 320 triangles
    std::vector<float> const sphere_soup = sphere.triangle_soup();
    Vec3 const vertex{sphere.vertices[0], sphere.vertices[1], sphere.vertices[2]};
    Vec3 const other_vertex{sphere.vertices[3 * 50], sphere.vertices[3 * 50 + 1],
                            sphere.vertices[3 * 50 + 2]};
    Vec3 const point{0.25f, -0.5f, 1.0f};
    std::vector<float> coincident;
    for (int i = 0; i < 100 * 3; ++i) {
        coincident.insert(coincident.end(), {point.x, point.y, point.z});
    }
    std::vector<Vec3> const sphere_queries = {
        {0, 0, 0}, {0.3f, -0.2f, 0.4f}, {2.0f, 0, 0}, {-1.0f, 1.5f, 0.5f}};
    std::vector<double> const inside_outside = {1, 1, 0, 0};

    struct Case {
        const char* name;
        std::vector<float> soup;
        std::vector<Vec3> queries;
        std::vector<double> expected;
    };
    // In the last case the query is the origin. The triple product of the vertices is 6 and their
    // lengths are 1, 1 and 9, so the denominator is 9 + 0 - 3 - 6 = 0. Then 2 * atan2(6, 0) is pi,
    // a quarter of the full 4 * pi, hence 0.25. Dividing by that denominator would not work here.
    Case const cases[] = {
        {"tetrahedron 3 cm across, in metres, at its centre",
         regular_tetrahedron({0.3f, -0.2f, 0.15f}, 0.01f), {{0.3f, -0.2f, 0.15f}}, {1.0}},
        {"icosphere at 1e-4", scaled(sphere_soup, 1e-4f), scaled(sphere_queries, 1e-4f),
         inside_outside},
        {"icosphere at 1e-5", scaled(sphere_soup, 1e-5f), scaled(sphere_queries, 1e-5f),
         inside_outside},
        {"closed mesh, on two of its vertices", sphere_soup, {vertex, other_vertex},
         {reference_on_vertex(sphere_soup, vertex),
          reference_on_vertex(sphere_soup, other_vertex)}},
        {"100 coincident zero-area triangles, at their point", coincident, {point}, {0.0}},
        {"N = 6, D = 0 exactly", {1, 0, 0, 0, 1, 0, -6, -3, 6}, {{0, 0, 0}}, {0.25}},
    };
    for (Case const& c : cases) {
        std::size_t const n = c.soup.size() / 9;
        std::vector<float> const out =
            run<Triangle>(c.queries, to_structure_of_arrays<9>(c.soup), n, 1.0f / 250.0f);
        for (std::size_t i = 0; i < c.queries.size(); ++i) {
            EXPECT_NEAR(out[i], c.expected[i], 1e-5) << c.name << ", query " << i;
        }
    }
}

// One closed mesh and its queries at scales 1e-6 to 1e6: the same winding numbers
// within float rounding, 1 inside, 0 outside, within [0, 1] on the mesh's vertices.
TEST_F(BruteForce, ClosedMeshGivesTheSameWindingNumbersAtEveryScale) {
    vortan_test::IndexedMesh const sphere = make_icosphere(2);
    std::vector<float> const soup = sphere.triangle_soup();
    std::mt19937 rng(25);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::vector<Vec3> queries;
    std::size_t const inside = 40, outside = 40, on_vertex = 12;
    // Fills the inner group first, then the outer one, and drops points that do not suit the group
    // being filled. Later code relies on the order: indexes 0 to 39 are inside, 40 to 79 outside,
    // 80 to 91 on vertices.
    while (queries.size() < inside + outside) {
        Vec3 const p = Vec3{unit(rng), unit(rng), unit(rng)} * 3.0f;
        float const r = p.length();
        // The inscribed sphere of the polyhedron has radius above 0.93.
        if ((queries.size() < inside && r < 0.85f) || (queries.size() >= inside && r > 1.2f)) {
            queries.push_back(p);
        }
    }
    for (std::size_t v = 0; v < on_vertex; ++v) {
        queries.push_back({sphere.vertices[3 * v], sphere.vertices[3 * v + 1],
                           sphere.vertices[3 * v + 2]});
    }
    std::vector<float> const at_unit =
        run<Triangle>(queries, to_structure_of_arrays<9>(soup), sphere.num_triangles(), 0.004f);
    // The unit-scale result is checked against known values first, because the scaled runs below
    // take it as their reference.
    for (std::size_t i = 0; i < queries.size(); ++i) {
        if (i < inside + outside) {
            EXPECT_NEAR(at_unit[i], i < inside ? 1.0 : 0.0, 1e-5) << "query " << i;
        } else {
            EXPECT_NEAR(at_unit[i], reference_on_vertex(soup, queries[i]), 1e-5) << "query " << i;
        }
    }
    // A denominator that grows with the cube of the size changes by factors from about 1e-18 to
    // 1e18 here, so no fixed threshold fits all the scales.
    for (float const s : {1e-6f, 1e-3f, 1e3f, 1e6f}) {
        std::vector<float> const out =
            run<Triangle>(scaled(queries, s), to_structure_of_arrays<9>(scaled(soup, s)),
                          sphere.num_triangles(), 0.004f);
        for (std::size_t i = 0; i < queries.size(); ++i) {
            EXPECT_NEAR(out[i], at_unit[i], 1e-5) << "scale " << s << ", query " << i;
            if (i >= inside + outside) {
                EXPECT_TRUE(out[i] >= 0.0f && out[i] <= 1.0f) << "scale " << s << ": " << out[i];
            }
        }
    }
}

}  // namespace
