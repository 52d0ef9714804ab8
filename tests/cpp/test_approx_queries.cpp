// Approximate queries through the tree: the limits beta = inf (exact sums) and beta = 0
// (the root's expansion), the single-leaf path, independence of query order, stream and
// grid, deep trees, failure handling, and accuracy against double-precision references on
// closed and open meshes and point clouds at several scales.
#include "cuda_check.h"
#include "query_fixtures.h"
#include "scoped_environment.h"
#include "test_support.h"
#include "vortan_cuda.h"

#include <hostcuda/testing.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace vortan_test::queries;

// ---------------------------------------------------------------------------------------

TEST(ApproximateQueries, InfiniteBetaIsTheExactSumLeafByLeaf) {
    const Soup soup = closed_mesh(1.0, 3);
    const Cloud cloud = sphere_cloud(1000);
    std::vector<float> queries = test_queries(1.0, 1);
    queries.resize(3 * 300);
    auto triangles = build(soup);
    auto points = build(cloud);
    const std::vector<float> t_tree = approximate(*triangles, queries, kInf);
    const std::vector<float> t_exact = exact(*triangles, queries);
    const std::vector<float> p_tree = approximate(*points, queries, kInf);
    const std::vector<float> p_exact = exact(*points, queries);
    for (std::size_t i = 0; i < t_tree.size(); ++i) {
        EXPECT_NEAR(t_tree[i], t_exact[i], 2e-6) << i;
        EXPECT_NEAR(p_tree[i], p_exact[i], 2e-6 + 1e-6 * std::fabs(p_exact[i])) << i;
    }
}

// With beta = 0 every query takes the root's expansion: one far-field evaluation of the
// whole geometry about its weighted centre, the mean of a point cloud's points. A cap of
// the sphere's points, seen from twice its radius: the result is the double-precision
// series of all points about that centre (to the storage precision), which differs
// visibly from the exact sum this close.
TEST(ApproximateQueries, ZeroBetaTakesTheRootExpansion) {
    const Cloud sphere = sphere_cloud(2000);
    Cloud cloud;
    for (std::size_t i = 0; i < sphere.count(); ++i) {
        if (sphere.points[3 * i + 2] > 0.2f) {
            cloud.points.insert(cloud.points.end(), &sphere.points[3 * i], &sphere.points[3 * i + 3]);
            cloud.normals.insert(cloud.normals.end(), &sphere.normals[3 * i], &sphere.normals[3 * i + 3]);
        }
    }
    DVec centre{0, 0, 0};
    for (std::size_t i = 0; i < cloud.count(); ++i) {
        for (int k = 0; k < 3; ++k) centre[k] += cloud.points[3 * i + k] / double(cloud.count());
    }
    double a[3] = {}, b[3][3] = {}, s[3][3][3] = {}, radius = 0.0;
    for (std::size_t i = 0; i < cloud.count(); ++i) {
        const DVec d = sub(at(cloud.points, i), centre);
        const DVec n = at(cloud.normals, i);
        radius = std::max(radius, std::sqrt(dot(d, d)));
        for (int j = 0; j < 3; ++j) {
            a[j] += n[j];
            for (int x = 0; x < 3; ++x) {
                b[x][j] += d[x] * n[j];
                for (int y = 0; y < 3; ++y) s[x][y][j] += 0.5 * d[x] * d[y] * n[j];
            }
        }
    }
    double sum_a = 0, sum_b = 0, sum_s = 0;
    for (int i = 0; i < 3; ++i) {
        sum_a += std::fabs(a[i]);
        for (int j = 0; j < 3; ++j) {
            sum_b += std::fabs(b[i][j]);
            for (int k = 0; k < 3; ++k) sum_s += std::fabs(s[i][j][k]);
        }
    }
    auto series = [&](DVec q) {
        const DVec dd = sub(centre, q);
        const double r = std::sqrt(dot(dd, dd));
        const DVec u{dd[0] / r, dd[1] / r, dd[2] / r};
        double zero = 0, tr = 0, quad = 0, c = 0, v = 0, w = 0;
        for (int i = 0; i < 3; ++i) {
            zero += a[i] * u[i];
            tr += b[i][i];
            for (int j = 0; j < 3; ++j) {
                quad += u[i] * b[i][j] * u[j];
                v += s[i][j][j] * u[i];
                w += s[j][j][i] * u[i];
                for (int k = 0; k < 3; ++k) c += s[i][j][k] * u[i] * u[j] * u[k];
            }
        }
        return (zero / (r * r) + (tr - 3 * quad) / (r * r * r) +
                (15 * c - 6 * v - 3 * w) / (r * r * r * r)) / (4.0 * kPi);
    };
    // On a sphere of twice the cap's radius about its centre.
    std::vector<float> queries;
    for (int i = 0; i < 70; ++i) {
        const double z = 1.0 - (2.0 * i + 1.0) / 70.0, rho = std::sqrt(1.0 - z * z), phi = 2.4 * i;
        const DVec dir{rho * std::cos(phi), rho * std::sin(phi), z};
        for (int k = 0; k < 3; ++k) queries.push_back(float(centre[k] + 2.0 * radius * dir[k]));
    }
    auto points = build(cloud);
    const std::vector<float> root = approximate(*points, queries, 0.0f);
    const double r = 2.0 * radius;
    // Half precision keeps 11 significant bits of each stored and computed term.
    const double tolerance =
        (8e-3 * sum_a / (r * r) + 2e-2 * sum_b / (r * r * r) + 0.3 * sum_s / (r * r * r * r)) /
        (4.0 * kPi);
    double largest_truncation = 0.0, largest_deviation = 0.0;
    for (std::size_t i = 0; i < root.size(); ++i) {
        const DVec q = at(queries, i);
        const double expected = series(q);
        EXPECT_NEAR(root[i], expected, tolerance) << i;
        largest_deviation = std::max(largest_deviation, std::fabs(root[i] - expected));
        largest_truncation =
            std::max(largest_truncation, std::fabs(expected - reference(cloud, q, 0.004)));
    }
    // The series, not the exact sum: the result follows the one, far from the other.
    EXPECT_GT(largest_truncation, 10 * largest_deviation);
}

