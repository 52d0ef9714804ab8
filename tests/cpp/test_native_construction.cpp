// Native CPU construction against the emulated kernels: every array the engine keeps
// (Morton order, staged geometry, binary boxes, leaf and node expansions, the eight-wide
// nodes, leaf pointers, node and level counts, the leaves' sub-groups and the engine unit)
// must be the same bytes, for any thread count, so that dump() and queries cannot tell the
// two executions apart.
#include "backend_test_access.h"
#include "cpu/morton_order.h"
#include "scoped_environment.h"
#include "test_support.h"
#include "vortan_cuda.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

using vortan::SUBGROUP_SLOTS;
using vortan::SubgroupSphere;

namespace {

using vortan_test::ScopedEmulatedExecution;
using vortan_test::ScopedEnvironment;
using vortan_test::ScopedNativeExecution;
using vortan_test::to_device;
using vortan_test::to_host;

using Bytes = std::vector<unsigned char>;

template <typename Field>
void append(Bytes& out, const Field& field) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&field);
    out.insert(out.end(), bytes, bytes + sizeof(Field));
}

// Field by field: the padding of a record is no part of the tree.
void append(Bytes& out, const AABB& box) {
    append(out, box.min);
    append(out, box.max);
    append(out, box.com);
    append(out, box.radius);
}
void append(Bytes& out, const SubgroupSphere& sphere) {
    append(out, sphere.com);
    append(out, sphere.radius);
}
void append(Bytes& out, const TailorCoefficientsF16& c) {
    append(out, c.zero_order);
    append(out, c.first_order);
    append(out, c.second_order);
}

template <typename Record>
Bytes image(const std::vector<Record>& records) {
    Bytes out;
    for (const Record& record : records) {
        append(out, record);
    }
    return out;
}

// Every array of a finished backend, by name.
using Tree = std::map<std::string, Bytes>;

template <typename T>
Tree read_tree(const VortanBackend<T>& backend) {
    using Access = VortanBackendTestAccess<T>;
    EXPECT_EQ(cudaEventSynchronize(Access::built_event(backend)), cudaSuccess);
    const std::size_t n = backend.point_count();
    Tree tree;
    tree["engine scale"] = image(std::vector<float>{Access::engine_scale(backend)});
    if (n == 0) {
        EXPECT_EQ(Access::geometry(backend), nullptr);
        EXPECT_EQ(Access::bvh8_nodes(backend), nullptr);
        return tree;
    }
    const std::size_t leaves = (n + 31) / 32;
    const std::vector<uint32_t> counts = to_host(Access::bvh8_node_count(backend), 2);
    const uint32_t node_count = counts[0];
    EXPECT_LE(node_count, leaves - 1);
    tree["sorted indices"] = image(to_host(Access::sorted_indices(backend), n));
    tree["geometry"] = image(to_host(Access::geometry(backend), n * sizeof(T) / sizeof(float)));
    tree["binary boxes"] = image(to_host(Access::binary_aabbs(backend), 2 * leaves - 1));
    tree["leaf expansions"] = image(to_host(Access::leaf_coefficients(backend), leaves));
    tree["node and level counts"] = image(counts);
    tree["nodes"] = image(to_host(Access::bvh8_nodes(backend), node_count));
    tree["leaf pointers"] = image(to_host(Access::leaf_pointers(backend), node_count));
    tree["node expansions"] = image(to_host(Access::node_coefficients(backend), node_count));
    const std::size_t subgroups = (n + SUBGROUP_SLOTS - 1) / SUBGROUP_SLOTS;
    tree["sub-group spheres"] = image(to_host(Access::subgroup_spheres(backend), subgroups));
    tree["sub-group expansions"] = image(to_host(Access::subgroup_coefficients(backend), subgroups));
    return tree;
}

void expect_same_trees(const Tree& native, const Tree& emulated) {
    ASSERT_EQ(native.size(), emulated.size());
    for (const auto& [name, bytes] : emulated) {
        const Bytes& got = native.at(name);
        ASSERT_EQ(got.size(), bytes.size()) << name;
        std::size_t first = 0;
        while (first < bytes.size() && got[first] == bytes[first]) {
            ++first;
        }
        EXPECT_EQ(first, bytes.size()) << name << " differs first at byte " << first << " of "
                                       << bytes.size();
    }
}

// Oriented points and triangles around them. `shape`: a bumpy closed surface about
// (3, -2, 1) of radius about 20; the same point repeated; or points spaced geometrically
// along a line, which makes a tree about as deep as the codes have bits. All coordinates
// are multiplied by `scale`, normals (areas) by its square where that stays well inside
// the float range, by `scale` otherwise (at 1e30 the square is not a float).
enum class Shape { bumpy, coincident, geometric_line };

