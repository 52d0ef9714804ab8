#include "tree_dump.h"

#include "engine_units.h"
#include "geometry.h"
#include "scoped_device.h"
#include "text_format.h"
#include "vortan_cuda.h"

#include <concepts>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

using vortan::TreeDumpSource;
using vortan::append_line;
using vortan::to_user_units;

namespace {

[[noreturn]] void damaged(const std::string& what) {
    throw std::runtime_error("Damaged tree: " + what);
}

// Records are in engine units (engine_units.h); the text shows the caller's. Divided
// in double, where every value stays exact and finite at any engine unit.
struct UserPoint {
    double x, y, z;
};

UserPoint user_point(const Vec3& engine, float s) {
    return {to_user_units(engine.x, s, 1), to_user_units(engine.y, s, 1),
            to_user_units(engine.z, s, 1)};
}

UserPoint user_corner(const Vec3_f16& engine, float s) {
    return user_point(Vec3::from_f16(engine), s);
}

// A stored expansion widened and brought back: zero order over s^2, first over s^3,
// second over s^4.
struct UserExpansion {
    double zero[3];
    double first[3][3];
    Tensor3_compressed second_engine;  // widened, still in engine units
    float s;

    double second(int a, int b, int j) const {
        return to_user_units(second_engine.at(a, b, j), s, 4);
    }
};

UserExpansion user_expansion(const TailorCoefficientsF16& stored, float s) {
    const TailorCoefficients c = TailorCoefficients::from_f16(stored);
    UserExpansion e{};
    const float zero[3] = {c.zero_order.x, c.zero_order.y, c.zero_order.z};
    for (int j = 0; j < 3; ++j) {
        e.zero[j] = to_user_units(zero[j], s, 2);
        for (int i = 0; i < 3; ++i) {
            e.first[i][j] = to_user_units(c.first_order.m[i][j], s, 3);
        }
    }
    e.second_engine = c.second_order;
    e.s = s;
    return e;
}

template <typename T>
class TreeDumpWriter {
public:
    explicit TreeDumpWriter(const TreeDumpSource& source)
        : src_(source),
          num_leaves_((source.primitive_count + LEAF_SIZE - 1) / LEAF_SIZE),
          leaf_shown_(num_leaves_, false) {
        check_sizes();
    }

    std::string document() {
        if (src_.primitive_count == 0) {
            append_line(out_, "digraph BVH8 {");
            append_line(out_, "}");
            return std::move(out_);
        }
        append_line(out_, "digraph BVH8 {");
        append_line(out_, "  node [fontname=\"Arial\", fontsize=10];");
        append_line(out_, "  rankdir=TB;");
        append_line(out_, "");
        if (num_leaves_ == 1) {
            root_leaf();
        } else {
            breadth_first();
        }
        append_line(out_, "}");
        return std::move(out_);
    }

private:
    static constexpr std::size_t kComponents = sizeof(T) / sizeof(float);

    void check_sizes() const {
        const std::size_t n = src_.nodes.size();
        if (src_.geometry.size() != kComponents * src_.primitive_count ||
            src_.leaf_boxes.size() != num_leaves_ || src_.leaf_pointers.size() != n ||
            src_.node_coefficients.size() != n ||
            (num_leaves_ > 1 && src_.leaf_coefficients.size() != num_leaves_)) {
            throw std::logic_error("tree dump source arrays of inconsistent sizes");
        }
        if (num_leaves_ > 1 && n == 0) {
            damaged("no eight-wide node above " + std::to_string(num_leaves_) + " leaves");
        }
    }

