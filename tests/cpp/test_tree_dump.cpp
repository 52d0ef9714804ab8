// The tree dump, from the text formatting up: the number formats; on host records made by
// hand, the order of tables, edges and empty-slot points over a two-level tree, the
// expansion shown in user units with the full second-order layout, and damaged trees
// refused; on real engines, the whole document of an empty engine and of a root leaf of
// points and of triangles, and the numbers of a node over two leaves (centres, boxes,
// expansions and primitives computed independently: double sums about double centres,
// rounded to the storage formats where stored values are shown), the same text on every
// run, also right after construction returns, and the engine's device selected for the
// read-back.
#include "backend_test_access.h"
#include "geometry.h"
#include "test_support.h"
#include "text_format.h"
#include "tree_dump.h"
#include "vortan_cuda.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vortan::TreeDumpSource;
using vortan::format_tree_dump;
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

TEST(TextFormat, FixedPointAsTheStandardLibraryPrintsIt) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* pattern;
        float value;
        const char* expected;
    };
    const Case cases[] = {
        {"{:.4f}", 1.0f, "1.0000"},
        {"{:.4f}", -2.5f, "-2.5000"},
        {"{:.4f}", -0.0f, "-0.0000"},      // signed zero keeps its sign
        {"{:.4f}", -0.00004f, "-0.0000"},  // so does a negative value rounding to zero
        {"{:.4f}", 0.00004f, "0.0000"},
        {"{:.3f}", 0.78125f, "0.781"},     // an exact tie goes to the even digit
        {"{:.2f}", 0.375f, "0.38"},
        {"{:.2f}", 2.675f, "2.67"},        // the float below 2.675 rounds down
        {"{:.4f}", 65504.0f, "65504.0000"},
        {"{:.4f}", inf, "inf"},
        {"{:.2f}", -inf, "-inf"},
        {"{:.4f}", nan, "nan"},
        {"{:.4f}", -nan, "-nan"},
        {"{:.4f}", std::numeric_limits<float>::max(),
         "340282346638528859811704183484516925440.0000"},
    };
    for (const Case& c : cases) {
        std::string out;
        vortan::append_format(out, c.pattern, {c.value});
        EXPECT_EQ(out, c.expected) << c.pattern << " of " << c.value;
    }
}

TEST(TextFormat, FillsFieldsInOrderAndKeepsOtherBracesAsText) {
    std::string out;
    vortan::append_line(out, "digraph BVH8 {");
    vortan::append_line(out, "  N{} -> L{} [label=\"{}\"] {:.2f}", 3u, int32_t{-1}, 7,
                             0.5f);
    vortan::append_line(out, "<FONT>{}</FONT>", std::string("Pos:(1.00)"));
    vortan::append_line(out, "}");
    EXPECT_EQ(out, "digraph BVH8 {\n  N3 -> L-1 [label=\"7\"] 0.50\n<FONT>Pos:(1.00)</FONT>\n}\n");

    std::string unused;
    EXPECT_THROW(vortan::append_line(unused, "{} {}", 1), std::logic_error);
    EXPECT_THROW(vortan::append_line(unused, "{}", 1, 2), std::logic_error);
    EXPECT_THROW(vortan::append_line(unused, "{:.4f}", 1), std::logic_error);
    EXPECT_THROW(vortan::append_line(unused, "{}", 1.0f), std::logic_error);
}

// ---------------------------------------------------------------------------------------
// Hand-made trees

constexpr uint32_t kInternal = 1;
constexpr uint32_t kLeaf = 2;
constexpr uint32_t kUnused = 3;

BVH8Node make_node(uint32_t child_base, std::vector<uint32_t> slot_types, Vec3 lo, Vec3 hi,
                   Vec3 com) {
    BVH8Node node{};
    node.child_base = child_base;
    node.min = Vec3_f16::from_float(lo);
    node.max = Vec3_f16::from_float(hi);
    node.com = com;
    node.max_distance = __float2half_rn(1.0f);
    uint32_t meta = 0;
    for (uint32_t k = 0; k < slot_types.size(); ++k) meta |= slot_types[k] << (2 * k);
    node.child_meta = static_cast<uint16_t>(meta);
    return node;
}

LeafPointers make_leaf_pointers(std::vector<int32_t> leaves) {
    LeafPointers p{};
    for (int k = 0; k < 8; ++k) p.leaf_index[k] = k < static_cast<int>(leaves.size()) ? leaves[k] : -1;
    return p;
}