TEST(ApproximateQueries, SmallEnginesAndOddQueryCounts) {
    const Cloud cloud = sphere_cloud(33);
    const Soup soup = closed_mesh();
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{32}, std::size_t{33}}) {
        Cloud part;
        part.points.assign(cloud.points.begin(), cloud.points.begin() + 3 * n);
        part.normals.assign(cloud.normals.begin(), cloud.normals.begin() + 3 * n);
        Soup tris;
        tris.triangles.assign(soup.triangles.begin(), soup.triangles.begin() + 9 * n);
        auto points = build(part);
        auto triangles = build(tris);
        for (std::size_t q : {std::size_t{1}, std::size_t{31}, std::size_t{33}, std::size_t{70}}) {
            std::vector<float> queries = test_queries(1.0, unsigned(q));
            queries.resize(3 * q);
            const std::vector<float> p = approximate(*points, queries);
            const std::vector<float> p_exact = exact(*points, queries);
            const std::vector<float> t = approximate(*triangles, queries);
            const std::vector<float> t_exact = exact(*triangles, queries);
            for (std::size_t i = 0; i < q; ++i) {
                if (n == 0) {
                    EXPECT_EQ(p[i], 0.0f);
                    EXPECT_EQ(t[i], 0.0f);
                    continue;
                }
                // One leaf is summed exactly; 33 primitives already use the tree.
                const double tolerance = n <= 32 ? 1e-6 : 5e-3;
                EXPECT_NEAR(p[i], p_exact[i], tolerance + 1e-6 * std::fabs(p_exact[i]))
                    << "n " << n << " q " << q << " i " << i;
                EXPECT_NEAR(t[i], t_exact[i], tolerance) << "n " << n << " q " << q << " i " << i;
            }
        }
    }
    auto empty = build(Cloud{});
    const float* any = reinterpret_cast<const float*>(&cloud);
    EXPECT_EQ(empty->compute(any, 0, -1.0f, -1.0f, 0).get(), nullptr);
}