    // 1 <= N <= 32: the one leaf is the root; no expansion is shown.
    void root_leaf() {
        const AABB& box = src_.leaf_boxes[0];
        const UserPoint com = user_point(box.com, src_.engine_scale);
        const UserPoint lo = user_corner(box.min, src_.engine_scale);
        const UserPoint hi = user_corner(box.max, src_.engine_scale);
        append_line(out_, "  L0 [shape=none, label=<");
        append_line(out_,
                    "    <TABLE BORDER=\"0\" CELLBORDER=\"1\" CELLSPACING=\"0\" "
                    "CELLPADDING=\"4\" BGCOLOR=\"#eaffea\">");
        append_line(out_,
                    "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#4CAF50\"><B><FONT "
                    "COLOR=\"white\">LEAF 0 (Root Leaf)</FONT></B></TD></TR>");
        append_line(out_,
                    "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#c8e6c9\"><I>CoM: ({:.4f}, {:.4f}, "
                    "{:.4f})</I></TD></TR>",
                    com.x, com.y, com.z);
        append_line(out_,
                    "      <TR><TD COLSPAN=\"4\"><FONT POINT-SIZE=\"9\">AABB Min: ({:.3f}, "
                    "{:.3f}, {:.3f})<BR/>AABB Max: ({:.3f}, {:.3f}, {:.3f})</FONT></TD></TR>",
                    lo.x, lo.y, lo.z, hi.x, hi.y, hi.z);
        for (std::size_t i = 0; i < src_.primitive_count; ++i) {
            append_line(out_,
                        "      <TR><TD>P{}</TD><TD COLSPAN=\"3\" ALIGN=\"LEFT\"><FONT "
                        "POINT-SIZE=\"9\">{}</FONT></TD></TR>",
                        i, primitive_text(i));
        }
        append_line(out_, "    </TABLE>>];");
    }

    // N > 32: node tables in breadth-first order from the root, each node's slots in
    // order right after its table.
    void breadth_first() {
        const std::size_t n = src_.nodes.size();
        std::vector<bool> queued(n, false);
        std::vector<uint32_t> queue{0};
        queued[0] = true;
        uint32_t empty_slots = 0;  // numbered across the whole document
        for (std::size_t head = 0; head < queue.size(); ++head) {
            const uint32_t node = queue[head];
            const BVH8Node& record = src_.nodes[node];
            node_table(node);
            uint32_t internal_before = 0;
            for (uint32_t slot = 0; slot < 8; ++slot) {
                switch (static_cast<uint32_t>(record.getChildMeta(slot))) {
                case static_cast<uint32_t>(ChildType::Internal): {
                    // 64 bits: a damaged base near 2^32 must not wrap to a valid index.
                    const uint64_t child = uint64_t{record.child_base} + internal_before;
                    ++internal_before;
                    if (child >= n) {
                        damaged(slot_name(node, slot) + " names node " + std::to_string(child) +
                                ", but the tree has " + std::to_string(n) + " nodes");
                    }
                    if (queued[child]) {
                        damaged(slot_name(node, slot) + " reaches node " +
                                std::to_string(child) + " a second time");
                    }
                    queued[child] = true;
                    queue.push_back(static_cast<uint32_t>(child));
                    append_line(out_, "  N{} -> N{} [label=\"{}\", weight=3];", node, child,
                                slot);
                    break;
                }
                case static_cast<uint32_t>(ChildType::Leaf): {
                    const int32_t leaf = src_.leaf_pointers[node].leaf_index[slot];
                    if (leaf < 0 || static_cast<std::size_t>(leaf) >= num_leaves_) {
                        damaged(slot_name(node, slot) + " names leaf " + std::to_string(leaf) +
                                ", but the tree has " + std::to_string(num_leaves_) +
                                " leaves");
                    }
                    if (leaf_shown_[leaf]) {
                        damaged(slot_name(node, slot) + " reaches leaf " + std::to_string(leaf) +
                                " a second time");
                    }
                    leaf_shown_[leaf] = true;
                    leaf_table(static_cast<uint32_t>(leaf));
                    append_line(out_,
                                "  N{} -> L{} [label=\"{}\", color=\"#4CAF50\", penwidth=2];",
                                node, leaf, slot);
                    break;
                }
                case static_cast<uint32_t>(ChildType::Empty):
                    append_line(out_, "  E{} [label=\"\", shape=point, color=gray];",
                                empty_slots);
                    append_line(out_, "  N{} -> E{} [style=dotted, color=gray, arrowhead=none];",
                                node, empty_slots);
                    ++empty_slots;
                    break;
                default:  // the unused code 3: nothing to show
                    break;
                }
            }
        }
    }