// A stored expansion whose user-unit entries are zero order z0 + j, first order
// f0 + 3i + j, second order s0 + k (k the stored index), in the engine unit s.
TailorCoefficientsF16 stored_expansion(float z0, float f0, float s0, float s) {
    TailorCoefficientsF16 c{};
    const float s2 = s * s, s3 = s2 * s, s4 = s2 * s2;
    c.zero_order = Vec3_f16::from_float({z0 * s2, (z0 + 1) * s2, (z0 + 2) * s2});
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            c.first_order.m[i][j] = __float2half_rn((f0 + 3 * i + j) * s3);
    for (int k = 0; k < 18; ++k) c.second_order.data[k] = __float2bfloat16_rn((s0 + k) * s4);
    return c;
}

// N = 65 points (three leaves: 32, 32, 1) under a root and one internal node:
//   node 0: slot 0 -> node 1, slot 1 leaf 0, slot 2 code 3, slots 3..7 empty
//   node 1: slot 0 leaf 2, slot 1 leaf 1, slots 2..7 empty
// Component c of point i is i + c / 8 in the caller's units; the records hold engine
// units with s = 4 (lengths times 4, normals times 16, expansions as above), and the
// document shows the caller's.
TreeDumpSource two_level_points() {
    const float s = 4.0f;
    TreeDumpSource src;
    src.primitive_count = 65;
    src.engine_scale = s;
    for (int c = 0; c < 6; ++c)
        for (int i = 0; i < 65; ++i)
            src.geometry.push_back((static_cast<float>(i) + c / 8.0f) * (c < 3 ? s : s * s));
    for (int m = 0; m < 3; ++m) {
        AABB box{};
        box.min = Vec3_f16::from_float(Vec3{32.0f * m, -1.0f, -2.5f} * s);
        box.max = Vec3_f16::from_float(Vec3{32.0f * m + 31.0f, 1.0f, 0.0f} * s);
        box.com = Vec3{16.0f * m + 0.125f, -0.5f, 1.0f / 3.0f} * s;
        src.leaf_boxes.push_back(box);
        src.leaf_coefficients.push_back(stored_expansion(10.0f * m, -4.0f, 0.5f, s));
    }
    src.nodes.push_back(make_node(1, {kInternal, kLeaf, kUnused}, Vec3{0, -1, -2.5f} * s,
                                  Vec3{64, 1, 0} * s, Vec3{20.0f, -0.5f, -0.0f} * s));
    src.nodes.push_back(make_node(7, {kLeaf, kLeaf}, Vec3{32, -1, -2.5f} * s, Vec3{64, 1, 0} * s,
                                  Vec3{40.0f, 0.25f, 1.0f} * s));
    src.leaf_pointers = {make_leaf_pointers({-1, 0, -1}), make_leaf_pointers({2, 1})};
    src.node_coefficients = {stored_expansion(1.0f, 0.0f, 1.0f, s),
                             stored_expansion(-3.0f, 2.0f, -9.0f, s)};
    return src;
}

// Top-level statements: the lines indented by exactly two spaces.
std::vector<std::string> statements(const std::string& document) {
    std::vector<std::string> out;
    std::istringstream lines(document);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() > 2 && line.starts_with("  ") && line[2] != ' ') {
            const std::string statement = line.substr(2);
            out.push_back(statement.substr(0, statement.find(" [")));
        }
    }
    return out;
}

TEST(TreeDumpFormat, BreadthFirstWithLeavesBeforeTheirEdgesAndEmptySlotsNumberedThroughout) {
    const std::string doc = format_tree_dump<PointNormal>(two_level_points());
    const std::vector<std::string> expected = {
        "node", "rankdir=TB;",
        "N0", "N0 -> N1", "L0", "N0 -> L0",  // slot 2 (code 3) shows nothing
        "E0", "N0 -> E0", "E1", "N0 -> E1", "E2", "N0 -> E2", "E3", "N0 -> E3", "E4", "N0 -> E4",
        "N1", "L2", "N1 -> L2", "L1", "N1 -> L1",
        "E5", "N1 -> E5", "E6", "N1 -> E6", "E7", "N1 -> E7", "E8", "N1 -> E8", "E9", "N1 -> E9",
        "E10", "N1 -> E10"};
    EXPECT_EQ(statements(doc), expected);
    EXPECT_TRUE(doc.starts_with("digraph BVH8 {\n  node [fontname=\"Arial\", fontsize=10];\n"
                                "  rankdir=TB;\n\n  N0 [shape=none, label=<\n"));
    EXPECT_EQ(doc.substr(doc.size() - 2), "}\n");
    // The edges with their slot labels and styles.
    for (const char* edge : {"  N0 -> N1 [label=\"0\", weight=3];\n",
                             "  N0 -> L0 [label=\"1\", color=\"#4CAF50\", penwidth=2];\n",
                             "  E4 [label=\"\", shape=point, color=gray];\n",
                             "  N0 -> E4 [style=dotted, color=gray, arrowhead=none];\n",
                             "  N1 -> L2 [label=\"0\", color=\"#4CAF50\", penwidth=2];\n",
                             "  N1 -> L1 [label=\"1\", color=\"#4CAF50\", penwidth=2];\n",
                             "  N1 -> E10 [style=dotted, color=gray, arrowhead=none];\n"}) {
        EXPECT_NE(doc.find(edge), std::string::npos) << edge;
    }
}

