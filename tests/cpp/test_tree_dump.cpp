// The tree dump of real engines: the whole document for an empty engine, five points,
// five triangles and 33 points (two leaves under one node), each written out here line by
// line with numbers computed independently (double sums about double centres, rounded to
// the storage formats where stored values are shown); the same text on every run, also
// right after construction returns; and the engine's device selected for the read-back.
#include "backend_test_access.h"
#include "test_support.h"
#include "vortan_cuda.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vortan_test::reference_round_to_bfloat16;
using vortan_test::reference_round_to_half;
using vortan_test::to_device;

using Vec = std::array<double, 3>;

// Fixed notation from the C++ streams, a formatter independent of the one under test.
std::string fixed(double value, int digits) {
    std::ostringstream s;
    s.setf(std::ios::fixed);
    s.precision(digits);
    s << value;
    return s.str();
}
std::string triple(const Vec& v, int digits) {
    return fixed(v[0], digits) + ", " + fixed(v[1], digits) + ", " + fixed(v[2], digits);
}
Vec round_to_half(const Vec& v) {
    return {reference_round_to_half(v[0]), reference_round_to_half(v[1]),
            reference_round_to_half(v[2])};
}

// ---------------------------------------------------------------------------------------
// The document's pieces, written from the format's tables.

const std::string kHeader =
    "digraph BVH8 {\n"
    "  node [fontname=\"Arial\", fontsize=10];\n"
    "  rankdir=TB;\n"
    "\n";

std::string point_text(const Vec& p, const Vec& n) {
    return "Pos:(" + triple(p, 2) + ") | Norm:(" + triple(n, 2) + ")";
}
std::string triangle_text(const std::array<Vec, 3>& v) {
    return "v0:(" + triple(v[0], 2) + ") | v1:(" + triple(v[1], 2) + ") | v2:(" + triple(v[2], 2) +
           ")";
}

std::string root_leaf(const Vec& com, const Vec& lo, const Vec& hi,
                      const std::vector<std::string>& primitives) {
    std::string s =
        "  L0 [shape=none, label=<\n"
        "    <TABLE BORDER=\"0\" CELLBORDER=\"1\" CELLSPACING=\"0\" CELLPADDING=\"4\" "
        "BGCOLOR=\"#eaffea\">\n"
        "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#4CAF50\"><B><FONT COLOR=\"white\">LEAF 0 (Root "
        "Leaf)</FONT></B></TD></TR>\n"
        "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#c8e6c9\"><I>CoM: (" + triple(com, 4) +
        ")</I></TD></TR>\n"
        "      <TR><TD COLSPAN=\"4\"><FONT POINT-SIZE=\"9\">AABB Min: (" + triple(lo, 3) +
        ")<BR/>AABB Max: (" + triple(hi, 3) + ")</FONT></TD></TR>\n";
    for (std::size_t i = 0; i < primitives.size(); ++i) {
        s += "      <TR><TD>P" + std::to_string(i) +
             "</TD><TD COLSPAN=\"3\" ALIGN=\"LEFT\"><FONT POINT-SIZE=\"9\">" + primitives[i] +
             "</FONT></TD></TR>\n";
    }
    return s + "    </TABLE>>];\n";
}

struct Expansion {
    Vec zero{};
    double first[3][3]{};
    double second[3][3][3]{};  // full form T[a][b][j]
};

std::string three_cells(double a, double b, double c) {
    return "        <TD>" + fixed(a, 4) + "</TD><TD>" + fixed(b, 4) + "</TD><TD>" + fixed(c, 4) +
           "</TD></TR>\n";
}

std::string two_orders(const Expansion& e, const std::string& colour) {
    std::string s = "      <TR><TD BGCOLOR=\"" + colour + "\"><B>Zero Order</B></TD><TD>" +
                    fixed(e.zero[0], 4) + "</TD><TD>" + fixed(e.zero[1], 4) + "</TD><TD>" +
                    fixed(e.zero[2], 4) + "</TD></TR>\n";
    s += "      <TR><TD ROWSPAN=\"3\" BGCOLOR=\"" + colour + "\"><B>1st Order</B></TD>\n";
    for (int r = 0; r < 3; ++r) {
        if (r > 0) s += "      <TR>\n";
        s += three_cells(e.first[r][0], e.first[r][1], e.first[r][2]);
    }
    return s;
}

