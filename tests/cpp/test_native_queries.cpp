// Native queries on the host target: agreement with the emulated kernels, the same
// decisions as the kernel below the leaves too (primitives summed exactly, query by query)
// and, without that refinement, the decisions of a plain recursive model (the refined
// walk's accuracy is the table of test_approx_queries.cpp, which runs it through the
// backend), the same bits for any thread count and query order, the small cases, exact sums
// against double precision, and the SSE2 build of the arithmetic against the AVX2 one.
#include "backend_test_access.h"
#include "engine_units.h"
#include "cpu/simd_level.h"
#include "cpu/traversal.h"
#include "kernels/traversal.h"
#include "ops/node_approx.h"
#include "query_fixtures.h"
#include "scoped_environment.h"
#include "test_support.h"
#include "vortan_cuda.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>
#include <random>
#include <string>
#include <vector>

using vortan::regularisation_clearance;
using vortan::to_engine_length;
using vortan::to_engine_units;

namespace {

using namespace vortan_test::queries;
using vortan::cpu::QueryWork;
using vortan_test::ScopedEnvironment;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

template <typename T>
struct NativeRun {
    std::vector<float> values;
    std::vector<QueryWork> work;
};

// The native walk called directly on the backend's arrays, with its work per query.
template <typename T>
NativeRun<T> native_walk(const VortanBackend<T>& backend, const std::vector<float>& queries,
                         float beta, bool refine = true) {
    using Access = VortanBackendTestAccess<T>;
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::size_t q = queries.size() / 3;
    const uint32_t leaves = static_cast<uint32_t>((backend.point_count() + 31) / 32);
    NativeRun<T> run{std::vector<float>(q), std::vector<QueryWork>(q)};
    ComputeWindingNumbersParams<T> p{};
    p.queries = reinterpret_cast<const Vec3*>(queries.data());
    p.nodes = Access::bvh8_nodes(backend);
    p.leaf_pointers = Access::leaf_pointers(backend);
    p.node_coefficients = Access::node_coefficients(backend);
    p.leaf_coefficients = Access::leaf_coefficients(backend);
    p.leaf_aabbs = Access::binary_aabbs(backend) + (leaves - 1);
    p.geometry = SoAView<T>{Access::geometry(backend), backend.point_count()};
    p.num_queries = static_cast<uint32_t>(q);
    p.num_primitives = static_cast<uint32_t>(backend.point_count());
    p.output = run.values.data();
    p.beta = beta;
    p.epsilon = DEFAULT_EPSILON;
    p.engine_scale = Access::engine_scale(backend);
    vortan::cpu::compute_winding_numbers<T>(p, run.work.data(), refine);
    return run;
}

// The decisions down to the leaves as a plain recursion over the finished tree (read
// back): a group that passes the far-field test is one expansion, a near leaf's primitives
// are summed exactly, a near node's children are visited. The far-field test is the kernels' own.
template <typename T>
std::vector<QueryWork> modelled_work(const VortanBackend<T>& backend,
                                     const std::vector<float>& queries, float beta) {
    using Access = VortanBackendTestAccess<T>;
    const std::size_t n = backend.point_count();
    const std::size_t leaves = (n + 31) / 32;
    const uint32_t nodes = vortan_test::to_host(Access::bvh8_node_count(backend), 1)[0];
    const auto tree = vortan_test::to_host(Access::bvh8_nodes(backend), nodes);
    const auto pointers = vortan_test::to_host(Access::leaf_pointers(backend), nodes);
    const auto boxes = vortan_test::to_host(Access::binary_aabbs(backend) + (leaves - 1), leaves);
    const float s = Access::engine_scale(backend);  // the tree is in engine units
    const float clearance = regularisation_clearance<T>(to_engine_length(DEFAULT_EPSILON, s));
    std::vector<QueryWork> work(queries.size() / 3);
    for (std::size_t i = 0; i < work.size(); ++i) {
        const Vec3 q = to_engine_units(Vec3{queries[3 * i], queries[3 * i + 1], queries[3 * i + 2]}, s);
        auto far = [&](const AABB& box) {
            return should_node_be_approximated(q, box, beta * beta) &&
                   is_clear_of_regularisation(q, box, clearance);
        };
        auto visit = [&](auto&& self, uint32_t node) -> void {
            if (far(tree[node].getAABB())) {
                ++work[i].expansions;
                return;
            }
            uint32_t internal = tree[node].child_base;
            for (uint32_t slot = 0; slot < 8; ++slot) {
                const ChildType type = tree[node].getChildMeta(slot);
                if (type == ChildType::Leaf) {
                    const auto leaf = static_cast<std::size_t>(pointers[node].leaf_index[slot]);
                    if (far(boxes[leaf])) {
                        ++work[i].expansions;
                    } else {
                        work[i].exact += std::min<std::size_t>(32, n - 32 * leaf);
                    }
                } else if (type == ChildType::Internal) {
                    self(self, internal++);
                }
            }
        };
        visit(visit, 0);
    }
    return work;
}

// The emulated kernel called directly on the backend's arrays (the records construction
// packed included), queries taken in `order` (their given order when empty): its results
// and the primitives each query summed exactly, at the queries' own indices.
template <typename T>
std::pair<std::vector<float>, std::vector<uint32_t>> kernel_walk(const VortanBackend<T>& backend,
                                                                 const std::vector<float>& queries,
                                                                 std::vector<uint32_t> order = {}) {
    const std::size_t q = queries.size() / 3;
    if (order.empty()) {
        order.resize(q);
        std::iota(order.begin(), order.end(), 0u);
    }
    const auto d_queries = vortan_test::to_device(queries);
    const auto d_order = vortan_test::to_device(order);
    const auto d_counter = vortan_test::device_alloc<uint32_t>(1);
    const auto d_output = vortan_test::device_alloc<float>(q);
    const auto d_terms = vortan_test::device_alloc<uint32_t>(q);
    ComputeWindingNumbersParams<T> p = VortanBackendTestAccess<T>::params(backend);
    p.queries = reinterpret_cast<const Vec3*>(d_queries.get());
    p.query_order = d_order.get();
    p.work_counter = d_counter.get();
    p.output = d_output.get();
    p.exact_terms = d_terms.get();
    p.num_queries = static_cast<uint32_t>(q);
    const cudaStream_t stream = nullptr;
    ::compute_winding_numbers<T>(p, 0, stream);
    return {vortan_test::to_host(d_output.get(), q), vortan_test::to_host(d_terms.get(), q)};
}

// The native walk on the same arrays, the packed records included.
template <typename T>
NativeRun<T> native_walk_packed(const VortanBackend<T>& backend, const std::vector<float>& queries) {
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::size_t q = queries.size() / 3;
    NativeRun<T> run{std::vector<float>(q), std::vector<QueryWork>(q)};
    ComputeWindingNumbersParams<T> p = VortanBackendTestAccess<T>::params(backend);
    p.queries = reinterpret_cast<const Vec3*>(queries.data());
    p.num_queries = static_cast<uint32_t>(q);
    p.output = run.values.data();
    vortan::cpu::compute_winding_numbers<T>(p, run.work.data());
    return run;
}

template <typename Backend>
std::vector<float> in_execution(const char* execution, const Backend& backend,
                                const std::vector<float>& queries, bool brute) {
    const ScopedEnvironment scope("VORTAN_HOST_EXECUTION", execution);
    return brute ? exact(backend, queries) : approximate(backend, queries);
}

std::vector<float> permuted(const std::vector<float>& queries, const std::vector<std::size_t>& order) {
    std::vector<float> out;
    for (std::size_t i : order) out.insert(out.end(), &queries[3 * i], &queries[3 * i + 3]);
    return out;
}

// ---------------------------------------------------------------------------------------

// Native and emulated differ only in rounding: the expansions in float against half and
// bfloat16 (the kernel's terms are good to about 1e-3 of the group's value), the exact
// sums in another order. Without the sub-groups, the native walk takes the model's
// decisions below.
TEST(NativeQueries, AgreeWithTheEmulatedKernelsAndTakeTheirDecisions) {
    const std::vector<float> queries = test_queries(1.0, 3);
    auto check = [&](const char* name, const auto& backend, float beta, double tolerance) {
        SCOPED_TRACE(name);
        const std::vector<float> native = in_execution("native", backend, queries, false);
        const std::vector<float> emulated = in_execution("emulated", backend, queries, false);
        for (std::size_t i = 0; i < native.size(); ++i) {
            EXPECT_NEAR(native[i], emulated[i], tolerance) << i;
        }
        const std::vector<float> native_brute = in_execution("native", backend, queries, true);
        const std::vector<float> emulated_brute = in_execution("emulated", backend, queries, true);
        for (std::size_t i = 0; i < native.size(); ++i) {
            EXPECT_NEAR(native_brute[i], emulated_brute[i], 2e-6 + 1e-6 * std::fabs(emulated_brute[i])) << i;
        }
        const auto walk = native_walk(backend, queries, beta);
        EXPECT_EQ(walk.values, native);  // the backend passes the walk what it was given
        // Without the refinement below the leaves, the decisions are the model's.
        const auto unrefined = native_walk(backend, queries, beta, false);
        const std::vector<QueryWork> model = modelled_work(backend, queries, beta);
        uint64_t expansions = 0, exact_unrefined = 0, exact_refined = 0;
        for (std::size_t i = 0; i < model.size(); ++i) {
            EXPECT_EQ(unrefined.work[i].exact, model[i].exact) << i;
            EXPECT_EQ(unrefined.work[i].expansions, model[i].expansions) << i;
            EXPECT_NEAR(unrefined.values[i], emulated[i], tolerance) << i;
            // Refinement only ever replaces a near leaf's exact terms by sub-groups.
            EXPECT_LE(walk.work[i].exact, model[i].exact) << i;
            EXPECT_GE(walk.work[i].expansions, model[i].expansions) << i;
            expansions += model[i].expansions;
            exact_unrefined += model[i].exact;
            exact_refined += walk.work[i].exact;
        }
        EXPECT_GT(expansions, model.size());  // the far field is used
        EXPECT_LT(exact_refined, exact_unrefined);  // and the refinement
    };
    check("closed mesh", *build(closed_mesh()), DEFAULT_BETA<Triangle>, 1e-3);
    check("open mesh", *build(open_mesh()), DEFAULT_BETA<Triangle>, 1e-3);
    check("point cloud", *build(sphere_cloud(4000)), DEFAULT_BETA<PointNormal>, 2e-3);
}

// Below a near leaf the kernel refines as the native walk does: its sub-groups, from the
// records construction packed, tested at sqrt(2) beta in the same operations. Every query
// then sums the same primitives exactly in both executions, and their results differ only
// by the kernel evaluating the expansions on half and bfloat16 pairs (the native walk
// widens the same stored terms to float) and summing in another order: here by at most
// 1.2e-4, a tenth of the method's error.
TEST(NativeQueries, KernelRefinesBelowTheLeavesAsTheNativeWalk) {
    const std::vector<float> queries = test_queries(1.0, 5);
    auto check = [&](const char* name, const auto& backend, float beta, double tolerance) {
        SCOPED_TRACE(name);
        const auto [values, terms] = kernel_walk(backend, queries);
        const auto native = native_walk_packed(backend, queries);
        const auto unrefined = native_walk(backend, queries, beta, false);
        uint64_t refined = 0, plain = 0;
        for (std::size_t i = 0; i < terms.size(); ++i) {
            EXPECT_EQ(terms[i], native.work[i].exact) << i;
            EXPECT_NEAR(values[i], native.values[i], tolerance) << i;
            refined += terms[i];
            plain += unrefined.work[i].exact;
        }
        EXPECT_LT(2 * refined, plain);  // the refinement takes most exact terms away
    };
    check("closed mesh", *build(closed_mesh()), DEFAULT_BETA<Triangle>, 2.5e-4);
    check("open mesh", *build(open_mesh()), DEFAULT_BETA<Triangle>, 2.5e-4);
    check("point cloud", *build(sphere_cloud(4000)), DEFAULT_BETA<PointNormal>, 4e-4);
}

// The kernel's two forms of a leaf's exact sum give a query the same bits, also when the
// warp's lanes need only some of the leaf's sub-groups: clusters of 32 queries just off the
// surface, one cluster per warp (near leaves summed query by query, only the sub-groups some
// lane needs), then the same queries spread so that a warp holds one query of each of 32
// clusters (near leaves shared transposed).
TEST(NativeQueries, KernelLeafSumsGiveTheSameBitsWhateverTheWarp) {
    constexpr std::size_t kClusters = 64, kLanes = 32;
    auto check = [&](const char* name, const auto& backend, const std::vector<float>& surface) {
        SCOPED_TRACE(name);
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> jitter(-0.02f, 0.02f);
        std::vector<float> queries;
        std::vector<uint32_t> spread;
        std::size_t const stride = surface.size() / 3 / kClusters;
        for (std::size_t c = 0; c < kClusters; ++c) {
            for (std::size_t l = 0; l < kLanes; ++l) {
                for (int d = 0; d < 3; ++d) queries.push_back(1.01f * surface[3 * c * stride + d] + jitter(rng));
            }
        }
        for (std::size_t l = 0; l < kLanes; ++l) {
            for (std::size_t c = 0; c < kClusters; ++c) spread.push_back(static_cast<uint32_t>(c * kLanes + l));
        }
        const auto [clustered, terms] = kernel_walk(backend, queries);
        const auto [interleaved, spread_terms] = kernel_walk(backend, queries, spread);
        uint64_t exact = 0;
        for (std::size_t i = 0; i < clustered.size(); ++i) {
            EXPECT_EQ(std::memcmp(&clustered[i], &interleaved[i], sizeof(float)), 0)
                << i << ": " << clustered[i] << " " << interleaved[i];
            EXPECT_EQ(terms[i], spread_terms[i]) << i;
            exact += terms[i];
        }
        EXPECT_GT(exact, 0u);  // near leaves were summed exactly
    };
    const Soup closed = closed_mesh();
    check("closed mesh", *build(closed), closed.triangles);
    const Cloud cloud = sphere_cloud(4000);
    check("point cloud", *build(cloud), cloud.points);
}

// An engine's first native queries build its query tree; queries enqueued at once on
// two streams of a fresh engine share one build and give the walk's bits.
TEST(NativeQueries, FirstQueriesOnTwoStreamsAtOnce) {
    const vortan_test::ScopedNativeExecution native;
    const std::vector<float> queries = test_queries(1.0, 4);
    const std::size_t q = queries.size() / 3;
    auto check = [&](const char* name, auto const& backend, float beta) {
        SCOPED_TRACE(name);
        auto d_queries = vortan_test::to_device(queries);
        cudaStream_t first = nullptr, second = nullptr;
        ASSERT_EQ(cudaStreamCreateWithFlags(&first, cudaStreamNonBlocking), cudaSuccess);
        ASSERT_EQ(cudaStreamCreateWithFlags(&second, cudaStreamNonBlocking), cudaSuccess);
        DeviceArray<float> a = backend->compute(d_queries.get(), q, -1.0f, -1.0f, handle(first));
        DeviceArray<float> b = backend->compute(d_queries.get(), q, -1.0f, -1.0f, handle(second));
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        const std::vector<float> expected = native_walk(*backend, queries, beta).values;
        EXPECT_EQ(vortan_test::to_host(a.get(), q), expected);
        EXPECT_EQ(vortan_test::to_host(b.get(), q), expected);
        EXPECT_EQ(cudaStreamDestroy(first), cudaSuccess);
        EXPECT_EQ(cudaStreamDestroy(second), cudaSuccess);
    };
    check("closed mesh", build(closed_mesh()), DEFAULT_BETA<Triangle>);
    check("point cloud", build(sphere_cloud(3000)), DEFAULT_BETA<PointNormal>);
}

// Each query's result depends on nothing but the query: 1, 2 and 7 threads and a shuffled
// query order give the same bits, for both kinds and both queries.
TEST(NativeQueries, SameBitsForAnyThreadCountAndQueryOrder) {
    const vortan_test::ScopedNativeExecution native;
    std::vector<float> queries = test_queries(1.0, 8);
    queries.resize(3 * 400);
    std::vector<std::size_t> order(queries.size() / 3);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(2));
    const std::vector<float> shuffled = permuted(queries, order);
    auto check = [&](const char* name, const auto& backend) {
        SCOPED_TRACE(name);
        for (bool brute : {false, true}) {
            std::vector<float> one_thread;
            {
                const ScopedEnvironment threads("VORTAN_NUM_THREADS", "1");
                one_thread = in_execution("native", backend, queries, brute);
            }
            for (const char* count : {"2", "7"}) {
                const ScopedEnvironment threads("VORTAN_NUM_THREADS", count);
                EXPECT_EQ(in_execution("native", backend, queries, brute), one_thread) << count;
                const std::vector<float> reordered = in_execution("native", backend, shuffled, brute);
                for (std::size_t k = 0; k < order.size(); ++k) {
                    ASSERT_EQ(reordered[k], one_thread[order[k]]) << count << " " << k;
                }
            }
        }
    };
    check("open mesh", *build(open_mesh()));
    check("point cloud", *build(sphere_cloud(3000)));
}