// The kernel's bits do not depend on the warps a query shares, the grid or the thread
// schedule (the native walk's independence is tested with the native suite).
TEST(ApproximateQueries, BitIdenticalWhateverTheOrderStreamOrGrid) {
    const vortan_test::ScopedEmulatedExecution emulated;
    const Soup soup = open_mesh();
    auto triangles = build(soup);
    std::vector<float> queries = test_queries(1.0, 5);
    queries.erase(queries.begin() + 3 * 100, queries.begin() + 3 * 400);  // 100 far, 200 near
    const std::vector<float> reference_run = approximate(*triangles, queries);

    // Reversed and shuffled query order: each query's result is unchanged.
    const std::size_t q = queries.size() / 3;
    std::vector<std::size_t> order(q);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(9));
    std::vector<float> permuted;
    for (std::size_t i : order) permuted.insert(permuted.end(), &queries[3 * i], &queries[3 * i + 3]);
    const std::vector<float> shuffled = approximate(*triangles, permuted);
    for (std::size_t k = 0; k < q; ++k) EXPECT_EQ(shuffled[k], reference_run[order[k]]) << k;

    cudaStream_t first = nullptr, second = nullptr;
    ASSERT_EQ(cudaStreamCreate(&first), cudaSuccess);
    ASSERT_EQ(cudaStreamCreateWithFlags(&second, cudaStreamNonBlocking), cudaSuccess);
    EXPECT_EQ(approximate(*triangles, queries, -1.0f, -1.0f, first), reference_run);
    EXPECT_EQ(approximate(*triangles, queries, -1.0f, -1.0f, second), reference_run);
    EXPECT_EQ(cudaStreamDestroy(first), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(second), cudaSuccess);

    for (int multiprocessors : {1, 3}) {
        const vortan_test::ScopedMultiprocessorCount scope(multiprocessors);
        EXPECT_EQ(approximate(*triangles, queries), reference_run) << multiprocessors;
    }
    for (const hostcuda::testing::Schedule& schedule : hostcuda::testing::test_schedules) {
        const hostcuda::testing::ScopedSchedule scope(schedule);
        EXPECT_EQ(approximate(*triangles, queries), reference_run);
    }
}

// Queries on a non-blocking stream make no call that serialises the device (cudaMalloc,
// cudaFree, cudaDeviceSynchronize, anything on the legacy default stream) and never wait
// on the host (stream, event or device synchronisation, a synchronous copy): the result,
// the query temporaries and the sort's own temporary storage are all stream-ordered and
// the query order is sorted on the stream, so one engine's queries never stall the work
// of other streams, nor their caller. In both executions; the answers are right.
TEST(ApproximateQueries, QueriesOnANonBlockingStreamNeverWait) {
    const Soup soup = closed_mesh(1.0, 3);
    const Cloud cloud = sphere_cloud(1000);
    auto triangles = build(soup);
    auto points = build(cloud);
    const std::vector<float> queries = test_queries(1.0, 3);
    const std::size_t q = queries.size() / 3;
    auto d_queries = to_device(queries);
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);  // construction is done

    for (const char* execution : {"native", "emulated"}) {
        const vortan_test::ScopedEnvironment scope("VORTAN_HOST_EXECUTION", execution);
        const std::size_t synchronising = hostcuda::testing::device_synchronising_calls();
        const std::size_t waits = hostcuda::testing::host_waits();
        DeviceArray<float> results[] = {
            triangles->compute(d_queries.get(), q, -1.0f, -1.0f, handle(stream)),
            points->compute(d_queries.get(), q, -1.0f, -1.0f, handle(stream)),
            triangles->brute_force(d_queries.get(), q, -1.0f, handle(stream)),
            points->brute_force(d_queries.get(), q, -1.0f, handle(stream)),
        };
        EXPECT_EQ(hostcuda::testing::device_synchronising_calls(), synchronising) << execution;
        EXPECT_EQ(hostcuda::testing::host_waits(), waits) << execution;

        ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
        for (const DeviceArray<float>& result : results) {
            const std::vector<float> values = to_host(result.get(), q);
            for (std::size_t i = 0; i < q; ++i) {
                const DVec p = at(queries, i);
                if (dot(p, p) < 0.64 || dot(p, p) > 1.44) {  // clear of the surface
                    EXPECT_NEAR(values[i], dot(p, p) < 1.0 ? 1.0f : 0.0f, 2e-2f) << execution << " " << i;
                }
            }
        }
        for (DeviceArray<float>& result : results) result.reset();
        ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    }
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

