// The engine backend on one device: factories and their trace lines, the mesh index
// check, exact queries and their defaults, empty engines, the unimplemented operations,
// and the lifetime of queries in flight.
#include "test_support.h"
#include "vortan_cuda.h"

#include <hostcuda/testing.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vortan_test::make_icosphere;
using vortan_test::to_device;
using vortan_test::to_host;

// Used only for the expected values of point_dipole_below, in double so that the reference adds no
// float rounding of its own.
constexpr double kPi = 3.14159265358979323846;

// The backend takes a stream as a plain integer, so the pointer's bits are passed through. The
// null default stream becomes the 0 that other tests pass literally.
uint64_t handle(cudaStream_t stream) { return reinterpret_cast<uint64_t>(stream); }

// Uploads the queries, runs the exact query on the given stream and returns host values, one per
// query. The negative default epsilon asks the backend for its own value. The device buffers are
// freed only after the host copy exists, so callers may destroy the stream as soon as this
// returns.
template <typename Backend>
std::vector<float> exact(const Backend& backend, const std::vector<float>& queries,
                         float epsilon = -1.0f, cudaStream_t stream = nullptr) {
    auto d_queries = to_device(queries);
    // Coordinates are packed as x, y, z, so 300 queries arrive as 900 floats.
    const std::size_t q = queries.size() / 3;
    DeviceArray<float> result = backend.brute_force(d_queries.get(), q, epsilon, handle(stream));
    return to_host(result.get(), q);
}

// Queries on a sphere of the given radius about the origin (Fibonacci spiral).
std::vector<float> sphere_queries(std::size_t count, double radius) {
    std::vector<float> out;
    for (std::size_t i = 0; i < count; ++i) {
        // Takes the middle of each of `count` equal bands in z: a count of 4 gives 0.75, 0.25,
        // -0.25 and -0.75. z therefore stays strictly between -1 and 1, and the square root below
        // never sees a negative number.
        const double z = 1.0 - (2.0 * static_cast<double>(i) + 1.0) / static_cast<double>(count);
        const double r = std::sqrt(1.0 - z * z);
        // A fixed turn in radians from one point to the next spreads the points around the axis.
        // The sequence is deterministic, so repeated calls give identical queries.
        const double phi = 2.399963229728653 * static_cast<double>(i);
        out.insert(out.end(), {static_cast<float>(radius * r * std::cos(phi)),
                               static_cast<float>(radius * r * std::sin(phi)),
                               static_cast<float>(radius * z)});
    }
    return out;
}