std::string node_table(int n, const Vec& com, const Vec& lo, const Vec& hi, const Expansion& e) {
    std::string s =
        "  N" + std::to_string(n) + " [shape=none, label=<\n"
        "    <TABLE BORDER=\"0\" CELLBORDER=\"1\" CELLSPACING=\"0\" CELLPADDING=\"4\" "
        "BGCOLOR=\"#f0faff\">\n"
        "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#2196F3\"><B><FONT COLOR=\"white\">NODE " +
        std::to_string(n) + "</FONT></B></TD></TR>\n"
        "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#bbdefb\"><I>CoM: (" + triple(com, 4) +
        ")</I></TD></TR>\n"
        "      <TR><TD COLSPAN=\"4\"><FONT POINT-SIZE=\"9\">AABB Min: (" + triple(lo, 3) +
        ")<BR/>AABB Max: (" + triple(hi, 3) + ")</FONT></TD></TR>\n";
    s += two_orders(e, "#bbdefb");
    s += "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#bbdefb\"><B>2nd Order</B></TD></TR>\n";
    for (int a = 0; a < 3; ++a) {
        s += "      <TR><TD ROWSPAN=\"3\">Slice " + std::to_string(a) + "</TD>\n";
        for (int b = 0; b < 3; ++b) {
            if (b > 0) s += "      <TR>\n";
            s += three_cells(e.second[a][b][0], e.second[a][b][1], e.second[a][b][2]);
        }
    }
    return s + "    </TABLE>>];\n";
}

std::string leaf_table(int m, const Vec& com, const Vec& lo, const Vec& hi, const Expansion& e,
                       const std::vector<std::string>& primitives) {
    std::string s =
        "  L" + std::to_string(m) + " [shape=none, label=<\n"
        "    <TABLE BORDER=\"0\" CELLBORDER=\"1\" CELLSPACING=\"0\" CELLPADDING=\"4\" "
        "BGCOLOR=\"#eaffea\">\n"
        "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#4CAF50\"><B><FONT COLOR=\"white\">LEAF " +
        std::to_string(m) + "</FONT></B></TD></TR>\n"
        "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#c8e6c9\"><I>CoM: (" + triple(com, 4) +
        ")</I></TD></TR>\n"
        "      <TR><TD COLSPAN=\"4\"><FONT POINT-SIZE=\"9\" COLOR=\"#333333\">AABB Min: (" +
        triple(lo, 2) + ") Max: (" + triple(hi, 2) + ")</FONT></TD></TR>\n";
    s += two_orders(e, "#c8e6c9");
    s += "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#c8e6c9\"><I>Geometry (Max 32 "
         "Packets)</I></TD></TR>\n";
    for (std::size_t j = 0; j < primitives.size(); ++j) {
        s += "      <TR><TD>P" + std::to_string(j) +
             "</TD><TD COLSPAN=\"3\" ALIGN=\"LEFT\"><FONT POINT-SIZE=\"8\">" + primitives[j] +
             "</FONT></TD></TR>\n";
    }
    return s + "    </TABLE>>];\n";
}

// ---------------------------------------------------------------------------------------
// Independent references

// Points with scaled normals, in the caller's order.
struct PointCloud {
    std::vector<Vec> positions;
    std::vector<Vec> normals;

    // The float inputs of a backend, and the same values back as doubles.
    std::vector<float> flat(const std::vector<Vec>& v) const {
        std::vector<float> out;
        for (const Vec& p : v) out.insert(out.end(), {float(p[0]), float(p[1]), float(p[2])});
        return out;
    }
};

// Z-order of centroids inside the box [lo, lo + extent]^3, bit by bit, stable for ties.
std::vector<std::size_t> morton_order(const std::vector<Vec>& centroids, const Vec& lo,
                                      double extent) {
    std::vector<uint64_t> codes;
    for (const Vec& c : centroids) {
        uint64_t code = 0;
        for (int a = 0; a < 3; ++a) {
            const double unit = std::clamp((c[a] - lo[a]) / extent, 0.0, 1.0);
            const auto q = static_cast<uint32_t>(unit * 2097151.0);
            for (int bit = 0; bit < 21; ++bit) code |= uint64_t((q >> bit) & 1u) << (3 * bit + a);
        }
        codes.push_back(code);
    }
    std::vector<std::size_t> order(centroids.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return codes[a] < codes[b]; });
    return order;
}