// No queries give no result; one leaf or fewer primitives are summed exactly; a query with
// a non-finite coordinate gets NaN and leaves its neighbours alone; an empty engine
// answers zeros.
TEST(NativeQueries, SmallEnginesSingleQueriesAndNonFiniteQueries) {
    const vortan_test::ScopedNativeExecution native;
    const Soup sphere = closed_mesh(1.0, 2);
    const Cloud cloud = sphere_cloud(40);
    std::vector<float> queries = test_queries(1.0, 4);
    queries.resize(3 * 5);
    queries[3 * 1 + 2] = kNaN;
    queries[3 * 3 + 0] = std::numeric_limits<float>::infinity();
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{32}, std::size_t{33}, std::size_t{100}}) {
        Soup soup;
        soup.triangles.assign(sphere.triangles.begin(), sphere.triangles.begin() + 9 * n);
        Cloud part;
        part.points.assign(cloud.points.begin(), cloud.points.begin() + 3 * std::min<std::size_t>(n, 40));
        part.normals.assign(cloud.normals.begin(), cloud.normals.begin() + 3 * std::min<std::size_t>(n, 40));
        auto triangles = build(soup);
        auto points = build(part);
        EXPECT_EQ(triangles->compute(queries.data(), 0, -1.0f, -1.0f, 0).get(), nullptr);
        EXPECT_EQ(points->brute_force(queries.data(), 0, -1.0f, 0).get(), nullptr);
        for (std::size_t q : {std::size_t{1}, std::size_t{5}}) {
            const std::vector<float> subset(queries.begin(), queries.begin() + 3 * q);
            const std::vector<std::vector<float>> triangle_results = {approximate(*triangles, subset), exact(*triangles, subset)};
            const std::vector<std::vector<float>> point_results = {approximate(*points, subset), exact(*points, subset)};
            for (std::size_t i = 0; i < q; ++i) {
                SCOPED_TRACE("n " + std::to_string(n) + " q " + std::to_string(q) + " i " + std::to_string(i));
                if (i == 1 || i == 3) {
                    for (const auto& r : triangle_results) EXPECT_TRUE(std::isnan(r[i]));
                    for (const auto& r : point_results) EXPECT_TRUE(std::isnan(r[i]));
                    continue;
                }
                const double t_expected = reference(soup, at(subset, i));
                const double p_expected = reference(part, at(subset, i), DEFAULT_EPSILON);
                // One leaf is summed exactly; more use the tree.
                const double tolerance = n <= 32 ? 1e-6 : 5e-3;
                EXPECT_NEAR(triangle_results[0][i], t_expected, tolerance);
                EXPECT_NEAR(triangle_results[1][i], t_expected, 1e-6);
                EXPECT_NEAR(point_results[0][i], p_expected, tolerance + 1e-6 * std::fabs(p_expected));
                EXPECT_NEAR(point_results[1][i], p_expected, 1e-6 + 1e-6 * std::fabs(p_expected));
                if (n == 0) {
                    EXPECT_EQ(triangle_results[0][i], 0.0f);
                    EXPECT_EQ(point_results[1][i], 0.0f);
                }
            }
        }
    }
}