// Runs `call`, which must throw std::runtime_error with exactly `message`.
void expect_runtime_error(const std::function<void()>& call, const std::string& message) {
    // Only std::runtime_error and types derived from it are caught. A std::invalid_argument or
    // std::bad_alloc passes through and fails the test as an unexpected exception.
    try {
        call();
        ADD_FAILURE() << "no exception; expected: " << message;
    } catch (const std::runtime_error& e) {
        // Compares the whole text, so any rewording of a backend message has to be made here too.
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// Each factory is run under captured standard output and must print exactly its own line. The
// table is run a second time with the trace switched off.
TEST(BackendFactories, EachPrintsItsTraceLine) {
    const auto mesh = make_icosphere(0);
    const auto soup = mesh.triangle_soup();
    auto d_vertices = to_device(mesh.vertices);
    auto d_indices = to_device(mesh.indices);
    auto d_soup = to_device(soup);
    const std::size_t n_points = mesh.num_vertices();
    // The positions serve as normals, since this test looks only at counts and printed text.
    auto d_normals = to_device(mesh.vertices);

    struct Case {
        const char* expected_line;
        // The lambdas capture the device buffers by reference, so they must not outlive this test
        // body.
        std::function<std::size_t()> create;  // returns the backend's point_count()
    };
    const Case cases[] = {
        {"CreateFromTriangles!\n",
         [&] {
             // The engine is a temporary that lives until the end of the return expression: the
             // count is read first, then the engine is destroyed. Each call to create therefore
             // builds and frees a whole engine.
             return VortanBackend<Triangle>::CreateFromTriangles(d_soup.get(), mesh.num_triangles(),
                                                                 0)
                 ->point_count();
         }},
        {"CreateFromMesh!\n",
         [&] {
             return VortanBackend<Triangle>::CreateFromMesh(d_vertices.get(), mesh.num_vertices(),
                                                            d_indices.get(), mesh.num_triangles(),
                                                            0)
                 ->point_count();
         }},
        {"CreateFromPoints!\n",
         [&] {
             return VortanBackend<PointNormal>::CreateFromPoints(d_vertices.get(), d_normals.get(),
                                                                 n_points, 0)
                 ->point_count();
         }},
        {"",  // the solver's backend is silent
         [&] {
             return VortanBackend<PointNormal>::CreateForSolver(d_vertices.get(), n_points, 0)
                 ->point_count();
         }},
    };
    // In the order of `cases`. Triangle engines report their triangles, point engines their
    // points.
    const std::size_t expected_counts[] = {mesh.num_triangles(), mesh.num_triangles(), n_points,
                                           n_points};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Capture has to begin before the factory runs. Reading the captured text also ends the
        // capture, so each iteration starts its own.
        testing::internal::CaptureStdout();
        const std::size_t count = cases[i].create();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), cases[i].expected_line);
        EXPECT_EQ(count, expected_counts[i]);
    }
    // Switched off (as the Python package does for its callers), every factory is silent,
    // and switched on again they speak again.
    ASSERT_TRUE(factory_trace());
    // The switch is global and outlasts the engines. The loop uses EXPECT, not ASSERT, so a
    // mismatch still reaches the line that turns the trace on again for later tests.
    set_factory_trace(false);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(cases[i].create(), expected_counts[i]);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    set_factory_trace(true);
    testing::internal::CaptureStdout();
    cases[0].create();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), cases[0].expected_line);
}

// An index equal to the vertex count is already too large. With 3 vertices the valid indices are 0
// to 2, so the 3 in the second triangle is refused; with no vertices even index 0 is.
TEST(BackendMeshCheck, RejectsAnIndexNotBelowTheVertexCount) {
    struct Case {
        std::vector<float> vertices;
        std::vector<uint32_t> indices;
        std::string message;
    };
    const Case cases[] = {
        {{0, 0, 0, 1, 0, 0, 0, 1, 0},
         {0, 1, 2, 2, 1, 3},
         "The triangle indices are not allowed to exceed the number of vertices. Vertex count "
         "is 3, max index is 3."},
        {{},
         {0, 0, 0},
         "The triangle indices are not allowed to exceed the number of vertices. Vertex count "
         "is 0, max index is 0."},
    };
    for (const Case& c : cases) {
        auto d_vertices = to_device(c.vertices);
        auto d_indices = to_device(c.indices);
        // Read after the uploads, so the test's own buffers are part of the baseline and only
        // memory kept by the failed factory would show.
        const std::size_t live_before = hostcuda::testing::live_allocations(0);
        expect_runtime_error(
            [&] {
                VortanBackend<Triangle>::CreateFromMesh(d_vertices.get(), c.vertices.size() / 3,
                                                        d_indices.get(), c.indices.size() / 3, 0);
            },
            c.message);
        // Frees may still be queued on the device; the live count is meaningful only once they
        // have run.
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(hostcuda::testing::live_allocations(0), live_before);  // backend released
    }
}

// Observes construction steps: refused geometry must stop before the first.
int steps_seen = 0;
// Matches the observer signature but ignores its arguments; only the number of calls matters. The
// counter is global, so each case resets it.
void count_step(int, cudaStream_t) { ++steps_seen; }