Vec mean(const std::vector<Vec>& v) {
    Vec m{0, 0, 0};
    for (const Vec& p : v)
        for (int a = 0; a < 3; ++a) m[a] += p[a];
    for (int a = 0; a < 3; ++a) m[a] /= static_cast<double>(v.size());
    return m;
}

// Expansion of points about c, summed in double and rounded like the stored form:
// zero and first order to half, second order to bfloat16.
Expansion stored_point_expansion(const std::vector<Vec>& p, const std::vector<Vec>& n,
                                 const Vec& c) {
    Expansion e;
    for (std::size_t k = 0; k < p.size(); ++k) {
        const Vec d{p[k][0] - c[0], p[k][1] - c[1], p[k][2] - c[2]};
        for (int j = 0; j < 3; ++j) {
            e.zero[j] += n[k][j];
            for (int i = 0; i < 3; ++i) e.first[i][j] += d[i] * n[k][j];
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b) e.second[a][b][j] += 0.5 * (d[a] * d[b]) * n[k][j];
        }
    }
    for (int j = 0; j < 3; ++j) {
        e.zero[j] = reference_round_to_half(e.zero[j]);
        for (int i = 0; i < 3; ++i) e.first[i][j] = reference_round_to_half(e.first[i][j]);
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                e.second[a][b][j] = reference_round_to_bfloat16(e.second[a][b][j]);
    }
    return e;
}

std::string dump_points(const PointCloud& cloud) {
    const auto points = to_device(cloud.flat(cloud.positions));
    const auto normals = to_device(cloud.flat(cloud.normals));
    return VortanBackend<PointNormal>::CreateFromPoints(points.get(), normals.get(),
                                                        cloud.positions.size(), 0)
        ->dump();
}

// ---------------------------------------------------------------------------------------

TEST(TreeDump, EmptyEnginesGiveTheTwoLineDocument) {
    EXPECT_EQ(VortanBackend<PointNormal>::CreateFromPoints(nullptr, nullptr, 0, 0)->dump(),
              "digraph BVH8 {\n}\n");
    EXPECT_EQ(VortanBackend<Triangle>::CreateFromTriangles(nullptr, 0, 0)->dump(),
              "digraph BVH8 {\n}\n");
}

TEST(TreeDump, FivePointsAreOneRootLeafInMortonOrder) {
    // Every coordinate grows along p0 .. p4, so that is the Z-order; the caller's order
    // is shuffled. 10.3 is not a half value: the box shows its nearest half, 10.297.
    const std::vector<Vec> sorted = {
        {0, 0, 0}, {1, 0.5, 0.25}, {2, 1, 0.5}, {3, 1.5, 0.75}, {10.3, 2, 1}};
    const std::vector<Vec> sorted_normals = {
        {0.25, -0.001, 1}, {-1.5, 0.125, 0}, {2, 2, 2}, {0, 0, -0.75}, {0.33, -0.66, 0.99}};
    const std::size_t input_order[] = {3, 0, 4, 1, 2};
    PointCloud cloud;
    for (std::size_t i : input_order) {
        cloud.positions.push_back(sorted[i]);
        cloud.normals.push_back(sorted_normals[i]);
    }
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < 5; ++i) texts.push_back(point_text(sorted[i], sorted_normals[i]));
    // The centre of points is their plain mean: (16.3 / 5, 5 / 5, 2.5 / 5).
    const std::string expected = kHeader +
                                 root_leaf({3.26, 1.0, 0.5}, {0, 0, 0},
                                           round_to_half({10.3, 2, 1}), texts) +
                                 "}\n";
    EXPECT_EQ(dump_points(cloud), expected);
}

