// The text side of the tree dump, on host records made by hand: the number formatting,
// the order of tables, edges and empty-slot points over a two-level tree, the expansion
// shown in user units with the full second-order layout, and damaged trees refused.
#include "geometry.h"
#include "text_format.h"
#include "tree_dump.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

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

// Four decimals, from the C++ streams: a formatter independent of the one under test.
std::string fixed(double value, int digits) {
    std::ostringstream s;
    s.setf(std::ios::fixed);
    s.precision(digits);
    s << value;
    return s.str();
}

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

}  // namespace