// Any NaN or infinite coordinate (vertex, point or normal) is refused before staging,
// naming the first offending element; nothing stays allocated.
TEST(BackendNonFiniteGeometry, IsRefusedNamingTheFirstOffendingElement) {
    const float inf = INFINITY;
    const float nan = std::nanf("");
    // The literal 42 and 80 in the factory calls below depend on this subdivision level.
    auto mesh = make_icosphere(1);  // 42 vertices, 80 triangles
    std::vector<float> const soup = mesh.triangle_soup();
    std::vector<float> const points = mesh.vertices;
    std::vector<float> const normals(points.size(), 0.25f);
    struct Case {
        // Selects both the factory to call and the array to spoil.
        const char* kind;  // "soup", "mesh", "points", "solver"
        // Vertices, points and normals take 3 floats each, soup triangles 9. So 3 * 17 + 1 is the
        // y of vertex 17, and 9 * 5 + 7 is the y of the third corner of triangle 5.
        std::size_t index;       // float position changed in the named array
        float value;
        // Separates the two arrays of the "points" factory; it stays false for the other kinds.
        bool in_normals;
        std::string message;
    };
    const Case cases[] = {
        {"mesh", 3 * 17 + 1, inf, false, "vertex 17 has a non-finite coordinate."},
        {"mesh", 3 * 41 + 2, -inf, false, "vertex 41 has a non-finite coordinate."},
        {"mesh", 0, nan, false, "vertex 0 has a non-finite coordinate."},
        {"soup", 9 * 5 + 7, -inf, false, "triangle 5 has a non-finite vertex coordinate."},
        {"soup", 9 * 79 + 8, nan, false, "triangle 79 has a non-finite vertex coordinate."},
        {"points", 3 * 3, inf, false, "point 3 has a non-finite coordinate."},
        {"points", 3 * 3 + 2, nan, true, "normal 3 has a non-finite component."},
        {"points", 3 * 40 + 1, -inf, true, "normal 40 has a non-finite component."},
        {"solver", 3 * 12, nan, false, "point 12 has a non-finite coordinate."},
    };
    // Covers the whole loop; whatever the factories print is dropped at the end.
    testing::internal::CaptureStdout();
    set_construction_observer(count_step);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string kind = c.kind;
        // Fresh copies for every case, so a value spoiled in one case cannot carry over into the
        // next.
        std::vector<float> s = soup, v = mesh.vertices, p = points, n = normals;
        // "solver" has no branch of its own: it falls through to the last choice and, with
        // in_normals false, changes the points.
        std::vector<float>& changed = kind == "soup" ? s : kind == "mesh" ? v : c.in_normals ? n : p;
        changed[c.index] = c.value;
        // A second, later offender: the first one is named.
        changed[changed.size() - 1] = nan;
        auto d_soup = to_device(s);
        auto d_vertices = to_device(v);
        auto d_indices = to_device(mesh.indices);
        auto d_points = to_device(p);
        auto d_normals = to_device(n);
        // All five buffers are uploaded in every case, even those its factory does not use, and
        // all are counted here before the call.
        const std::size_t live_before = hostcuda::testing::live_allocations(0);
        steps_seen = 0;
        // The refusal is a std::invalid_argument, which is a logic_error and not a runtime_error,
        // so expect_runtime_error cannot be used here.
        try {
            if (kind == "soup") {
                (void)VortanBackend<Triangle>::CreateFromTriangles(d_soup.get(), 80, 0);
            } else if (kind == "mesh") {
                (void)VortanBackend<Triangle>::CreateFromMesh(d_vertices.get(), 42,
                                                              d_indices.get(), 80, 0);
            } else if (kind == "points") {
                (void)VortanBackend<PointNormal>::CreateFromPoints(d_points.get(),
                                                                   d_normals.get(), 42, 0);
            } else {
                (void)VortanBackend<PointNormal>::CreateForSolver(d_points.get(), 42, 0);
            }
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(steps_seen, 0);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(hostcuda::testing::live_allocations(0), live_before);
    }
    // Without this, construction in later tests would keep calling count_step.
    set_construction_observer(nullptr);
    (void)testing::internal::GetCapturedStdout();
}