// Points spaced geometrically along a line make a binary tree about as deep as the code
// has bits: a traversal that pushed every child would need far more than 64 entries.
TEST(ApproximateQueries, DeepTreeOfAGeometricLineOfPoints) {
    Cloud cloud;
    const std::size_t n = 32000;
    for (std::size_t i = 0; i < n; ++i) {
        const float x = std::ldexp(1.0f, -static_cast<int>(i / 500)) * (1.0f + 0.001f * (i % 500));
        cloud.points.insert(cloud.points.end(), {x, 0.0f, 0.0f});
        cloud.normals.insert(cloud.normals.end(), {0.0f, 1e-3f, 0.0f});
    }
    auto points = build(cloud);
    std::vector<float> queries;
    for (int i = 0; i < 160; ++i) {
        const float x = std::ldexp(1.0f, -(i % 40)) * 1.3f;
        queries.insert(queries.end(), {x, 0.05f * float(1 + i % 3), 0.01f * float(i % 5)});
    }
    const std::vector<float> tree = approximate(*points, queries, -1.0f, 1e-6f);
    const std::vector<float> brute = exact(*points, queries, 1e-6f);
    for (std::size_t i = 0; i < tree.size(); ++i) {
        ASSERT_TRUE(std::isfinite(tree[i])) << i;
        EXPECT_NEAR(tree[i], brute[i], 1e-2 + 1e-2 * std::fabs(brute[i])) << i;
    }
}

// 64 coincident points make a leaf of radius 0: a query 1 um away is inside twice the
// regularisation scale of every one of them and must be summed exactly.
TEST(ApproximateQueries, CoincidentPointsNextToTheQueryStayExact) {
    Cloud cloud = sphere_cloud(2000);
    for (int i = 0; i < 64; ++i) {
        cloud.points.insert(cloud.points.end(), {0.25f, 0.5f, 0.0f});
        cloud.normals.insert(cloud.normals.end(), {0.0f, 0.0f, 1e-3f});
    }
    auto points = build(cloud);
    const std::vector<float> queries = {0.25f, 0.5f, -1e-6f, 0.25f, 0.5f, 1e-6f, 0.3f, 0.5f, 0.0f};
    const std::vector<float> tree = approximate(*points, queries);
    const std::vector<float> brute = exact(*points, queries);
    // The bound of the method for points at the default beta; expanded, the coincident
    // points alone would give about 5e8 here.
    for (std::size_t i = 0; i < tree.size(); ++i) EXPECT_NEAR(tree[i], brute[i], 1e-2) << i;
}

// CUDA refuses a launch on a stream of another device than the engine's: the query
// prints the runtime error line, raises, and leaves nothing allocated on either device.
TEST(TwoDevicesApproximateQueries, FailedLaunchRaisesAndLeaksNothing) {
    auto triangles = build(closed_mesh());
    auto points = build(sphere_cloud(20));  // the single-leaf kernel
    std::vector<float> queries = test_queries(1.0, 3);
    queries.resize(3 * 100);
    auto d_queries = to_device(queries);
    cudaStream_t foreign = nullptr;
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&foreign), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::size_t live[2] = {hostcuda::testing::live_allocations(0),
                                 hostcuda::testing::live_allocations(1)};
    auto expect_raised = [&](auto& backend) {
        testing::internal::CaptureStderr();
        EXPECT_THROW((void)backend.compute(d_queries.get(), 100, -1.0f, -1.0f, handle(foreign)),
                     vortan_cuda::CudaRuntimeError);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("CUDA Runtime Error: "),
                  std::string::npos);
    };
    expect_raised(*triangles);
    expect_raised(*points);
    int current = -1;
    EXPECT_EQ(cudaGetDevice(&current), cudaSuccess);
    EXPECT_EQ(current, 0);
    for (int device : {0, 1}) {
        ASSERT_EQ(cudaSetDevice(device), cudaSuccess);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(hostcuda::testing::live_allocations(device), live[device]) << device;
    }
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    // The engines stay usable.
    EXPECT_EQ(approximate(*triangles, queries).size(), 100u);
    EXPECT_EQ(approximate(*points, queries).size(), 100u);
    EXPECT_EQ(cudaStreamDestroy(foreign), cudaSuccess);
}