TEST(TreeDump, FiveTrianglesAreOneRootLeafWithTheirVertices) {
    // Right triangles of area 1/2 at x = 0 .. 4 with growing centroids (i + 1/3, 1/3,
    // -0.2); the centre is the area-weighted mean of the centroids.
    std::vector<std::array<Vec, 3>> sorted;
    for (int i = 0; i < 5; ++i) {
        sorted.push_back({Vec{i + 0.0, 0, -0.2}, Vec{i + 1.0, 0, -0.2}, Vec{i + 0.0, 1, -0.2}});
    }
    const std::size_t input_order[] = {4, 2, 0, 3, 1};
    std::vector<float> soup;
    for (std::size_t i : input_order)
        for (const Vec& v : sorted[i]) soup.insert(soup.end(), {float(v[0]), float(v[1]), float(v[2])});
    std::vector<std::string> texts;
    for (const auto& t : sorted) {
        // The vertices as the engine stores them: floats.
        std::array<Vec, 3> stored;
        for (int v = 0; v < 3; ++v)
            for (int a = 0; a < 3; ++a) stored[v][a] = float(t[v][a]);
        texts.push_back(triangle_text(stored));
    }
    const std::string expected = kHeader +
                                 root_leaf({2.0 + 1.0 / 3.0, 1.0 / 3.0, -0.2},
                                           round_to_half({0, 0, -0.2}),
                                           round_to_half({5, 1, -0.2}), texts) +
                                 "}\n";
    const auto d_soup = to_device(soup);
    EXPECT_EQ(VortanBackend<Triangle>::CreateFromTriangles(d_soup.get(), 5, 0)->dump(), expected);
}

// 33 points: 32 whose mean is the origin, each with one coordinate at -1 (the lower half
// of the scene box on that axis, so before the origin in Z-order), and a last point at
// the origin. Both leaf centres and the node centre are then exactly the origin, every
// translation offset is zero, and the node's expansion is the direct sum over all 33
// points rounded once to the storage formats. Scene box [-1, 0.78125]^3.
PointCloud thirty_three_points() {
    PointCloud cloud;
    for (int k = 0; k < 10; ++k) {
        const double d = (2 * k - 9) / 32.0;
        cloud.positions.push_back({-1, 0.5 + d, 0.5 - d});
        cloud.positions.push_back({0.5 - d, -1, 0.5 + d});
        cloud.positions.push_back({0.5 + d, 0.5 - d, -1});
    }
    cloud.positions.push_back({-0.5, 0.5, 0.25});
    cloud.positions.push_back({0.5, -0.5, -0.25});
    for (int i = 0; i < 32; ++i) {
        cloud.normals.push_back({(1 + i % 4) / 4.0, -(1 + i % 3) / 8.0, 0.5 - (i % 5) / 16.0});
    }
    // The origin goes in the middle of the caller's order.
    cloud.positions.insert(cloud.positions.begin() + 13, Vec{0, 0, 0});
    cloud.normals.insert(cloud.normals.begin() + 13, Vec{0.5, 0.25, -0.75});
    return cloud;
}

TEST(TreeDump, ThirtyThreePointsAreTwoLeavesUnderOneNode) {
    const PointCloud cloud = thirty_three_points();
    const Vec lo{-1, -1, -1};
    const Vec hi{0.78125, 0.78125, 0.78125};
    const std::vector<std::size_t> order = morton_order(cloud.positions, lo, hi[0] - lo[0]);
    ASSERT_EQ(order.back(), 13u) << "the origin is last in Z-order";

    std::vector<Vec> p, n;
    for (std::size_t i : order) {
        p.push_back(cloud.positions[i]);
        n.push_back(cloud.normals[i]);
    }
    const std::vector<Vec> p0(p.begin(), p.begin() + 32), n0(n.begin(), n.begin() + 32);
    const std::vector<Vec> p1(p.begin() + 32, p.end()), n1(n.begin() + 32, n.end());
    const Vec origin{0, 0, 0};
    ASSERT_EQ(mean(p0), origin);
    ASSERT_EQ(mean(p), origin);

    std::vector<std::string> texts0, texts1;
    for (std::size_t i = 0; i < 32; ++i) texts0.push_back(point_text(p0[i], n0[i]));
    texts1.push_back(point_text(p1[0], n1[0]));

    std::string expected = kHeader;
    expected += node_table(0, origin, lo, hi, stored_point_expansion(p, n, origin));
    expected += leaf_table(0, origin, lo, hi, stored_point_expansion(p0, n0, origin), texts0);
    expected += "  N0 -> L0 [label=\"0\", color=\"#4CAF50\", penwidth=2];\n";
    // The single point is its leaf's centre: its first order is zero.
    expected += leaf_table(1, origin, origin, origin, stored_point_expansion(p1, n1, origin),
                           texts1);
    expected += "  N0 -> L1 [label=\"1\", color=\"#4CAF50\", penwidth=2];\n";
    for (int e = 0; e < 6; ++e) {
        const std::string name = "E" + std::to_string(e);
        expected += "  " + name + " [label=\"\", shape=point, color=gray];\n";
        expected += "  N0 -> " + name + " [style=dotted, color=gray, arrowhead=none];\n";
    }
    expected += "}\n";
    EXPECT_EQ(dump_points(cloud), expected);
}