struct Inputs {
    std::vector<float> points, normals, triangles;
};

Inputs make_inputs(Shape shape, std::size_t n, float scale) {
    std::mt19937 rng(static_cast<uint32_t>(n) * 3 + static_cast<uint32_t>(shape));
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double normal_scale =
        std::fabs(std::log10(double(scale))) <= 15.0 ? double(scale) * scale : double(scale);
    Inputs in;
    for (std::size_t i = 0; i < n; ++i) {
        double p[3];
        double normal[3];
        if (shape == Shape::bumpy) {
            const double z = 2.0 * u(rng) - 1.0;
            const double phi = 2.0 * M_PI * u(rng);
            const double r = std::sqrt(1.0 - z * z);
            const double dir[3] = {r * std::cos(phi), r * std::sin(phi), z};
            const double radius = 20.0 * (1.0 + 0.2 * std::sin(3.0 * phi) * z);
            const double area = 0.5 + u(rng);
            const double centre[3] = {3.0, -2.0, 1.0};
            for (int a = 0; a < 3; ++a) {
                p[a] = centre[a] + radius * dir[a];
                normal[a] = area * dir[a];
            }
        } else if (shape == Shape::coincident) {
            p[0] = 0.25;
            p[1] = -0.5;
            p[2] = 1.0;
            normal[0] = 0.0;
            normal[1] = 0.0;
            normal[2] = 1e-3;
        } else {
            p[0] = std::ldexp(1.0, -static_cast<int>(i / 64)) * (1.0 + 0.001 * double(i % 64));
            p[1] = 0.0;
            p[2] = 0.0;
            normal[0] = 0.0;
            normal[1] = 1e-3;
            normal[2] = 0.0;
        }
        for (int a = 0; a < 3; ++a) {
            in.points.push_back(static_cast<float>(p[a] * scale));
            in.normals.push_back(static_cast<float>(normal[a] * normal_scale));
        }
        // A small triangle at the point (all three vertices on it when coincident).
        const double size = shape == Shape::coincident ? 0.0 : (shape == Shape::bumpy ? 1.0 : 1e-3);
        for (int v = 0; v < 3; ++v) {
            for (int a = 0; a < 3; ++a) {
                const double offset = v == 0 ? 0.0 : size * (u(rng) - 0.5);
                in.triangles.push_back(static_cast<float>((p[a] + offset) * scale));
            }
        }
    }
    return in;
}

struct Case {
    const char* name;
    Shape shape;
    std::size_t n;
    float scale;
};

// Partial and full leaves, the single-leaf and two-leaf trees, repeated codes, a deep
// tree, and scenes far below and above unit size.
const Case kCases[] = {
    {"one primitive", Shape::bumpy, 1, 1.0f},
    {"one full leaf", Shape::bumpy, 32, 1.0f},
    {"two leaves, the second of one", Shape::bumpy, 33, 1.0f},
    {"full leaves", Shape::bumpy, 32 * 70, 1.0f},
    {"partial last leaf", Shape::bumpy, 3001, 1.0f},
    {"scale 2^-10", Shape::bumpy, 1500, 0x1p-10f},
    {"scale 2^10", Shape::bumpy, 1500, 0x1p10f},
    {"scale 1e-30", Shape::bumpy, 1500, 1e-30f},
    {"scale 1e30", Shape::bumpy, 1500, 1e30f},
    {"coincident", Shape::coincident, 200, 1.0f},
    {"geometric line", Shape::geometric_line, 3000, 1.0f},
};

struct Built {
    Tree points, triangles;
};

Built build(const Case& c) {
    const Inputs in = make_inputs(c.shape, c.n, c.scale);
    auto points = to_device(in.points);
    auto normals = to_device(in.normals);
    auto triangles = to_device(in.triangles);
    Built built;
    built.points = read_tree(
        *VortanBackend<PointNormal>::CreateFromPoints(points.get(), normals.get(), c.n, 0));
    built.triangles =
        read_tree(*VortanBackend<Triangle>::CreateFromTriangles(triangles.get(), c.n, 0));
    return built;
}

Built build_emulated(const Case& c) {
    const ScopedEmulatedExecution emulated;
    return build(c);
}

}  // namespace

TEST(NativeConstruction, SameTreesAsTheKernels) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const Built emulated = build_emulated(c);
        const ScopedNativeExecution native;
        const Built built = build(c);
        {
            SCOPED_TRACE("points");
            expect_same_trees(built.points, emulated.points);
        }
        {
            SCOPED_TRACE("triangles");
            expect_same_trees(built.triangles, emulated.triangles);
        }
    }
}