TEST(TreeDumpFormat, NodeTableShowsUserUnitsAndTheFullSecondOrder) {
    const std::string doc = format_tree_dump<PointNormal>(two_level_points());
    // Node 1: zero order -3, -2, -1; first order row i = 2 + 3i + (0, 1, 2); second order
    // stored k = -9 + k, shown as T[a][b][j] = data[3 p(a, b) + j] with the pair index
    // p: xx 0, xy 1, xz 2, yy 3, yz 4, zz 5.
    const int pair[3][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5}};
    std::string table =
        "  N1 [shape=none, label=<\n"
        "    <TABLE BORDER=\"0\" CELLBORDER=\"1\" CELLSPACING=\"0\" CELLPADDING=\"4\" "
        "BGCOLOR=\"#f0faff\">\n"
        "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#2196F3\"><B><FONT COLOR=\"white\">NODE "
        "1</FONT></B></TD></TR>\n"
        "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#bbdefb\"><I>CoM: (40.0000, 0.2500, "
        "1.0000)</I></TD></TR>\n"
        "      <TR><TD COLSPAN=\"4\"><FONT POINT-SIZE=\"9\">AABB Min: (32.000, -1.000, "
        "-2.500)<BR/>AABB Max: (64.000, 1.000, 0.000)</FONT></TD></TR>\n"
        "      <TR><TD BGCOLOR=\"#bbdefb\"><B>Zero Order</B></TD><TD>-3.0000</TD>"
        "<TD>-2.0000</TD><TD>-1.0000</TD></TR>\n"
        "      <TR><TD ROWSPAN=\"3\" BGCOLOR=\"#bbdefb\"><B>1st Order</B></TD>\n"
        "        <TD>2.0000</TD><TD>3.0000</TD><TD>4.0000</TD></TR>\n"
        "      <TR>\n"
        "        <TD>5.0000</TD><TD>6.0000</TD><TD>7.0000</TD></TR>\n"
        "      <TR>\n"
        "        <TD>8.0000</TD><TD>9.0000</TD><TD>10.0000</TD></TR>\n"
        "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#bbdefb\"><B>2nd Order</B></TD></TR>\n";
    for (int a = 0; a < 3; ++a) {
        table += "      <TR><TD ROWSPAN=\"3\">Slice " + std::to_string(a) + "</TD>\n";
        for (int b = 0; b < 3; ++b) {
            if (b > 0) table += "      <TR>\n";
            table += "        ";
            for (int j = 0; j < 3; ++j)
                table += "<TD>" + fixed(-9 + 3 * pair[a][b] + j, 4) + "</TD>";
            table += "</TR>\n";
        }
    }
    table += "    </TABLE>>];\n";
    EXPECT_NE(doc.find(table), std::string::npos) << doc;
    // The root's centre keeps the sign of its negative zero.
    EXPECT_NE(doc.find("<I>CoM: (20.0000, -0.5000, -0.0000)</I>"), std::string::npos);
}

