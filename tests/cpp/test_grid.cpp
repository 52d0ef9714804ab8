// Grids that share the far field between cells: the native evaluation against double
// precision and against compute on the same cells (closed and open meshes, a point cloud,
// at scales x1/1000 and x1000), sub-blocks bit for bit equal to the whole grid and
// independent of the thread count, and the small and odd shapes.
#include "backend_test_access.h"
#include "cpu/grid.h"
#include "cpu/query_tree.h"
#include "query_fixtures.h"
#include "scoped_environment.h"
#include "test_support.h"
#include "vortan_cuda.h"

#include <hostcuda/testing.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

using vortan::GridParams;

namespace {

using namespace vortan_test::queries;
using vortan_test::ScopedEnvironment;

struct GridSpec {
    std::array<float, 3> origin;
    std::array<float, 3> spacing;
    std::array<uint32_t, 3> shape;
};

// The grid's cell positions, as the grid defines them (one rounding per coordinate).
std::vector<float> cell_positions(GridSpec const& g) {
    std::vector<float> out;
    for (uint32_t i = 0; i < g.shape[0]; ++i)
        for (uint32_t j = 0; j < g.shape[1]; ++j)
            for (uint32_t k = 0; k < g.shape[2]; ++k) {
                uint32_t const index[3] = {i, j, k};
                for (int d = 0; d < 3; ++d) {
                    out.push_back(std::fma(float(index[d]), g.spacing[d], g.origin[d]));
                }
            }
    return out;
}

// The native grid on a backend's arrays: the whole grid, or the block from `start` of
// `block` cells.
template <typename T>
std::vector<float> native_grid(VortanBackend<T> const& backend, GridSpec const& g, float beta,
                               std::array<uint32_t, 3> start = {0, 0, 0},
                               std::array<uint32_t, 3> block = {0, 0, 0},
                               vortan::cpu::GridWork* work = nullptr, float epsilon = DEFAULT_EPSILON) {
    using Access = VortanBackendTestAccess<T>;
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    if (block[0] == 0) block = g.shape;
    uint32_t const leaves = static_cast<uint32_t>((backend.point_count() + 31) / 32);
    GridParams<T> p{};
    p.tree.nodes = Access::bvh8_nodes(backend);
    p.tree.leaf_pointers = Access::leaf_pointers(backend);
    p.tree.node_coefficients = Access::node_coefficients(backend);
    p.tree.leaf_coefficients = Access::leaf_coefficients(backend);
    p.tree.leaf_aabbs = backend.point_count() == 0 ? nullptr : Access::binary_aabbs(backend) + (leaves - 1);
    p.tree.geometry = SoAView<T>{const_cast<float*>(Access::geometry(backend)), backend.point_count()};
    p.tree.num_primitives = static_cast<uint32_t>(backend.point_count());
    p.tree.beta = beta < 0.0f ? DEFAULT_BETA<T> : beta;
    p.tree.epsilon = epsilon;
    p.tree.engine_scale = Access::engine_scale(backend);
    std::vector<float> out(std::size_t(block[0]) * block[1] * block[2]);
    for (int d = 0; d < 3; ++d) {
        p.origin[d] = g.origin[d];
        p.spacing[d] = g.spacing[d];
        p.shape[d] = g.shape[d];
        p.block_start[d] = start[d];
        p.block_shape[d] = block[d];
    }
    p.output = out.data();
    vortan::cpu::QueryTree const tree = vortan::cpu::build_query_tree(p.tree);
    vortan::cpu::compute_grid_native(p, tree, work);
    return out;
}

GridSpec box_grid(double scale, std::array<uint32_t, 3> shape, double half = 1.3) {
    GridSpec g{};
    for (int d = 0; d < 3; ++d) {
        double const h = 2.0 * half * scale / shape[d];
        g.spacing[d] = float(h);
        g.origin[d] = float(-half * scale + 0.5 * h);
        g.shape[d] = shape[d];
    }
    return g;
}

// Every `stride`-th cell (and every cell within 0.08 of the unit sphere's surface among
// them, scaled): the sample the references are computed on.
std::vector<std::size_t> sample(std::vector<float> const& positions, double scale, std::size_t stride) {
    std::vector<std::size_t> picked;
    for (std::size_t i = 0; i < positions.size() / 3; ++i) {
        double const r = std::sqrt(dot(at(positions, i), at(positions, i))) / scale;
        if (i % stride == 0 || (i % 7 == 0 && std::fabs(r - 1.0) < 0.08)) picked.push_back(i);
    }
    return picked;
}

// The grid's error against double precision on sampled cells (random ones and ones near
// the surface) is compute's at the same beta and epsilon, or lower; for meshes within the
// targets of a grid (5e-3 at most, 5e-4 on average), and inside and outside are compute's
// wherever w is clearly either.
template <typename Shape, typename Reference>
void check_against_double_and_compute(char const* name, Shape const& shape, double scale,
                                      Reference&& reference) {
    SCOPED_TRACE(std::string(name) + " at scale " + std::to_string(scale));
    auto backend = build(shape);
    GridSpec const g = box_grid(scale, {37, 30, 41});
    float const epsilon = static_cast<float>(DEFAULT_EPSILON * scale);
    std::vector<float> const grid = native_grid(*backend, g, -1.0f, {0, 0, 0}, {0, 0, 0}, nullptr, epsilon);
    std::vector<float> const positions = cell_positions(g);
    std::vector<std::size_t> const picked = sample(positions, scale, 53);
    std::vector<float> cells, grid_values;
    std::vector<double> expected;
    for (std::size_t i : picked) {
        cells.insert(cells.end(), &positions[3 * i], &positions[3 * i + 3]);
        grid_values.push_back(grid[i]);
        expected.push_back(reference(at(positions, i)));
    }
    std::vector<float> const computed = approximate(*backend, cells, -1.0f, epsilon);
    Errors const grid_error = errors(grid_values, expected);
    Errors const compute_error = errors(computed, expected);
    // The grid meets compute's accuracy at the same beta: the far field's local
    // expansions add little to the expansions' own error.
    EXPECT_LE(grid_error.max, std::max(1.5 * compute_error.max, 1e-3));
    EXPECT_LE(grid_error.mean, std::max(1.5 * compute_error.mean, 1e-4));
    if constexpr (std::is_same_v<Shape, Soup>) {
        EXPECT_LE(grid_error.max, 5e-3);
        EXPECT_LE(grid_error.mean, 5e-4);
    }
    std::size_t disagree = 0;
    for (std::size_t n = 0; n < picked.size(); ++n) {
        if (std::fabs(expected[n] - 0.5) > 1e-2 && (grid_values[n] > 0.5f) != (computed[n] > 0.5f)) ++disagree;
    }
    EXPECT_EQ(disagree, 0u);
}

TEST(NativeGrid, MatchesDoublePrecisionAndComputeOnClosedOpenAndPointSurfaces) {
    for (double scale : {1.0, 1e-3, 1e3}) {
        Soup const closed = closed_mesh(scale);
        check_against_double_and_compute("closed mesh", closed, scale,
                                          [&](DVec q) { return reference(closed, q); });
        Soup const open = open_mesh(scale);
        check_against_double_and_compute("open mesh", open, scale,
                                          [&](DVec q) { return reference(open, q); });
        Cloud const cloud = sphere_cloud(6000, scale);
        check_against_double_and_compute("point cloud", cloud, scale, [&](DVec q) {
            return reference(cloud, q, DEFAULT_EPSILON * scale);
        });
    }
}

// A cell's value depends on the grid, never on the block that asks for it or on the
// number of threads.
TEST(NativeGrid, BlocksAndThreadCountsGiveTheWholeGridsBits) {
    Soup const closed = closed_mesh();
    auto backend = build(closed);
    GridSpec const g = box_grid(1.0, {45, 21, 70});
    std::vector<float> const whole = native_grid(*backend, g, -1.0f);
    struct Block {
        std::array<uint32_t, 3> start, shape;
    };
    for (Block const& b : {Block{{0, 0, 0}, {1, 1, 1}}, Block{{44, 20, 69}, {1, 1, 1}},
                           Block{{3, 5, 9}, {17, 11, 30}}, Block{{8, 0, 16}, {8, 21, 8}},
                           Block{{0, 7, 0}, {45, 1, 70}}, Block{{31, 13, 57}, {14, 8, 13}}}) {
        std::vector<float> const part = native_grid(*backend, g, -1.0f, b.start, b.shape);
        for (uint32_t i = 0; i < b.shape[0]; ++i)
            for (uint32_t j = 0; j < b.shape[1]; ++j)
                for (uint32_t k = 0; k < b.shape[2]; ++k) {
                    float const a = part[(std::size_t(i) * b.shape[1] + j) * b.shape[2] + k];
                    float const w = whole[(std::size_t(i + b.start[0]) * g.shape[1] + j + b.start[1]) *
                                              g.shape[2] + k + b.start[2]];
                    ASSERT_EQ(std::memcmp(&a, &w, sizeof a), 0)
                        << "block at " << b.start[0] << "," << b.start[1] << "," << b.start[2]
                        << " cell " << i << "," << j << "," << k;
                }
    }
    {
        ScopedEnvironment const one_thread("VORTAN_NUM_THREADS", "1");
        std::vector<float> const single = native_grid(*backend, g, -1.0f);
        EXPECT_EQ(std::memcmp(single.data(), whole.data(), whole.size() * sizeof(float)), 0);
    }
    // The SSE2 build of the translations and walks agrees with the AVX2 one up to rounding.
    ScopedEnvironment const sse2("VORTAN_SIMD_LEVEL", "sse2");
    std::vector<float> const narrow = native_grid(*backend, g, -1.0f);
    for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_NEAR(narrow[i], whole[i], 1e-5) << i;
}

// Small and odd grids, grids partly and wholly outside the surface's box, and engines
// too small for a tree: every cell against double precision.
TEST(NativeGrid, OddShapesAndPlacements) {
    Soup const closed = closed_mesh(1.0, 3);
    auto backend = build(closed);
    Soup tiny;  // one leaf: no tree
    tiny.triangles.assign(closed.triangles.begin(), closed.triangles.begin() + 9 * 20);
    auto small_backend = build(tiny);
    struct Case {
        char const* name;
        GridSpec grid;
    };
    Case const cases[] = {
        {"one cell at the centre", {{0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}, {1, 1, 1}}},
        {"one cell on the surface", {{1.0f, 0.0f, 0.0f}, {0.5f, 0.5f, 0.5f}, {1, 1, 1}}},
        {"a line along y", {{0.1f, -1.4f, 0.2f}, {1.0f, 0.05f, 1.0f}, {1, 57, 1}}},
        {"a thin slab", {{-1.2f, -1.2f, 0.3f}, {0.1f, 0.13f, 1.0f}, {25, 19, 1}}},
        {"partly outside the box", {{0.4f, 0.4f, 0.4f}, {0.07f, 0.09f, 0.11f}, {23, 17, 19}}},
        {"wholly outside the box", {{3.0f, -5.0f, 2.0f}, {0.2f, 0.3f, 0.25f}, {19, 9, 26}}},
        {"far away and huge cells", {{-1e4f, -1e4f, -1e4f}, {1e3f, 2e3f, 4e3f}, {21, 11, 6}}},
        {"cells far finer than the tree", {{0.99f, 0.0f, 0.0f}, {1e-4f, 1e-4f, 1e-4f}, {12, 9, 17}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> const positions = cell_positions(c.grid);
        std::vector<float> const values = native_grid(*backend, c.grid, -1.0f);
        std::vector<float> const small_values = native_grid(*small_backend, c.grid, -1.0f);
        std::vector<double> expected, small_expected;
        for (std::size_t i = 0; i < values.size(); ++i) {
            expected.push_back(reference(closed, at(positions, i)));
            small_expected.push_back(reference(tiny, at(positions, i)));
        }
        EXPECT_LE(errors(values, expected).max, 5e-3);
        EXPECT_LE(errors(small_values, small_expected).max, 1e-5);
    }
}

}  // namespace

namespace {

template <typename Backend>
std::vector<float> backend_grid(Backend const& backend, GridSpec const& g,
                                std::array<uint64_t, 3> start = {0, 0, 0},
                                std::array<uint64_t, 3> block = {0, 0, 0}, float epsilon = -1.0f,
                                float beta = -1.0f) {
    uint64_t const shape[3] = {g.shape[0], g.shape[1], g.shape[2]};
    if (block[0] == 0) block = {shape[0], shape[1], shape[2]};
    DeviceArray<float> result =
        backend.grid(g.origin.data(), g.spacing.data(), shape, start.data(), block.data(), beta, epsilon, 0);
    return vortan_test::to_host(result.get(), std::size_t(block[0]) * block[1] * block[2]);
}

// The device kernel (through the platform layer) on small grids: against double precision,
// against the native evaluation, blocks equal to the whole grid, and engines without a tree.
TEST(GridQuery, KernelMatchesDoublePrecisionNativeAndItsOwnBlocks) {
    Soup const closed = closed_mesh(1.0, 3);
    Cloud const cloud = sphere_cloud(3000);
    Soup tiny;
    tiny.triangles.assign(closed.triangles.begin(), closed.triangles.begin() + 9 * 20);
    GridSpec const g = box_grid(1.0, {13, 9, 11});
    std::vector<float> const positions = cell_positions(g);
    auto check = [&](char const* name, auto const& backend, auto&& reference, double tolerance) {
        SCOPED_TRACE(name);
        std::vector<float> const native = backend_grid(backend, g);
        ScopedEnvironment const emulated("VORTAN_HOST_EXECUTION", "emulated");
        std::vector<float> const kernel = backend_grid(backend, g);
        std::vector<double> expected;
        for (std::size_t i = 0; i < kernel.size(); ++i) expected.push_back(reference(at(positions, i)));
        EXPECT_LE(errors(kernel, expected).max, tolerance);
        for (std::size_t i = 0; i < kernel.size(); ++i) EXPECT_NEAR(kernel[i], native[i], tolerance) << i;
        std::vector<float> const part = backend_grid(backend, g, {5, 2, 3}, {8, 7, 8});
        for (uint32_t i = 0; i < 8; ++i)
            for (uint32_t j = 0; j < 7; ++j)
                for (uint32_t k = 0; k < 8; ++k) {
                    float const a = part[(i * 7 + j) * 8 + k];
                    float const w = kernel[((i + 5) * 9 + j + 2) * 11 + k + 3];
                    ASSERT_EQ(std::memcmp(&a, &w, sizeof a), 0) << i << "," << j << "," << k;
                }
    };
    check("closed mesh", *build(closed), [&](DVec q) { return reference(closed, q); }, 5e-3);
    check("point cloud", *build(cloud), [&](DVec q) { return reference(cloud, q, DEFAULT_EPSILON); }, 5e-3);
    check("one leaf", *build(tiny), [&](DVec q) { return reference(tiny, q); }, 1e-5);
}

// The grid converges with beta as compute does: at every beta its largest error against
// double precision on a small mesh is compute's, in both executions. The native grid
// translates single primitives and sub-groups, far smaller than its tiles, whose
// truncation error must shrink with beta too. The kernel's cells take compute's own
// decisions below the tile's translated groups, so its error is compute's to within a
// hair; when the tile opened every node larger than itself, the cells that compute lets
// take such a node whole tested its children instead, and at beta = 1.5 the error was 1.8
// times compute's.
TEST(GridQuery, ConvergesWithBetaAsComputeDoes) {
    Soup const closed = closed_mesh(1.0, 3);
    auto backend = build(closed);
    GridSpec const g = box_grid(1.0, {19, 17, 21});
    std::vector<float> const positions = cell_positions(g);
    std::vector<double> expected;
    for (std::size_t i = 0; i < positions.size() / 3; ++i) expected.push_back(reference(closed, at(positions, i)));
    struct Execution {
        char const* name;
        double factor;  // of compute's largest error
    };
    for (Execution const execution : {Execution{"native", 1.5}, Execution{"emulated", 1.1}}) {
        ScopedEnvironment const chosen("VORTAN_HOST_EXECUTION", execution.name);
        for (float beta : {1.5f, 2.3f, 3.0f, 4.0f, 6.0f}) {
            SCOPED_TRACE(std::string(execution.name) + " at beta " + std::to_string(beta));
            double const compute_error = errors(approximate(*backend, positions, beta), expected).max;
            double const grid_error =
                errors(backend_grid(*backend, g, {0, 0, 0}, {0, 0, 0}, -1.0f, beta), expected).max;
            EXPECT_LE(grid_error, std::max(execution.factor * compute_error, 2e-6));
        }
    }
}

// Grids that cannot be computed are refused before any work, whatever the execution and
// whether the engine has a tree or a single leaf: also those whose cell count wraps in 64
// bits (every axis within its limit), which once passed as an empty result that the
// evaluation wrote through.
TEST(GridQuery, RefusesGridsThatCannotBeComputed) {
    Soup const closed = closed_mesh(1.0, 2);
    Soup tiny;
    tiny.triangles.assign(closed.triangles.begin(), closed.triangles.begin() + 9 * 20);
    float const nan = std::nanf("");
    uint64_t const axis = uint64_t{1} << 24;
    struct Case {
        char const* name;
        std::array<float, 3> origin, spacing;
        std::array<uint64_t, 3> shape, start, block;
    };
    Case const cases[] = {
        {"zero spacing", {0, 0, 0}, {0.1f, 0.0f, 0.1f}, {4, 4, 4}, {0, 0, 0}, {4, 4, 4}},
        {"negative spacing", {0, 0, 0}, {0.1f, -0.1f, 0.1f}, {4, 4, 4}, {0, 0, 0}, {4, 4, 4}},
        {"NaN spacing", {0, 0, 0}, {nan, 0.1f, 0.1f}, {4, 4, 4}, {0, 0, 0}, {4, 4, 4}},
        {"infinite spacing", {0, 0, 0}, {kInf, 0.1f, 0.1f}, {4, 4, 4}, {0, 0, 0}, {4, 4, 4}},
        {"NaN origin", {0, nan, 0}, {0.1f, 0.1f, 0.1f}, {4, 4, 4}, {0, 0, 0}, {4, 4, 4}},
        {"a zero in the shape", {0, 0, 0}, {0.1f, 0.1f, 0.1f}, {4, 0, 4}, {0, 0, 0}, {4, 0, 4}},
        {"an axis too long", {0, 0, 0}, {0.1f, 0.1f, 0.1f}, {1, 1, (1u << 24) + 1}, {0, 0, 0}, {1, 1, 1}},
        {"too many cells at once", {0, 0, 0}, {1e-3f, 1e-3f, 1e-3f}, {2048, 2048, 1024}, {0, 0, 0}, {2048, 2048, 1024}},
        {"cells beyond the float range", {0, 0, 0}, {3e38f, 1.0f, 1.0f}, {4, 1, 1}, {0, 0, 0}, {4, 1, 1}},
        {"a block outside the grid", {0, 0, 0}, {0.1f, 0.1f, 0.1f}, {4, 4, 4}, {2, 0, 0}, {3, 4, 4}},
        {"an empty block", {0, 0, 0}, {0.1f, 0.1f, 0.1f}, {4, 4, 4}, {0, 0, 0}, {0, 4, 4}},
        {"cells wrapping to 0", {0, 0, 0}, {1e-3f, 1e-3f, 1e-3f}, {axis, axis, 1u << 16}, {0, 0, 0},
         {axis, axis, 1u << 16}},
        {"a block wrapping to 0", {0, 0, 0}, {1e-3f, 1e-3f, 1e-3f}, {axis, axis, axis}, {0, 0, 0},
         {1u << 22, 1u << 21, 1u << 21}},
    };
    auto const tree = build(closed);
    auto const one_leaf = build(tiny);
    for (char const* execution : {"native", "emulated"}) {
        ScopedEnvironment const scope("VORTAN_HOST_EXECUTION", execution);
        for (auto const* backend : {tree.get(), one_leaf.get()}) {
            std::size_t const before = hostcuda::testing::allocation_count();
            for (Case const& c : cases) {
                SCOPED_TRACE(std::string(c.name) + ", " + execution +
                             (backend == tree.get() ? "" : ", one leaf"));
                EXPECT_THROW((void)backend->grid(c.origin.data(), c.spacing.data(), c.shape.data(),
                                                 c.start.data(), c.block.data(), -1.0f, -1.0f, 0),
                             std::invalid_argument);
            }
            EXPECT_EQ(hostcuda::testing::allocation_count(), before);  // refused before any
        }
    }
}

}  // namespace