// Radius 0.5 lies well inside the unit icosphere and 2.0 well outside, so the expected values do
// not depend on how finely the sphere is divided.
TEST(BackendExactQueries, ClosedMeshIsOneInsideAndZeroOutside) {
    auto mesh = make_icosphere(2);
    // Taken before the two loose vertices are added, while num_vertices() is read after it. The
    // mesh engine thus receives two vertices that the soup engine never sees.
    auto soup = mesh.triangle_soup();
    // Vertices that no triangle references play no part.
    mesh.vertices.insert(mesh.vertices.end(), {5, 5, 5, -7, 0, 1});
    auto d_vertices = to_device(mesh.vertices);
    auto d_indices = to_device(mesh.indices);
    auto d_soup = to_device(soup);
    auto from_mesh = VortanBackend<Triangle>::CreateFromMesh(
        d_vertices.get(), mesh.num_vertices(), d_indices.get(), mesh.num_triangles(), 0);
    auto from_soup = VortanBackend<Triangle>::CreateFromTriangles(d_soup.get(), soup.size() / 9, 0);

    const std::vector<float> inside = sphere_queries(300, 0.5);
    const std::vector<float> outside = sphere_queries(300, 2.0);
    for (float w : exact(*from_mesh, inside)) EXPECT_NEAR(w, 1.0f, 1e-4f);
    for (float w : exact(*from_mesh, outside)) EXPECT_NEAR(w, 0.0f, 1e-4f);
    // The same triangles in the same order: the mesh path adds nothing of its own.
    EXPECT_EQ(exact(*from_mesh, inside), exact(*from_soup, inside));
}

TEST(BackendExactQueries, TwoStreamsGiveIdenticalResults) {
    const auto mesh = make_icosphere(1);
    auto d_vertices = to_device(mesh.vertices);
    auto d_indices = to_device(mesh.indices);
    auto backend = VortanBackend<Triangle>::CreateFromMesh(
        d_vertices.get(), mesh.num_vertices(), d_indices.get(), mesh.num_triangles(), 0);
    // 517 queries at radius 0.9 and 200 at 1.3. Their values are not checked here, only that they
    // agree bit for bit between streams.
    std::vector<float> queries = sphere_queries(517, 0.9);
    const std::vector<float> more = sphere_queries(200, 1.3);
    queries.insert(queries.end(), more.begin(), more.end());

    cudaStream_t first = nullptr, second = nullptr;
    ASSERT_EQ(cudaStreamCreate(&first), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&second), cudaSuccess);
    const std::vector<float> on_default = exact(*backend, queries);
    EXPECT_EQ(exact(*backend, queries, -1.0f, first), on_default);
    EXPECT_EQ(exact(*backend, queries, -1.0f, second), on_default);
    // exact has already copied its values to the host and released its device result, so nothing
    // still depends on the stream.
    EXPECT_EQ(cudaStreamDestroy(first), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(second), cudaSuccess);
}

// One point at the origin with a unit normal along z; a query at distance r below it on
// the z axis. The regularised dipole, in double precision: the plain 1/(4 pi r^2) from
// r = 2 epsilon on, damped by S(t) = erf(t) - 2/sqrt(pi) t exp(-t^2) below.
double point_dipole_below(double r, double epsilon) {
    // An epsilon of 0 makes t infinite for r > 0, which selects the plain formula. r itself must
    // not be 0, as the plain term divides by its square.
    const double t = r / epsilon;
    const double plain = 1.0 / (4.0 * kPi * r * r);
    // The cutoff is part of the expected value: S(2) is about 0.954, not 1, so the result steps up
    // at t = 2.
    if (!(t < 2.0)) return plain;
    // For r = 0.005 and epsilon = 0.004, t is 1.25 and S about 0.627, which lowers the plain 3183
    // to about 1997.
    const double s = std::erf(t) - 2.0 / std::sqrt(kPi) * t * std::exp(-t * t);
    return s * plain;
}