TEST(TreeDumpFormat, LeafTableShowsTwoOrdersAndItsOwnPrimitives) {
    const std::string doc = format_tree_dump<PointNormal>(two_level_points());
    // Leaf 2 holds the one point 64.
    const std::string leaf2 =
        "  L2 [shape=none, label=<\n"
        "    <TABLE BORDER=\"0\" CELLBORDER=\"1\" CELLSPACING=\"0\" CELLPADDING=\"4\" "
        "BGCOLOR=\"#eaffea\">\n"
        "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#4CAF50\"><B><FONT COLOR=\"white\">LEAF "
        "2</FONT></B></TD></TR>\n"
        "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#c8e6c9\"><I>CoM: (32.1250, -0.5000, "
        "0.3333)</I></TD></TR>\n"
        "      <TR><TD COLSPAN=\"4\"><FONT POINT-SIZE=\"9\" COLOR=\"#333333\">AABB Min: "
        "(64.00, -1.00, -2.50) Max: (95.00, 1.00, 0.00)</FONT></TD></TR>\n"
        "      <TR><TD BGCOLOR=\"#c8e6c9\"><B>Zero Order</B></TD><TD>20.0000</TD>"
        "<TD>21.0000</TD><TD>22.0000</TD></TR>\n"
        "      <TR><TD ROWSPAN=\"3\" BGCOLOR=\"#c8e6c9\"><B>1st Order</B></TD>\n"
        "        <TD>-4.0000</TD><TD>-3.0000</TD><TD>-2.0000</TD></TR>\n"
        "      <TR>\n"
        "        <TD>-1.0000</TD><TD>0.0000</TD><TD>1.0000</TD></TR>\n"
        "      <TR>\n"
        "        <TD>2.0000</TD><TD>3.0000</TD><TD>4.0000</TD></TR>\n"
        "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#c8e6c9\"><I>Geometry (Max 32 "
        "Packets)</I></TD></TR>\n"
        "      <TR><TD>P0</TD><TD COLSPAN=\"3\" ALIGN=\"LEFT\"><FONT POINT-SIZE=\"8\">"
        "Pos:(64.00, 64.12, 64.25) | Norm:(64.38, 64.50, 64.62)</FONT></TD></TR>\n"
        "    </TABLE>>];\n"
        "  N1 -> L2 [label=\"0\"";
    EXPECT_NE(doc.find(leaf2), std::string::npos) << doc;
    // Leaf 1 lists its 32 points as P0 .. P31, the points 32 .. 63.
    const std::size_t start = doc.find("  L1 [shape=none");
    const std::size_t end = doc.find("  N1 -> L1");
    ASSERT_NE(start, std::string::npos);
    const std::string leaf1 = doc.substr(start, end - start);
    EXPECT_NE(leaf1.find("<TD>P0</TD><TD COLSPAN=\"3\" ALIGN=\"LEFT\"><FONT POINT-SIZE=\"8\">"
                         "Pos:(32.00, 32.12, 32.25) | Norm:(32.38, 32.50, 32.62)</FONT>"),
              std::string::npos);
    EXPECT_NE(leaf1.find("<TD>P31</TD><TD COLSPAN=\"3\" ALIGN=\"LEFT\"><FONT POINT-SIZE=\"8\">"
                         "Pos:(63.00, 63.12, 63.25)"),
              std::string::npos);
    EXPECT_EQ(leaf1.find("<TD>P32</TD>"), std::string::npos);
}

// Far from unit scale the caller's values leave the float range of the records'
// products (here s = 2^-100 and second-order entries near 2^400): they are shown in full.
TEST(TreeDumpFormat, ExtremeEngineUnitsShowTheCallersValuesInFull) {
    TreeDumpSource src = two_level_points();
    src.engine_scale = std::ldexp(1.0f, -100);
    const std::string doc = format_tree_dump<PointNormal>(src);
    // Leaf 2's point: component 0 is 64 * 4 in engine units.
    EXPECT_NE(doc.find("Pos:(" + fixed(256 * std::ldexp(1.0, 100), 2) + ", "), std::string::npos)
        << doc;
    // Node 1's second order entry 0: -9 * 4^4 in engine units.
    EXPECT_NE(doc.find("<TD>" + fixed(-9 * 256 * std::ldexp(1.0, 400), 4) + "</TD>"),
              std::string::npos);
}