TEST(NativeConstruction, ThreadCountChangesNoByte) {
    // Enough leaves that the leaf pass, the distance bounds and the upward translation
    // (whose climbs meet at shared nodes) are cut into chunks for several threads.
    const Case c{"bumpy", Shape::bumpy, 32 * 600 + 7, 1.0f};
    const Built emulated = build_emulated(c);
    const ScopedNativeExecution native;
    for (const char* threads : {"1", "2", "7"}) {
        SCOPED_TRACE(std::string(threads) + " threads");
        const ScopedEnvironment thread_count("VORTAN_NUM_THREADS", threads);
        const Built built = build(c);
        expect_same_trees(built.points, emulated.points);
        expect_same_trees(built.triangles, emulated.triangles);
    }
}

TEST(NativeConstruction, EmptyEnginesOwnNothing) {
    const ScopedNativeExecution native;
    auto points = VortanBackend<PointNormal>::CreateFromPoints(nullptr, nullptr, 0, 0);
    auto triangles = VortanBackend<Triangle>::CreateFromTriangles(nullptr, 0, 0);
    expect_same_trees(read_tree(*points), Tree{{"engine scale", image(std::vector{1.0f})}});
    expect_same_trees(read_tree(*triangles), Tree{{"engine scale", image(std::vector{1.0f})}});
}

// An indexed mesh of a bumpy closed surface (the soup is gathered natively too), and the
// solver's point engine with its zero normals: same trees, and the same dump text.
TEST(NativeConstruction, MeshAndSolverEnginesAndTheirDumps) {
    vortan_test::IndexedMesh mesh = vortan_test::make_icosphere(4);
    for (std::size_t v = 0; v < mesh.num_vertices(); ++v) {
        float* p = &mesh.vertices[3 * v];
        const double bump = 1.0 + 0.1 * std::sin(5.0 * p[0]) * std::cos(7.0 * p[1]) +
                            0.03 * std::sin(23.0 * p[2]);
        for (int a = 0; a < 3; ++a) {
            p[a] = static_cast<float>(p[a] * bump * 3.0);
        }
    }
    auto vertices = to_device(mesh.vertices);
    auto indices = to_device(mesh.indices);
    auto build_both = [&] {
        auto triangles = VortanBackend<Triangle>::CreateFromMesh(
            vertices.get(), mesh.num_vertices(), indices.get(), mesh.num_triangles(), 0);
        auto solver =
            VortanBackend<PointNormal>::CreateForSolver(vertices.get(), mesh.num_vertices(), 0);
        return std::tuple{read_tree(*triangles), triangles->dump(), read_tree(*solver),
                          solver->dump()};
    };
    const auto emulated = [&] {
        const ScopedEmulatedExecution scope;
        return build_both();
    }();
    const ScopedNativeExecution native;
    const auto built = build_both();
    expect_same_trees(std::get<0>(built), std::get<0>(emulated));
    expect_same_trees(std::get<2>(built), std::get<2>(emulated));
    EXPECT_TRUE(std::get<1>(built) == std::get<1>(emulated)) << "mesh dump";
    EXPECT_TRUE(std::get<3>(built) == std::get<3>(emulated)) << "solver dump";
}

// The native sort against the standard library's stable sort, over enough codes for many
// chunks and buckets, with runs of equal codes and values that are not a permutation of
// positions (equal codes must keep their values' current order, not sort them).
TEST(NativeConstruction, SortIsTheStableSortByCode) {
    std::mt19937_64 rng(5);
    for (std::size_t n : {std::size_t{2}, std::size_t{1000}, std::size_t{300001}}) {
        for (const int threads : {1, 3}) {
            SCOPED_TRACE(std::to_string(n) + " codes, " + std::to_string(threads) + " threads");
            const ScopedEnvironment thread_count("VORTAN_NUM_THREADS",
                                                 std::to_string(threads).c_str());
            std::vector<uint64_t> codes(n);
            std::vector<uint32_t> values(n);
            for (std::size_t i = 0; i < n; ++i) {
                // Few distinct high and low parts: long runs of equal codes.
                codes[i] = ((rng() % 37) << 55) | (rng() % 5) | (uint64_t{i % 3} << 20);
                values[i] = static_cast<uint32_t>(rng() % 1000);
            }
            std::vector<std::size_t> order(n);
            for (std::size_t i = 0; i < n; ++i) order[i] = i;
            std::stable_sort(order.begin(), order.end(),
                             [&](std::size_t a, std::size_t b) { return codes[a] < codes[b]; });
            std::vector<uint64_t> want_codes(n);
            std::vector<uint32_t> want_values(n);
            for (std::size_t k = 0; k < n; ++k) {
                want_codes[k] = codes[order[k]];
                want_values[k] = values[order[k]];
            }
            vortan::cpu::stable_sort_by_key(codes.data(), values.data(), n);
            EXPECT_TRUE(codes == want_codes);
            EXPECT_TRUE(values == want_values);
        }
    }
}