// The kernels index queries and primitives with 32-bit positions: larger counts are
// refused by both queries and the factories before anything is allocated (the pointers
// are never read).
TEST(ApproximateQueries, RefusesCountsBeyondThirtyTwoBitPositions) {
    auto triangles = build(closed_mesh(1.0, 1));
    const float* any = nullptr;
    const std::size_t allocations_before = hostcuda::testing::allocation_count();
    auto expect_refused = [](auto&& call, const std::string& message) {
        try {
            call();
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {  // ValueError in Python
            EXPECT_EQ(std::string(e.what()), message);
        }
    };
    expect_refused([&] { (void)triangles->compute(any, std::size_t{1} << 32, -1.0f, -1.0f, 0); },
                   "compute: 4294967296 query points exceed the supported 2147483648.");
    // Beyond 2^32 the exact kernel's 32-bit count would wrap and leave results unwritten.
    expect_refused([&] { (void)triangles->brute_force(any, (std::size_t{1} << 32) + 5, -1.0f, 0); },
                   "brute_force: 4294967301 query points exceed the supported 2147483648.");
    expect_refused([&] { (void)triangles->brute_force(any, MAX_QUERIES + 1, -1.0f, 0); },
                   "brute_force: 2147483649 query points exceed the supported 2147483648.");
    testing::internal::CaptureStdout();
    expect_refused([&] { (void)VortanBackend<PointNormal>::CreateFromPoints(any, any, (std::size_t{1} << 31) + 1, 0); },
                   "2147483649 primitives exceed the supported 2147483648.");
    expect_refused([&] { (void)VortanBackend<Triangle>::CreateFromTriangles(any, std::size_t{1} << 33, 0); },
                   "8589934592 primitives exceed the supported 2147483648.");
    // The per-vertex sums count a mesh's vertices in 32 bits.
    expect_refused([&] { (void)VortanBackend<Triangle>::CreateFromMesh(any, std::size_t{1} << 32, nullptr, 1, 0); },
                   "4294967296 vertices exceed the supported 2147483648.");
    expect_refused([&] { (void)triangles->signed_distance(any, MAX_QUERIES + 1, -1.0f, -1.0f, INFINITY, 0); },
                   "signed_distance: 2147483649 query points exceed the supported 2147483648.");
    expect_refused([&] { (void)triangles->gradient(any, std::size_t{1} << 40, -1.0f, -1.0f, 0); },
                   "gradient: 1099511627776 query points exceed the supported 2147483648.");
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(hostcuda::testing::allocation_count(), allocations_before);
}

// ---------------------------------------------------------------------------------------
// Accuracy against double precision at unit scale and scaled by 1000 and 1/1000 (the
// regularisation scale of points scaled along): the bounds of the method, at the default
// beta and at beta = 4, and the inside/outside verdict of brute force, natively (with the
// native walk's refinement below the leaves) and through the emulated kernels.

struct Bounds {
    double max, mean;
};

// For the native walk and the emulated kernels alike.
template <typename Shape, typename Reference>
void check_accuracy(const char* name, const Shape& shape, double scale, float epsilon,
                    Bounds at_default, Reference&& reference_at) {
    auto backend = build(shape);
    const std::vector<float> queries = test_queries(scale, 11);
    std::vector<double> expected(queries.size() / 3);
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = reference_at(at(queries, i));
    for (const char* execution : {"native", "emulated"}) {
        const vortan_test::ScopedEnvironment scope("VORTAN_HOST_EXECUTION", execution);
        const std::vector<float> brute = exact(*backend, queries, epsilon);
        cudaStream_t stream = nullptr;  // non-blocking: only the construction event orders it
        ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
        for (float beta : {-1.0f, 4.0f}) {
            const Bounds bounds = beta < 0 ? at_default : Bounds{5e-4, 5e-5};
            const std::vector<float> values = approximate(*backend, queries, beta, epsilon, stream);
            const Errors e = errors(values, expected);
            EXPECT_LE(e.max, bounds.max) << execution << " " << name << " scale " << scale << " beta " << beta;
            EXPECT_LE(e.mean, bounds.mean) << execution << " " << name << " scale " << scale << " beta " << beta;
            for (std::size_t i = 0; i < values.size(); ++i) {
                if (std::fabs(brute[i] - 0.5) > 0.01) {
                    EXPECT_EQ(values[i] > 0.5f, brute[i] > 0.5f)
                        << execution << " " << name << " scale " << scale << " beta " << beta
                        << " query " << i;
                }
            }
        }
        EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    }
}

TEST(ApproximateAccuracy, ClosedAndOpenMeshesAndPointCloudsAtEveryScale) {
    for (double scale : {1.0, 1000.0, 0.001}) {
        const Soup closed = closed_mesh(scale);
        check_accuracy("closed mesh", closed, scale, -1.0f, Bounds{5e-3, 5e-4},
                       [&](DVec q) { return reference(closed, q); });
        const Soup open = open_mesh(scale);
        check_accuracy("open mesh", open, scale, -1.0f, Bounds{5e-3, 5e-4},
                       [&](DVec q) { return reference(open, q); });
        const Cloud cloud = sphere_cloud(4000, scale);
        const float epsilon = static_cast<float>(0.004 * scale);
        check_accuracy("point cloud", cloud, scale, epsilon, Bounds{1e-2, 1e-3},
                       [&](DVec q) { return reference(cloud, q, double(epsilon)); });
    }
}

// Scaling by a power of two is exact in every float and half operation of construction
// and query alike, so while every box, radius and coordinate stays a normal half (and the
// boxes' squared half-diagonals finite) the results are the unit-scale ones bit for bit:
// the same tree, the same accepted expansions, the same work per query.
TEST(ApproximateAccuracy, PowerOfTwoScalesGiveTheUnitScaleResults) {
    const std::vector<float> queries = test_queries(1.0, 17);
    const std::vector<float> unit = approximate(*build(closed_mesh()), queries);
    const std::vector<float> unit_points = approximate(*build(sphere_cloud(3000)), queries);
    for (int k : {2, 5}) {
        const double scale = std::ldexp(1.0, k);
        std::vector<float> scaled_queries = queries;
        for (float& x : scaled_queries) x = static_cast<float>(x * scale);
        EXPECT_EQ(approximate(*build(closed_mesh(scale)), scaled_queries), unit) << k;
        EXPECT_EQ(approximate(*build(sphere_cloud(3000, scale)), scaled_queries, -1.0f,
                              static_cast<float>(0.004 * scale)),
                  unit_points)
            << k;
    }
}

// ---------------------------------------------------------------------------------------
// Every finite float scale. Each engine computes in its own unit (the scene's extent
// brought into [8, 16) by a power of two), so the same shape at any scale, with its
// queries (and epsilon) scaled along, gives the unit-scale winding numbers: brute force
// up to the rounding of the scaled inputs, compute within the method's accuracy.

TEST(EveryFloatScale, ScaledSphereAndQueriesGiveTheUnitScaleWindingNumbers) {
    const Soup unit_soup = closed_mesh(1.0, 2);  // 320 triangles
    ASSERT_EQ(unit_soup.count(), 320u);
    const std::vector<float> unit_queries = test_queries(1.0, 19);
    std::vector<double> expected(unit_queries.size() / 3);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        expected[i] = reference(unit_soup, at(unit_queries, i));
    }
    auto unit = build(unit_soup);
    const std::vector<float> unit_exact = exact(*unit, unit_queries);
    const std::vector<float> unit_tree = approximate(*unit, unit_queries);
    for (double scale : {1e-30, 1e-12, 3e12, 1e13, 1e20, 1e30}) {
        SCOPED_TRACE(testing::Message() << "scale " << scale);
        std::vector<float> queries = unit_queries;
        for (float& x : queries) x = static_cast<float>(x * scale);
        auto scaled = build(closed_mesh(scale, 2));
        const std::vector<float> brute = exact(*scaled, queries);
        const std::vector<float> tree = approximate(*scaled, queries);
        std::size_t inside = 0;
        for (std::size_t i = 0; i < brute.size(); ++i) {
            // The scaled inputs are the unit ones rounded once more (relative 2^-24):
            // a few units in the last place.
            EXPECT_NEAR(brute[i], unit_exact[i], 5e-7) << "brute force, query " << i;
            EXPECT_NEAR(tree[i], unit_tree[i], 5e-3) << "compute, query " << i;
            inside += brute[i] > 0.5f ? 1 : 0;
        }
        const Errors e = errors(tree, expected);
        EXPECT_LE(e.max, 5e-3);
        EXPECT_LE(e.mean, 5e-4);
        EXPECT_GT(inside, 100u);
    }
}