TEST(BackendExactQueries, EpsilonDefaultsWhenNegativeAndIsUsedOtherwise) {
    const std::vector<float> point = {0, 0, 0};
    const std::vector<float> normal = {0, 0, 1};
    auto d_point = to_device(point);
    auto d_normal = to_device(normal);
    auto backend =
        VortanBackend<PointNormal>::CreateFromPoints(d_point.get(), d_normal.get(), 1, 0);

    // Distances below the point: beyond 2 * 0.004, inside it, and on the point itself.
    const std::vector<double> distances = {0.5, 0.005, 0.0};
    std::vector<float> queries;
    for (double r : distances) queries.insert(queries.end(), {0, 0, static_cast<float>(-r)});

    const std::vector<float> by_default = exact(*backend, queries, -1.0f);
    EXPECT_EQ(exact(*backend, queries, 0.004f), by_default);
    EXPECT_EQ(exact(*backend, queries, -1e-3f), by_default);  // any negative value
    // The tolerance is relative, because the expected values range from about 0.32 at distance 0.5
    // to about 1997 at 0.005.
    EXPECT_NEAR(by_default[0], point_dipole_below(0.5, 0.004), 1e-5 * by_default[0]);
    EXPECT_NEAR(by_default[1], point_dipole_below(0.005, 0.004), 1e-5 * by_default[1]);
    EXPECT_EQ(by_default[2], 0.0f);  // a point at the query contributes nothing

    // 0 means no regularisation at all, and so does -0.
    for (float epsilon : {0.0f, -0.0f}) {
        // -0.0f < 0 is false, so negative zero must not select the default.
        const std::vector<float> plain = exact(*backend, queries, epsilon);
        EXPECT_NEAR(plain[1], point_dipole_below(0.005, 0.0), 1e-5 * plain[1]);
        EXPECT_GT(plain[1], by_default[1]);
    }
    // At epsilon 0.4 the distance 0.5 has t = 1.25 and is damped from about 0.318 to 0.2. Under
    // the default its t is 125 and it is not damped at all.
    const std::vector<float> wide = exact(*backend, queries, 0.4f);
    EXPECT_NEAR(wide[0], point_dipole_below(0.5, 0.4), 1e-5 * wide[0]);
}

TEST(BackendExactQueries, ZeroQueriesAllocateAndLaunchNothing) {
    const std::vector<float> soup = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    auto d_soup = to_device(soup);
    auto triangles = VortanBackend<Triangle>::CreateFromTriangles(d_soup.get(), 1, 0);
    auto points = VortanBackend<PointNormal>::CreateFromPoints(d_soup.get(), d_soup.get(), 3, 0);
    // Read once both engines exist, so that only the queries could change it.
    const std::size_t allocations_before = hostcuda::testing::allocation_count();
    EXPECT_EQ(triangles->brute_force(d_soup.get(), 0, -1.0f, 0).get(), nullptr);
    EXPECT_EQ(points->brute_force(d_soup.get(), 0, -1.0f, 0).get(), nullptr);
    EXPECT_EQ(hostcuda::testing::allocation_count(), allocations_before);
}

TEST(BackendExactQueries, InvalidStreamIsARuntimeErrorNotAnAllocationError) {
    const std::vector<float> soup = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    auto d_soup = to_device(soup);
    auto triangles = VortanBackend<Triangle>::CreateFromTriangles(d_soup.get(), 1, 0);
    cudaStream_t stream = nullptr;
    // Creating and then destroying a stream yields a non-null handle that no longer names a
    // stream.
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    testing::internal::CaptureStderr();
    try {
        (void)triangles->brute_force(d_soup.get(), 1, -1.0f, handle(stream));
        ADD_FAILURE() << "a destroyed stream was accepted";
    } catch (const std::bad_alloc&) {
        // A separate branch, so that a bad handle reported as an allocation failure gets its own
        // message.
        ADD_FAILURE() << "reported as running out of memory";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(cudaGetErrorString(cudaErrorInvalidResourceHandle)),
                  std::string::npos);
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("CUDA Runtime Error: "),
              std::string::npos);
}