    void node_table(uint32_t node) {
        const BVH8Node& record = src_.nodes[node];
        const UserExpansion c = user_expansion(src_.node_coefficients[node], src_.engine_scale);
        const UserPoint com = user_point(record.com, src_.engine_scale);
        const UserPoint lo = user_corner(record.min, src_.engine_scale);
        const UserPoint hi = user_corner(record.max, src_.engine_scale);
        append_line(out_, "  N{} [shape=none, label=<", node);
        append_line(out_,
                    "    <TABLE BORDER=\"0\" CELLBORDER=\"1\" CELLSPACING=\"0\" "
                    "CELLPADDING=\"4\" BGCOLOR=\"#f0faff\">");
        append_line(out_,
                    "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#2196F3\"><B><FONT "
                    "COLOR=\"white\">NODE {}</FONT></B></TD></TR>",
                    node);
        append_line(out_,
                    "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#bbdefb\"><I>CoM: ({:.4f}, {:.4f}, "
                    "{:.4f})</I></TD></TR>",
                    com.x, com.y, com.z);
        append_line(out_,
                    "      <TR><TD COLSPAN=\"4\"><FONT POINT-SIZE=\"9\">AABB Min: ({:.3f}, "
                    "{:.3f}, {:.3f})<BR/>AABB Max: ({:.3f}, {:.3f}, {:.3f})</FONT></TD></TR>",
                    lo.x, lo.y, lo.z, hi.x, hi.y, hi.z);
        first_two_orders(c, "#bbdefb");
        append_line(out_,
                    "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#bbdefb\"><B>2nd Order</B></TD></TR>");
        for (int a = 0; a < 3; ++a) {
            append_line(out_, "      <TR><TD ROWSPAN=\"3\">Slice {}</TD>", a);
            for (int b = 0; b < 3; ++b) {
                if (b > 0) {
                    append_line(out_, "      <TR>");
                }
                append_line(out_, "        <TD>{:.4f}</TD><TD>{:.4f}</TD><TD>{:.4f}</TD></TR>",
                            c.second(a, b, 0), c.second(a, b, 1), c.second(a, b, 2));
            }
        }
        append_line(out_, "    </TABLE>>];");
    }

    void leaf_table(uint32_t leaf) {
        const AABB& box = src_.leaf_boxes[leaf];
        const UserExpansion c = user_expansion(src_.leaf_coefficients[leaf], src_.engine_scale);
        const UserPoint com = user_point(box.com, src_.engine_scale);
        const UserPoint lo = user_corner(box.min, src_.engine_scale);
        const UserPoint hi = user_corner(box.max, src_.engine_scale);
        append_line(out_, "  L{} [shape=none, label=<", leaf);
        append_line(out_,
                    "    <TABLE BORDER=\"0\" CELLBORDER=\"1\" CELLSPACING=\"0\" "
                    "CELLPADDING=\"4\" BGCOLOR=\"#eaffea\">");
        append_line(out_,
                    "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#4CAF50\"><B><FONT "
                    "COLOR=\"white\">LEAF {}</FONT></B></TD></TR>",
                    leaf);
        append_line(out_,
                    "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#c8e6c9\"><I>CoM: ({:.4f}, {:.4f}, "
                    "{:.4f})</I></TD></TR>",
                    com.x, com.y, com.z);
        append_line(out_,
                    "      <TR><TD COLSPAN=\"4\"><FONT POINT-SIZE=\"9\" COLOR=\"#333333\">AABB "
                    "Min: ({:.2f}, {:.2f}, {:.2f}) Max: ({:.2f}, {:.2f}, "
                    "{:.2f})</FONT></TD></TR>",
                    lo.x, lo.y, lo.z, hi.x, hi.y, hi.z);
        first_two_orders(c, "#c8e6c9");
        append_line(out_,
                    "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#c8e6c9\"><I>Geometry (Max {} "
                    "Packets)</I></TD></TR>",
                    LEAF_SIZE);
        const std::size_t first = std::size_t{leaf} * LEAF_SIZE;
        for (std::size_t j = 0; j < LEAF_SIZE && first + j < src_.primitive_count; ++j) {
            append_line(out_,
                        "      <TR><TD>P{}</TD><TD COLSPAN=\"3\" ALIGN=\"LEFT\"><FONT "
                        "POINT-SIZE=\"8\">{}</FONT></TD></TR>",
                        j, primitive_text(first + j));
        }
        append_line(out_, "    </TABLE>>];");
    }