// Brute force against double precision: a closed mesh (whole leaves), an open one whose
// last leaf is partial, a point cloud with a partial leaf, many tiles of primitives.
TEST(NativeQueries, BruteForceMatchesDoublePrecision) {
    const vortan_test::ScopedNativeExecution native;
    std::vector<float> queries = test_queries(1.0, 6);
    queries.erase(queries.begin() + 3 * 40, queries.begin() + 3 * 560);  // 40 in the box, 40 near
    const Soup closed = closed_mesh();
    const Soup open = open_mesh();
    const Cloud cloud = sphere_cloud(4003);
    ASSERT_NE(open.count() % 32, 0u);
    const std::vector<float> closed_values = exact(*build(closed), queries);
    const std::vector<float> open_values = exact(*build(open), queries);
    const std::vector<float> cloud_values = exact(*build(cloud), queries);
    for (std::size_t i = 0; i < queries.size() / 3; ++i) {
        const DVec q = at(queries, i);
        EXPECT_NEAR(closed_values[i], reference(closed, q), 1e-6) << i;
        EXPECT_NEAR(open_values[i], reference(open, q), 1e-6) << i;
        const double p = reference(cloud, q, DEFAULT_EPSILON);
        EXPECT_NEAR(cloud_values[i], p, 1e-6 + 1e-6 * std::fabs(p)) << i;
    }
}