// Point clouds: normals are areas (s^2 of a length). Where the scaled areas are floats
// (1e-16, 1e18) the sphere gives 1 inside and 0 outside, exactly and approximately. At
// 1e-30 and 1e30 they are not (1e-60 and 1e60), so there the normals are scaled like
// lengths and the exact winding number is 1 / scale inside: finite, and the unit-scale
// value. (Such normals are 1e30 times too small for their spacing; the half-precision
// expansions of compute do not cover that, see the far-field note in engine_units.h.)
TEST(EveryFloatScale, ScaledPointCloudGivesOneInsideAndZeroOutside) {
    const Cloud unit_cloud = sphere_cloud(2000);
    struct Case {
        double scale;
        int normal_power;  // the normals are scaled by scale^normal_power
    };
    const Case cases[] = {{1e-16, 2}, {1e18, 2}, {1e-30, 1}, {1e30, 1}};
    // Inside at radius 0.5, outside at 2.
    const std::vector<float> unit_queries = {0.5f, 0, 0, 0, -0.5f, 0, 0.2f, 0.2f, 0.3f,
                                             2, 0, 0,    0, 0, -2,    1.5f, 1.5f, 0};
    const std::vector<double> expected = {1, 1, 1, 0, 0, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "scale " << c.scale);
        Cloud cloud = unit_cloud;
        for (float& x : cloud.points) x = static_cast<float>(x * c.scale);
        for (float& x : cloud.normals) x = static_cast<float>(x * std::pow(c.scale, c.normal_power));
        std::vector<float> queries = unit_queries;
        for (float& x : queries) x = static_cast<float>(x * c.scale);
        const float epsilon = static_cast<float>(0.004 * c.scale);
        auto backend = build(cloud);
        // The winding number times scale^(normal_power - 2), in double.
        const double unit = std::pow(c.scale, c.normal_power - 2);
        const std::vector<float> brute = exact(*backend, queries, epsilon);
        const std::vector<float> tree = approximate(*backend, queries, -1.0f, epsilon);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_NEAR(brute[i] / unit, expected[i], 1e-3) << "brute force, query " << i;
            if (c.normal_power == 2) {
                EXPECT_NEAR(tree[i] / unit, expected[i], 1e-2) << "compute, query " << i;
            }
        }
    }
}