// Null pointers are accepted wherever the matching count is 0.
TEST(BackendEmptyEngine, OwnsNothingAndAnswersZeros) {
    const std::vector<float> vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    const std::vector<float> queries = {0.1f, 0.1f, 0.1f, 3, 2, 1, 0, 0, 0};
    auto d_vertices = to_device(vertices);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::size_t live_before = hostcuda::testing::live_allocations(0);

    // The engines are kept alive in these vectors while the live count is compared; otherwise
    // memory they had held and freed would go unnoticed.
    std::vector<std::unique_ptr<VortanBackend<Triangle>>> triangle_engines;
    triangle_engines.push_back(VortanBackend<Triangle>::CreateFromTriangles(nullptr, 0, 0));
    // A mesh with vertices but no triangles.
    triangle_engines.push_back(
        VortanBackend<Triangle>::CreateFromMesh(d_vertices.get(), 4, nullptr, 0, 0));
    std::vector<std::unique_ptr<VortanBackend<PointNormal>>> point_engines;
    point_engines.push_back(VortanBackend<PointNormal>::CreateFromPoints(nullptr, nullptr, 0, 0));
    point_engines.push_back(VortanBackend<PointNormal>::CreateForSolver(nullptr, 0, 0));
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(hostcuda::testing::live_allocations(0), live_before);

    const std::vector<float> zeros(3, 0.0f);
    for (const auto& engine : triangle_engines) {
        EXPECT_EQ(engine->point_count(), 0u);
        EXPECT_EQ(exact(*engine, queries), zeros);
    }
    for (const auto& engine : point_engines) {
        EXPECT_EQ(engine->point_count(), 0u);
        EXPECT_EQ(exact(*engine, queries), zeros);
    }
}

// CreateForSolver receives positions but no normals, and until some are supplied each point
// contributes exactly 0. Hence the comparison without a tolerance.
TEST(BackendSolver, ZeroScaledNormalsGiveZeroEverywhere) {
    const auto mesh = make_icosphere(2);
    auto d_points = to_device(mesh.vertices);
    auto backend =
        VortanBackend<PointNormal>::CreateForSolver(d_points.get(), mesh.num_vertices(), 0);
    std::vector<float> queries = sphere_queries(100, 0.5);
    // Queries on points of the cloud too.
    queries.insert(queries.end(), mesh.vertices.begin(), mesh.vertices.begin() + 30);
    for (float w : exact(*backend, queries)) EXPECT_EQ(w, 0.0f);
}

TEST(BackendNormals, TriangleEnginesStoreNone) {
    const std::vector<float> soup = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    auto d_soup = to_device(soup);
    auto triangles = VortanBackend<Triangle>::CreateFromTriangles(d_soup.get(), 1, 0);
    expect_runtime_error([&] { triangles->get_normals(); },
                         "Normals are not explicitly stored for triangle based geometry.");
}

TEST(BackendLifetime, DestructionWaitsForQueriesInFlight) {
    // Enough exact work that the query is still running when the backend goes.
    const auto mesh = make_icosphere(3);
    auto d_vertices = to_device(mesh.vertices);
    auto d_indices = to_device(mesh.indices);
    auto backend = VortanBackend<Triangle>::CreateFromMesh(
        d_vertices.get(), mesh.num_vertices(), d_indices.get(), mesh.num_triangles(), 0);
    // 1024 queries against 1280 triangles, about 1.3 million pairs.
    const std::vector<float> queries = sphere_queries(1024, 0.5);
    auto d_queries = to_device(queries);
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    // The result must not be read or the stream synchronized before the reset below, or the query
    // would already be finished and the test would show nothing.
    DeviceArray<float> result = backend->brute_force(d_queries.get(), 1024, -1.0f, handle(stream));

    backend.reset();
    // cudaStreamQuery reports the state without waiting, so success here means the destructor did
    // the waiting.
    EXPECT_EQ(cudaStreamQuery(stream), cudaSuccess);  // the query finished before the arrays went
    for (float w : to_host(result.get(), 1024)) EXPECT_NEAR(w, 1.0f, 1e-4f);
    // Released by hand, because at the end of the scope it would be freed only after its stream
    // was destroyed.
    result.reset();
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

}  // namespace