TEST(TreeDumpFormat, DamagedIndicesAreRefusedBeforeAnyRead) {
    struct Case {
        const char* what;
        void (*damage)(TreeDumpSource&);
        const char* message;
    };
    const Case cases[] = {
        {"child past the node array", [](TreeDumpSource& s) { s.nodes[0].child_base = 2; },
         "Damaged tree: node 0 slot 0 names node 2, but the tree has 2 nodes"},
        {"child base that would wrap", [](TreeDumpSource& s) { s.nodes[0].child_base = 0xFFFFFFFFu; },
         "Damaged tree: node 0 slot 0 names node 4294967295, but the tree has 2 nodes"},
        {"cycle back to the root", [](TreeDumpSource& s) { s.nodes[0].child_base = 0; },
         "Damaged tree: node 0 slot 0 reaches node 0 a second time"},
        {"negative leaf", [](TreeDumpSource& s) { s.leaf_pointers[1].leaf_index[1] = -1; },
         "Damaged tree: node 1 slot 1 names leaf -1, but the tree has 3 leaves"},
        {"leaf past the leaf arrays", [](TreeDumpSource& s) { s.leaf_pointers[0].leaf_index[1] = 3; },
         "Damaged tree: node 0 slot 1 names leaf 3, but the tree has 3 leaves"},
        {"one leaf in two slots", [](TreeDumpSource& s) { s.leaf_pointers[1].leaf_index[0] = 0; },
         "Damaged tree: node 1 slot 0 reaches leaf 0 a second time"},
        {"no root", [](TreeDumpSource& s) {
             s.nodes.clear();
             s.leaf_pointers.clear();
             s.node_coefficients.clear();
         },
         "Damaged tree: no eight-wide node above 3 leaves"},
    };
    for (const Case& c : cases) {
        TreeDumpSource src = two_level_points();
        c.damage(src);
        try {
            (void)format_tree_dump<PointNormal>(src);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.what;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Real engines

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

struct Expansion {
    Vec zero{};
    double first[3][3]{};
    double second[3][3][3]{};  // full form T[a][b][j]
};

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

// The table of node N<k> or leaf L<k> (empty when the document has none).
std::string table_of(const std::string& doc, const std::string& name) {
    const std::size_t start = doc.find("  " + name + " [shape=none");
    if (start == std::string::npos) return {};
    return doc.substr(start, doc.find("</TABLE>", start) - start);
}

// The numbers of one table in the order the document shows them: the centre, the box
// corners, then every numeric cell of the expansion rows.
std::vector<std::string> table_numbers(const std::string& doc, const std::string& name) {
    const std::string table = table_of(doc, name);
    std::vector<std::string> out;
    for (const char* field : {"CoM: (", "Min: (", "Max: ("}) {
        const std::size_t at = table.find(field);
        if (at != std::string::npos) {
            const std::size_t open = at + std::string(field).size();
            out.push_back(table.substr(open, table.find(')', open) - open));
        }
    }
    for (std::size_t at = table.find("<TD>"); at != std::string::npos;
         at = table.find("<TD>", at + 4)) {
        const std::string cell = table.substr(at + 4, table.find("</TD>", at) - at - 4);
        if (!cell.empty() && (cell[0] == '-' || (cell[0] >= '0' && cell[0] <= '9'))) {
            out.push_back(cell);
        }
    }
    return out;
}

// What table_numbers reads from a node or leaf: centre and corners (leaves show the
// corners with two decimals, nodes with three), then zero order, first order by rows
// and, for nodes, the second order slice by slice.
std::vector<std::string> expected_numbers(const Vec& com, const Vec& lo, const Vec& hi,
                                          const Expansion& e, bool node) {
    std::vector<std::string> out = {triple(com, 4), triple(lo, node ? 3 : 2),
                                    triple(hi, node ? 3 : 2)};
    for (int j = 0; j < 3; ++j) out.push_back(fixed(e.zero[j], 4));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out.push_back(fixed(e.first[i][j], 4));
    if (node) {
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                for (int j = 0; j < 3; ++j) out.push_back(fixed(e.second[a][b][j], 4));
    }
    return out;
}

// The engine's own records behind a node and two leaves: the centres, boxes and stored
// expansions the dump reads back, and the primitives of each leaf in Z-order.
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

    const std::string doc = dump_points(cloud);
    EXPECT_EQ(table_numbers(doc, "N0"),
              expected_numbers(origin, lo, hi, stored_point_expansion(p, n, origin), true));
    EXPECT_EQ(table_numbers(doc, "L0"),
              expected_numbers(origin, lo, hi, stored_point_expansion(p0, n0, origin), false));
    // The single point is its leaf's centre: its first order is zero.
    EXPECT_EQ(table_numbers(doc, "L1"),
              expected_numbers(origin, origin, origin, stored_point_expansion(p1, n1, origin),
                               false));
    // Each leaf lists its own points in Z-order.
    for (std::size_t i = 0; i < 33; ++i) {
        const std::string row = "<TD>P" + std::to_string(i % 32) +
                                "</TD><TD COLSPAN=\"3\" ALIGN=\"LEFT\"><FONT POINT-SIZE=\"8\">" +
                                point_text(p[i], n[i]) + "</FONT>";
        EXPECT_NE(table_of(doc, i < 32 ? "L0" : "L1").find(row), std::string::npos) << i;
    }
    std::vector<std::string> expected = {"node", "rankdir=TB;", "N0", "L0", "N0 -> L0",
                                         "L1", "N0 -> L1"};
    for (int e = 0; e < 6; ++e) {
        expected.push_back("E" + std::to_string(e));
        expected.push_back("N0 -> E" + std::to_string(e));
    }
    EXPECT_EQ(statements(doc), expected);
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