    // The Zero Order row and the three 1st Order rows, shared by node and leaf tables.
    void first_two_orders(const UserExpansion& c, const char* header_colour) {
        append_line(out_,
                    "      <TR><TD BGCOLOR=\"{}\"><B>Zero Order</B></TD><TD>{:.4f}</TD><TD>{:.4f}"
                    "</TD><TD>{:.4f}</TD></TR>",
                    header_colour, c.zero[0], c.zero[1], c.zero[2]);
        append_line(out_, "      <TR><TD ROWSPAN=\"3\" BGCOLOR=\"{}\"><B>1st Order</B></TD>",
                    header_colour);
        for (int r = 0; r < 3; ++r) {
            if (r > 0) {
                append_line(out_, "      <TR>");
            }
            append_line(out_, "        <TD>{:.4f}</TD><TD>{:.4f}</TD><TD>{:.4f}</TD></TR>",
                        c.first[r][0], c.first[r][1], c.first[r][2]);
        }
    }

    // Text of the primitive at Morton position i: coordinates over s, a point's normal
    // (an area) over s^2.
    std::string primitive_text(std::size_t i) const {
        double v[kComponents];
        for (std::size_t k = 0; k < kComponents; ++k) {
            const int power = std::same_as<T, PointNormal> && k >= 3 ? 2 : 1;
            v[k] = to_user_units(src_.geometry[i + k * src_.primitive_count], src_.engine_scale,
                                 power);
        }
        std::string text;
        if constexpr (std::same_as<T, Triangle>) {
            vortan::append_format(
                text,
                "v0:({:.2f}, {:.2f}, {:.2f}) | v1:({:.2f}, {:.2f}, {:.2f}) | v2:({:.2f}, "
                "{:.2f}, {:.2f})",
                {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]});
        } else {
            vortan::append_format(text,
                                       "Pos:({:.2f}, {:.2f}, {:.2f}) | Norm:({:.2f}, {:.2f}, "
                                       "{:.2f})",
                                       {v[0], v[1], v[2], v[3], v[4], v[5]});
        }
        return text;
    }

    static std::string slot_name(uint32_t node, uint32_t slot) {
        return "node " + std::to_string(node) + " slot " + std::to_string(slot);
    }

    const TreeDumpSource& src_;
    std::size_t num_leaves_;
    std::vector<bool> leaf_shown_;
    std::string out_;
};

// A plain synchronous read-back of `count` records; a failed copy raises, since a dump
// of whatever the host buffer held would show a tree that is not there.
template <typename R>
std::vector<R> read_back(const R* device, std::size_t count) {
    std::vector<R> host(count);
    if (count != 0) {
        VORTAN_CUDA_REQUIRE(
            cudaMemcpy(host.data(), device, count * sizeof(R), cudaMemcpyDeviceToHost));
    }
    return host;
}

}  // namespace

namespace vortan {

template <typename T>
std::string format_tree_dump(const TreeDumpSource& source) {
    return TreeDumpWriter<T>(source).document();
}

template std::string format_tree_dump<Triangle>(const TreeDumpSource&);
template std::string format_tree_dump<PointNormal>(const TreeDumpSource&);

}  // namespace vortan

template <typename T>
std::string VortanBackend<T>::dump() const {
    TreeDumpSource source;
    source.primitive_count = count;
    source.engine_scale = engine_scale;
    if (count == 0) {
        return vortan::format_tree_dump<T>(source);
    }
    const vortan_cuda::ScopedDevice device_scope(device_index);
    // The last construction steps may still run on backend_stream: show the finished tree.
    VORTAN_CUDA_REQUIRE(cudaEventSynchronize(built_event));
    const std::size_t num_leaves = (count + LEAF_SIZE - 1) / LEAF_SIZE;
    source.geometry = read_back(geometry, kComponents * count);
    if (num_leaves == 1) {
        source.leaf_boxes = read_back(binary_aabbs, 1);
        return vortan::format_tree_dump<T>(source);
    }
    const uint32_t node_count = read_back(bvh8_node_count, 1)[0];
    // The node arrays hold at most L - 1 records; a larger count must not size a copy.
    if (node_count > num_leaves - 1) {
        damaged("the device reports " + std::to_string(node_count) +
                " eight-wide nodes, but there is room for " + std::to_string(num_leaves - 1));
    }
    source.nodes = read_back(bvh8_nodes, node_count);
    source.leaf_boxes = read_back(binary_aabbs + (num_leaves - 1), num_leaves);
    source.leaf_pointers = read_back(leaf_pointers, node_count);
    source.leaf_coefficients = read_back(leaf_coefficients, num_leaves);
    source.node_coefficients = read_back(node_coefficients, node_count);
    return vortan::format_tree_dump<T>(source);
}

template std::string VortanBackend<Triangle>::dump() const;
template std::string VortanBackend<PointNormal>::dump() const;