// The SSE2 build of the arithmetic (what a processor without AVX2 runs) takes the same
// decisions and agrees with the AVX2 build within float rounding.
TEST(NativeQueries, Sse2BuildAgreesWithTheMachinesBuild) {
    const vortan_test::ScopedNativeExecution native;
    const std::vector<float> queries = test_queries(1.0, 12);
    auto check = [&](const char* name, const auto& backend, float beta) {
        SCOPED_TRACE(name);
        const auto machine = native_walk(backend, queries, beta);
        const std::vector<float> machine_brute = exact(backend, queries);
        const ScopedEnvironment sse2("VORTAN_SIMD_LEVEL", "sse2");
        ASSERT_EQ(vortan::cpu::simd_level(), vortan::cpu::SimdLevel::sse2);
        const auto fallback = native_walk(backend, queries, beta);
        const std::vector<float> fallback_brute = exact(backend, queries);
        for (std::size_t i = 0; i < machine.values.size(); ++i) {
            EXPECT_NEAR(fallback.values[i], machine.values[i], 1e-5) << i;
            EXPECT_NEAR(fallback_brute[i], machine_brute[i], 1e-6 + 1e-6 * std::fabs(machine_brute[i])) << i;
            EXPECT_EQ(fallback.work[i].exact, machine.work[i].exact) << i;
            EXPECT_EQ(fallback.work[i].expansions, machine.work[i].expansions) << i;
        }
    };
    check("closed mesh", *build(closed_mesh(1.0, 3)), DEFAULT_BETA<Triangle>);
    check("point cloud", *build(sphere_cloud(2000)), DEFAULT_BETA<PointNormal>);
}

}  // namespace