// A query with a NaN or infinite coordinate gets NaN; every other query of the same call
// gets exactly what it gets without it.
TEST(EveryFloatScale, NonFiniteQueriesGiveNaNAtTheirOwnIndexOnly) {
    auto triangles = build(closed_mesh(1.0, 3));
    auto points = build(sphere_cloud(1000));
    std::vector<float> finite = test_queries(1.0, 23);
    finite.resize(3 * 100);
    std::vector<float> hostile = finite;
    const std::size_t bad[] = {5, 9, 13, 14, 70};
    hostile[3 * 5] = kInf;
    hostile[3 * 9 + 1] = -kInf;
    hostile[3 * 13 + 2] = std::nanf("");
    hostile[3 * 14] = std::nanf("");
    hostile[3 * 14 + 1] = kInf;
    hostile[3 * 70 + 2] = -kInf;
    auto check = [&](const std::vector<float>& got, const std::vector<float>& want,
                     const char* what) {
        for (std::size_t i = 0; i < want.size(); ++i) {
            if (std::find(std::begin(bad), std::end(bad), i) != std::end(bad)) {
                EXPECT_TRUE(std::isnan(got[i])) << what << " query " << i << ": " << got[i];
            } else {
                EXPECT_EQ(got[i], want[i]) << what << " query " << i;
            }
        }
    };
    check(approximate(*triangles, hostile), approximate(*triangles, finite), "triangles compute");
    check(exact(*triangles, hostile), exact(*triangles, finite), "triangles brute force");
    check(approximate(*points, hostile), approximate(*points, finite), "points compute");
    check(exact(*points, hostile), exact(*points, finite), "points brute force");
    // At most 32 primitives: the single-leaf path.
    auto small = build(closed_mesh(1.0, 0));
    check(approximate(*small, hostile), approximate(*small, finite), "single leaf compute");
}

}  // namespace