// Points on a sphere (Fibonacci spiral) with outward normals.
PointCloud sphere_points(std::size_t count) {
    PointCloud cloud;
    for (std::size_t i = 0; i < count; ++i) {
        const double z = 1.0 - (2.0 * i + 1.0) / static_cast<double>(count);
        const double r = std::sqrt(1.0 - z * z);
        const double phi = 2.399963229728653 * static_cast<double>(i);
        const Vec u{r * std::cos(phi), r * std::sin(phi), z};
        cloud.positions.push_back({3 * u[0], 3 * u[1], 3 * u[2]});
        cloud.normals.push_back({u[0] / count, u[1] / count, u[2] / count});
    }
    return cloud;
}

TEST(TreeDump, SameInputSameTextAlsoRightAfterConstruction) {
    const PointCloud cloud = sphere_points(3000);
    const auto points = to_device(cloud.flat(cloud.positions));
    const auto normals = to_device(cloud.flat(cloud.normals));
    auto first = VortanBackend<PointNormal>::CreateFromPoints(points.get(), normals.get(), 3000, 0);
    // The last construction steps may still be running: the dump must wait for them.
    const std::string at_once = first->dump();
    auto second = VortanBackend<PointNormal>::CreateFromPoints(points.get(), normals.get(), 3000, 0);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(second->dump(), at_once);
    EXPECT_EQ(first->dump(), at_once);
    EXPECT_NE(at_once.find("  N1 ["), std::string::npos) << "a tree of more than one node";
}

TEST(TreeDump, ANodeCountBeyondTheNodeArraysIsRefused) {
    // 100 points: 4 leaves, room for 3 eight-wide nodes.
    const PointCloud cloud = sphere_points(100);
    const auto points = to_device(cloud.flat(cloud.positions));
    const auto normals = to_device(cloud.flat(cloud.normals));
    auto engine = VortanBackend<PointNormal>::CreateFromPoints(points.get(), normals.get(), 100, 0);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // The count as the device would hold it after a damaged construction.
    auto* count = const_cast<uint32_t*>(VortanBackendTestAccess<PointNormal>::bvh8_node_count(*engine));
    const struct {
        uint32_t value;
        const char* message;
    } cases[] = {
        {4, "Damaged tree: the device reports 4 eight-wide nodes, but there is room for 3"},
        {0xFFFFFFFFu,
         "Damaged tree: the device reports 4294967295 eight-wide nodes, but there is room for 3"},
        {0, "Damaged tree: no eight-wide node above 4 leaves"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(cudaMemcpy(count, &c.value, sizeof c.value, cudaMemcpyHostToDevice), cudaSuccess);
        try {
            (void)engine->dump();
            ADD_FAILURE() << "node count " << c.value << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(TwoDevicesTreeDump, ReadsOnTheEnginesDeviceAndRestoresTheCallers) {
    int count = 0;
    ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    ASSERT_EQ(count, 2) << "run with HOSTCUDA_DEVICE_COUNT=2";
    const PointCloud cloud = sphere_points(500);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    const auto points = to_device(cloud.flat(cloud.positions));
    const auto normals = to_device(cloud.flat(cloud.normals));
    auto engine = VortanBackend<PointNormal>::CreateFromPoints(points.get(), normals.get(), 500, 1);
    const std::string on_engine_device = engine->dump();
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    EXPECT_EQ(engine->dump(), on_engine_device);
    int current = -1;
    ASSERT_EQ(cudaGetDevice(&current), cudaSuccess);
    EXPECT_EQ(current, 0);
    engine.reset();
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
}

}  // namespace
