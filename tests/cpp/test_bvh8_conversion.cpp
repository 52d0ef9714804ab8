// Collapse of a binary tree into the eight-wide tree, against a plain sequential
// breadth-first reference written from the selection rule.
#include "binary_node.h"
#include "bvh8.h"
#include "kernels/binary2bvh8.h"
#include "test_support.h"

#include <hostcuda/testing.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vortan_test::device_alloc;
using vortan_test::DeviceBuffer;
using vortan_test::to_device;
using vortan_test::to_host;

// A binary tree over L leaves with the system's numbering (internal 0 .. L-2, root 0,
// leaf k = node L-1+k). Each node's opening priority is given by a box whose
// squared half-diagonal is exactly `size`^2 / 4 in half precision (sizes 0 .. 16), +inf
// (size > 256) or NaN (both corners +inf).
struct BinaryTree {
    uint32_t num_leaves = 0;
    std::vector<BinaryNode> nodes;  // L - 1
    std::vector<AABB> boxes;        // 2L - 1

    // Needs at least one leaf, or the unsigned subtraction wraps. With four leaves the internal
    // nodes are 0 to 2 and leaf 1 is node 4.
    uint32_t num_internal() const { return num_leaves - 1; }
    uint32_t leaf(uint32_t k) const { return num_internal() + k; }
};

// A marker rather than a real NaN, because box_of_size finds it with ==, which a NaN never
// satisfies. Real sizes are not negative, so it cannot clash.
constexpr float kNaNSize = -1.0f;

AABB box_of_size(float size, uint32_t node) {
    AABB box{};
    if (size == kNaNSize) {
        // 1e38 is far beyond the half-precision maximum of 65504, so both x corners become
        // infinity and their difference is NaN.
        Vec3 const far{1e38f, 0.0f, 0.0f};
        box.min = Vec3_f16::from_float(far);
        box.max = Vec3_f16::from_float(far);
    } else {
        box.min = Vec3_f16::from_float({0.0f, 0.0f, 0.0f});
        box.max = Vec3_f16::from_float({size, 0.0f, 0.0f});
    }
    // Distinct centres and radii, so a node record that copies the wrong box shows.
    box.com = {static_cast<float>(node), 0.5f * static_cast<float>(node), -1.0f};
    // The remainder keeps the radius within half-precision range for large node numbers. Radii
    // repeat every 1000 nodes and lose their fraction to rounding at larger values, so the centre
    // is what identifies a box.
    box.radius = __float2half_rn(static_cast<float>(node % 1000) + 0.25f);
    return box;
}

BinaryTree make_tree(uint32_t num_leaves, std::vector<BinaryNode> nodes,
                     std::vector<float> const& sizes) {
    BinaryTree tree;
    tree.num_leaves = num_leaves;
    tree.nodes = std::move(nodes);
    for (uint32_t i = 0; i < 2 * num_leaves - 1; ++i) {
        tree.boxes.push_back(box_of_size(i < sizes.size() ? sizes[i] : 1.0f, i));
    }
    return tree;
}

// Random shape: each range of leaves is split at a random point (or, with `chain`, one
// leaf is peeled off, for a deep tree); internal nodes are numbered in creation order.
// Sizes are drawn from a few values, so ties, infinities and NaNs all occur.
BinaryTree random_tree(uint32_t num_leaves, uint32_t seed, bool chain = false) {
    std::mt19937 rng(seed);
    BinaryTree tree;
    tree.num_leaves = num_leaves;
    tree.nodes.resize(num_leaves - 1);
    struct Range {
        uint32_t node, lo, hi;
    };
    // Ranges include both ends and hold at least two leaves, which is why num_leaves must be 2 or
    // more. Single leaves are resolved in child and are not pushed.
    std::vector<Range> stack{{0, 0, num_leaves - 1}};
    uint32_t next_internal = 1;
    while (!stack.empty()) {
        Range const r = stack.back();
        stack.pop_back();
        // The split is the last leaf of the left part and stays below hi, so neither side is
        // empty: for leaves 2 to 5 it is 2, 3 or 4.
        uint32_t const split =
            chain ? r.lo : r.lo + std::uniform_int_distribution<uint32_t>(0, r.hi - r.lo - 1)(rng);
        auto child = [&](uint32_t lo, uint32_t hi) {
            if (lo == hi) {
                return tree.leaf(lo);
            }
            // The number is handed out before the range is processed, so a parent has a smaller
            // number than its internal children. Separating L leaves takes L - 1 splits, which
            // uses up the internal numbers exactly.
            uint32_t const index = next_internal++;
            stack.push_back({index, lo, hi});
            return index;
        };
        tree.nodes[r.node].left = child(r.lo, split);
        tree.nodes[r.node].right = child(split + 1, r.hi);
    }
    float const size_choices[] = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 16.0f, 1000.0f, kNaNSize};
    std::uniform_int_distribution<int> pick(0, 7);
    for (uint32_t i = 0; i < 2 * num_leaves - 1; ++i) {
        tree.boxes.push_back(box_of_size(size_choices[pick(rng)], i));
    }
    return tree;
}

// Balanced tree over 2^depth leaves, every box the same size.
BinaryTree balanced_tree(uint32_t depth) {
    uint32_t const num_leaves = 1u << depth;
    BinaryTree tree;
    tree.num_leaves = num_leaves;
    // Heap numbering: node i has children 2i+1, 2i+2; the 2^depth - 1 internal nodes come
    // first, then the leaves in order.
    for (uint32_t i = 0; i + 1 < num_leaves; ++i) {
        tree.nodes.push_back({2 * i + 1, 2 * i + 2});
    }
    for (uint32_t i = 0; i < 2 * num_leaves - 1; ++i) {
        // Equal sizes make each choice a tie, so the slot rule alone decides the result.
        tree.boxes.push_back(box_of_size(2.0f, i));
    }
    return tree;
}

// Common form for the reference and the device result, so they can be compared field by field. The
// vectors are indexed by eight-wide node, except leaf_to_bvh8, which is indexed by binary leaf.
struct Conversion {
    uint32_t node_count = 0;
    uint32_t level_count = 0;
    std::vector<BVH8Node> nodes;
    std::vector<LeafPointers> leaves;
    std::vector<uint32_t> parents;
    std::vector<uint32_t> child_counts;
    std::vector<uint32_t> leaf_to_bvh8;
};

// Sequential breadth-first conversion, written from the rule: open the queued node, then
// the internal entry with the largest priority (lowest slot among equals) until eight
// entries or only leaves remain; number level by level in queue order.
Conversion reference_conversion(BinaryTree const& tree) {
    uint32_t const num_internal = tree.num_internal();
    std::vector<double> priority;
    for (AABB const& box : tree.boxes) {
        double const dx = static_cast<double>(__half2float(box.max.x)) - __half2float(box.min.x);
        // The test boxes extend only along x, so dx alone gives the priority. Size 16 gives 64,
        // while sizes 1000 and 2000 both become infinity and tie, although in double precision
        // their squares would still differ.
        priority.push_back(std::isnan(dx) ? NAN : (std::isinf(dx) || dx > 256.0 ? INFINITY : dx * dx / 4.0));
    }
    Conversion out;
    out.leaf_to_bvh8.assign(tree.num_leaves, 0xFFFFFFFFu);
    std::vector<uint32_t> level{0};
    // The root has no parent and gets all ones. The loop reads the children of each queued node,
    // so the root must be internal and the tree needs two leaves or more.
    std::vector<uint32_t> level_parent{0xFFFFFFFFu};
    while (!level.empty()) {
        std::vector<uint32_t> next;
        std::vector<uint32_t> next_parent;
        // Index of the first node of the next level. It must be taken before the inner loop, which
        // appends to out.nodes; for the root it is 0 + 1 = 1.
        uint32_t const next_base = static_cast<uint32_t>(out.nodes.size() + level.size());
        for (std::size_t q = 0; q < level.size(); ++q) {
            uint32_t const index = static_cast<uint32_t>(out.nodes.size());
            uint32_t const node = level[q];
            std::vector<uint32_t> list{tree.nodes[node].left, tree.nodes[node].right};
            while (list.size() < 8) {
                // Starting below zero lets a box of size 0 be picked. A NaN priority fails the
                // comparison and so is passed over.
                double best = -1.0;
                int pick = -1;
                for (std::size_t k = 0; k < list.size(); ++k) {
                    // Strictly greater keeps the earlier slot on a tie; >= would favour the last
                    // one.
                    if (list[k] < num_internal && priority[list[k]] > best) {
                        best = priority[list[k]];
                        pick = static_cast<int>(k);
                    }
                }
                if (pick < 0) {
                    break;
                }
                uint32_t const opened = list[pick];
                // The left child takes over the opened slot and the right child goes to the end.
                // Each opening adds one entry, so the list never grows past eight, and this
                // placement fixes the slot order the tests compare.
                list[pick] = tree.nodes[opened].left;
                list.push_back(tree.nodes[opened].right);
            }
            BVH8Node record{};
            LeafPointers leaves;
            // Read before this node's own children are queued, so it names the first of them. A
            // node with leaves only gets a base too, the place where a child would have gone.
            record.child_base = next_base + static_cast<uint32_t>(next.size());
            for (uint32_t k = 0; k < 8; ++k) {
                leaves.leaf_index[k] = -1;
                if (k >= list.size()) {
                    continue;  // Empty: code 0
                }
                if (list[k] >= num_internal) {
                    uint32_t const leaf = list[k] - num_internal;
                    record.child_meta |= static_cast<uint16_t>(2u << (2 * k));
                    leaves.leaf_index[k] = static_cast<int32_t>(leaf);
                    out.leaf_to_bvh8[leaf] = index;
                } else {
                    record.child_meta |= static_cast<uint16_t>(1u << (2 * k));
                    // Queueing in slot order makes the internal children consecutive from
                    // child_base, so a record needs only one base for all of them.
                    next.push_back(list[k]);
                    next_parent.push_back(index);
                }
            }
            AABB const& box = tree.boxes[node];
            record.min = box.min;
            record.max = box.max;
            record.com = box.com;
            record.max_distance = box.radius;
            out.nodes.push_back(record);
            out.leaves.push_back(leaves);
            out.parents.push_back(level_parent[q]);
            out.child_counts.push_back(static_cast<uint32_t>(list.size()));
        }
        level = std::move(next);
        level_parent = std::move(next_parent);
        ++out.level_count;
    }
    out.node_count = static_cast<uint32_t>(out.nodes.size());
    return out;
}

Conversion convert_on_device(BinaryTree const& tree) {
    uint32_t const L = tree.num_leaves;
    // Each eight-wide node starts from a different binary internal node, so L - 1 entries are
    // enough for the node arrays.
    uint32_t const capacity = L - 1;
    DeviceBuffer<BinaryNode> nodes = to_device(tree.nodes);
    DeviceBuffer<AABB> boxes = to_device(tree.boxes);
    DeviceBuffer<uint32_t> queue0 = device_alloc<uint32_t>(capacity);
    DeviceBuffer<uint32_t> queue1 = device_alloc<uint32_t>(capacity);
    DeviceBuffer<uint32_t> parents = device_alloc<uint32_t>(capacity);
    DeviceBuffer<uint32_t> child_counts = device_alloc<uint32_t>(capacity);
    DeviceBuffer<uint32_t> leaf_to_bvh8 = device_alloc<uint32_t>(L);
    DeviceBuffer<BVH8Node> bvh8_nodes = device_alloc<BVH8Node>(capacity);
    DeviceBuffer<LeafPointers> leaf_pointers = device_alloc<LeafPointers>(capacity);
    DeviceBuffer<uint32_t> node_count = device_alloc<uint32_t>(1);
    DeviceBuffer<uint32_t> level_count = device_alloc<uint32_t>(1);

    // Initialised by position, so the order must follow the members of ConvertBinary2BVH8Params;
    // several are uint32_t pointers, and a swap among them would compile.
    ConvertBinary2BVH8Params const params{
        queue0.get(),       queue1.get(),       parents.get(),       L,
        boxes.get(),        nodes.get(),        child_counts.get(),  leaf_to_bvh8.get(),
        bvh8_nodes.get(),   leaf_pointers.get(), node_count.get(),   level_count.get()};
    cudaStream_t stream = nullptr;
    EXPECT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    convert_binary_tree_to_bvh8(params, 0, stream);
    // Work on the stream may still be running when the call returns, so wait before any result is
    // copied back.
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);

    Conversion out;
    out.node_count = to_host(node_count.get(), 1)[0];
    out.level_count = to_host(level_count.get(), 1)[0];
    // A wrong count could exceed the buffers. Clamping keeps the copies in bounds, while
    // out.node_count keeps the raw value so that the comparison fails on it.
    uint32_t const n = std::min(out.node_count, capacity);
    out.nodes = to_host(bvh8_nodes.get(), n);
    out.leaves = to_host(leaf_pointers.get(), n);
    out.parents = to_host(parents.get(), n);
    out.child_counts = to_host(child_counts.get(), n);
    out.leaf_to_bvh8 = to_host(leaf_to_bvh8.get(), L);
    return out;
}

void expect_same_node(BVH8Node const& a, BVH8Node const& b, std::size_t i) {
    SCOPED_TRACE("node " + std::to_string(i));
    EXPECT_EQ(a.child_base, b.child_base);
    EXPECT_EQ(a.child_meta, b.child_meta);
    EXPECT_EQ(std::memcmp(&a.min, &b.min, sizeof(Vec3_f16)), 0);
    EXPECT_EQ(std::memcmp(&a.max, &b.max, sizeof(Vec3_f16)), 0);
    EXPECT_EQ(a.com.x, b.com.x);
    EXPECT_EQ(a.com.y, b.com.y);
    EXPECT_EQ(a.com.z, b.com.z);
    EXPECT_EQ(__half2float(a.max_distance), __half2float(b.max_distance));
}

void expect_same_conversion(Conversion const& got, Conversion const& want) {
    // Must stop here on a mismatch, since the loop indexes both sides up to want.node_count.
    ASSERT_EQ(got.node_count, want.node_count);
    EXPECT_EQ(got.level_count, want.level_count);
    for (std::size_t i = 0; i < want.node_count; ++i) {
        expect_same_node(got.nodes[i], want.nodes[i], i);
        for (int k = 0; k < 8; ++k) {
            EXPECT_EQ(got.leaves[i].leaf_index[k], want.leaves[i].leaf_index[k]) << i << " " << k;
        }
    }
    EXPECT_EQ(got.parents, want.parents);
    EXPECT_EQ(got.child_counts, want.child_counts);
    EXPECT_EQ(got.leaf_to_bvh8, want.leaf_to_bvh8);
}

// Structural invariants, checked from the outputs alone.
void expect_invariants(Conversion const& c, uint32_t num_leaves) {
    std::vector<int> leaf_seen(num_leaves, 0);
    std::vector<int> node_seen(c.node_count, 0);
    uint64_t slot_total = 0;
    for (uint32_t i = 0; i < c.node_count; ++i) {
        uint32_t internal = 0;
        uint32_t occupied = 0;
        bool empty_seen = false;
        for (uint32_t k = 0; k < 8; ++k) {
            ChildType const type = c.nodes[i].getChildMeta(k);
            ASSERT_NE(static_cast<uint32_t>(type), 3u);
            // Occupied slots come first.
            EXPECT_FALSE(empty_seen && type != ChildType::Empty) << "node " << i;
            empty_seen = empty_seen || type == ChildType::Empty;
            if (type == ChildType::Leaf) {
                int32_t const leaf = c.leaves[i].leaf_index[k];
                ASSERT_GE(leaf, 0);
                ASSERT_LT(static_cast<uint32_t>(leaf), num_leaves);
                ++leaf_seen[leaf];
                EXPECT_EQ(c.leaf_to_bvh8[leaf], i);
                ++occupied;
            } else {
                EXPECT_EQ(c.leaves[i].leaf_index[k], -1);
                if (type == ChildType::Internal) {
                    // Slots store no child index; it is found by counting the internal slots
                    // before this one. With codes Leaf, Internal, Leaf, Internal and base 9, slots
                    // 1 and 3 lead to nodes 9 and 10.
                    uint32_t const child = c.nodes[i].child_base + internal++;
                    ASSERT_LT(child, c.node_count);
                    // Children come after their parent in breadth-first numbering, which also
                    // rules out cycles.
                    EXPECT_GT(child, i);
                    ++node_seen[child];
                    EXPECT_EQ(c.parents[child], i);
                    ++occupied;
                }
            }
        }
        EXPECT_EQ(c.child_counts[i], occupied);
        EXPECT_GE(occupied, 2u);
        slot_total += c.child_counts[i];
    }
    for (uint32_t k = 0; k < num_leaves; ++k) {
        EXPECT_EQ(leaf_seen[k], 1) << "leaf " << k;
    }
    EXPECT_EQ(c.parents[0], 0xFFFFFFFFu);
    for (uint32_t i = 1; i < c.node_count; ++i) {
        EXPECT_EQ(node_seen[i], 1) << "node " << i;
    }
    // Each leaf and each node but the root fills one slot. For 16 leaves in 5 nodes that is 5 - 1
    // + 16 = 20.
    EXPECT_EQ(slot_total, uint64_t{c.node_count} - 1 + num_leaves);
}

}  // namespace

TEST(BVH8Conversion, SingleLeafMakesNoNode) {
    BinaryTree const tree = make_tree(1, {}, {});
    // Seeded with 7, so the expected values can only come from writes by the call. The other
    // pointers stay null: a single leaf leaves no tree to read.
    DeviceBuffer<uint32_t> leaf_to_bvh8 = to_device(std::vector<uint32_t>{7});
    DeviceBuffer<uint32_t> node_count = to_device(std::vector<uint32_t>{7});
    DeviceBuffer<uint32_t> level_count = to_device(std::vector<uint32_t>{7});
    ConvertBinary2BVH8Params params{};
    params.num_leaves = 1;
    params.leaf_to_bvh8 = leaf_to_bvh8.get();
    params.node_count = node_count.get();
    params.level_count = level_count.get();
    convert_binary_tree_to_bvh8(params, 0, nullptr);
    EXPECT_EQ(to_host(leaf_to_bvh8.get(), 1)[0], 0xFFFFFFFFu);
    EXPECT_EQ(to_host(node_count.get(), 1)[0], 0u);
    EXPECT_EQ(to_host(level_count.get(), 1)[0], 0u);
}

TEST(BVH8Conversion, TwoLeavesMakeOneNode) {
    Conversion const c = convert_on_device(make_tree(2, {{1, 2}}, {}));
    ASSERT_EQ(c.node_count, 1u);
    EXPECT_EQ(c.nodes[0].child_base, 1u);
    EXPECT_EQ(c.nodes[0].child_meta, 0b1010);  // Leaf, Leaf, six Empty
    EXPECT_EQ(c.leaves[0].leaf_index[0], 0);
    EXPECT_EQ(c.leaves[0].leaf_index[1], 1);
    for (int k = 2; k < 8; ++k) {
        EXPECT_EQ(c.leaves[0].leaf_index[k], -1);
    }
    EXPECT_EQ(c.child_counts[0], 2u);
    EXPECT_EQ(c.parents[0], 0xFFFFFFFFu);
    EXPECT_EQ(c.leaf_to_bvh8, (std::vector<uint32_t>{0, 0}));
    // The record is the binary root's box.
    EXPECT_EQ(c.nodes[0].com.x, 0.0f);
    EXPECT_EQ(__half2float(c.nodes[0].max_distance), 0.25f);
}

// Four leaves under 0 -> (1, 2), 1 -> (leaf 0, leaf 1), 2 -> (leaf 2, leaf 3): which of
// nodes 1 and 2 opens first decides the slot order.
TEST(BVH8Conversion, LargerBoxOpensFirstAndTiesGoToTheLowerSlot) {
    std::vector<BinaryNode> const shape{{1, 2}, {3, 4}, {5, 6}};
    struct Case {
        float size1, size2;
        std::vector<int32_t> leaves;
    };
    // On a tie node 1 opens first: the slots become leaf 0, node 2, leaf 1, then leaf 0, leaf 2,
    // leaf 1, leaf 3. With node 2 larger they become node 1, leaf 2, leaf 3, then leaf 0, leaf 2,
    // leaf 3, leaf 1. In the third case both priorities are infinite, so it behaves like the tie.
    for (Case const& c : {Case{2.0f, 2.0f, {0, 2, 1, 3}}, Case{2.0f, 3.0f, {0, 2, 3, 1}},
                          Case{1000.0f, 2000.0f, {0, 2, 1, 3}}}) {
        SCOPED_TRACE(c.size2);
        Conversion const got = convert_on_device(make_tree(4, shape, {4.0f, c.size1, c.size2}));
        ASSERT_EQ(got.node_count, 1u);
        EXPECT_EQ(got.nodes[0].child_meta, 0b10101010);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(got.leaves[0].leaf_index[k], c.leaves[k]);
        }
        EXPECT_EQ(got.child_counts[0], 4u);
    }
}

// A NaN-sized child is never opened; the queued node itself always is.
TEST(BVH8Conversion, NaNBoxIsSplitWhenQueuedButNeverPicked) {
    std::vector<BinaryNode> const shape{{1, 2}, {3, 4}, {5, 6}};
    Conversion const got = convert_on_device(make_tree(4, shape, {kNaNSize, kNaNSize, 2.0f}));
    ASSERT_EQ(got.node_count, 2u);
    // Root: node 1 (NaN) stays internal in slot 0, node 2 is opened: leaves 2, 3.
    EXPECT_EQ(got.nodes[0].getChildMeta(0), ChildType::Internal);
    EXPECT_EQ(got.leaves[0].leaf_index[1], 2);
    EXPECT_EQ(got.leaves[0].leaf_index[2], 3);
    EXPECT_EQ(got.leaves[1].leaf_index[0], 0);
    EXPECT_EQ(got.leaves[1].leaf_index[1], 1);
    expect_invariants(got, 4);
}

TEST(BVH8Conversion, MoreThanEightLeavesUnderTheRoot) {
    // 16 leaves, all boxes equal: the lowest internal slot is always opened next, until
    // the root has eight slots; its internal entries (binary nodes 4, 8, 6, 12) become
    // nodes 1 to 4, in slot order.
    BinaryTree const tree = balanced_tree(4);
    Conversion const got = convert_on_device(tree);
    expect_same_conversion(got, reference_conversion(tree));
    ASSERT_EQ(got.node_count, 5u);
    // Binary nodes open in the order 0, 1, 3, 7, 2, 5, 11. Opening 7 puts leaf 0 in slot 0 and
    // leaf 1 in slot 4; opening 11 puts leaf 8 in slot 1 and leaf 9 in slot 7. Then all eight
    // slots are taken and nodes 4, 8, 6 and 12 remain in slots 2, 3, 5 and 6.
    std::vector<int32_t> const root_leaves{0, 8, -1, -1, 1, -1, -1, 9};
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(got.leaves[0].leaf_index[k], root_leaves[k]) << k;
    }
    EXPECT_EQ(got.nodes[0].child_base, 1u);
    EXPECT_EQ(got.child_counts[0], 8u);
    uint32_t const binary_of[5] = {0, 4, 8, 6, 12};
    for (uint32_t i = 1; i < 5; ++i) {
        EXPECT_EQ(got.parents[i], 0u);
        EXPECT_EQ(got.nodes[i].com.x, static_cast<float>(binary_of[i]));  // its binary box
    }
    expect_invariants(got, tree.num_leaves);
}

// Random shapes and sizes, a deep chain, and a level wider than the whole grid (so blocks
// take several chunks): the same numbering as the sequential reference, whatever the
// number of blocks and the order they run in.
TEST(BVH8Conversion, MatchesSequentialReferenceForAnyGridSizeAndScheduleOrder) {
    std::vector<BinaryTree> trees;
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        trees.push_back(random_tree(3 + seed * seed * 97, seed));
    }
    trees.push_back(random_tree(100, 99, /*chain=*/true));
    trees.push_back(balanced_tree(13));  // a level of 4096 nodes
    std::vector<Conversion> expected;
    for (BinaryTree const& tree : trees) {
        // The reference does not depend on grid or schedule, so it is computed once per tree and
        // reused.
        expected.push_back(reference_conversion(tree));
    }
    for (hostcuda::testing::Schedule const schedule : hostcuda::testing::test_schedules) {
        // Both guards need names: an unnamed temporary would be destroyed at its semicolon, before
        // any conversion runs.
        hostcuda::testing::ScopedSchedule const order(schedule);
        for (int multiprocessors : {1, 3}) {  // 4, the default, in the backend suites
            vortan_test::ScopedMultiprocessorCount const scope(multiprocessors);
            for (std::size_t t = 0; t < trees.size(); ++t) {
                SCOPED_TRACE("tree " + std::to_string(t) + ", multiprocessors " +
                             std::to_string(multiprocessors) + ", schedule " +
                             std::to_string(static_cast<int>(schedule.order)) + "/" +
                             std::to_string(schedule.seed));
                Conversion const got = convert_on_device(trees[t]);
                expect_same_conversion(got, expected[t]);
                expect_invariants(got, trees[t].num_leaves);
            }
        }
    }
}

TEST(BVH8Conversion, RefusedWithoutCooperativeLaunchBeforeAnythingIsEnqueued) {
    BinaryTree const tree = balanced_tree(2);
    // The count holds a marker and the remaining pointers are null, so the refusal has to come
    // before any buffer is used.
    DeviceBuffer<uint32_t> node_count = to_device(std::vector<uint32_t>{12345});
    ConvertBinary2BVH8Params params{};
    params.num_leaves = tree.num_leaves;
    params.node_count = node_count.get();
    hostcuda::testing::set_cooperative_launch(0, false);
    try {
        convert_binary_tree_to_bvh8(params, 0, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Device does not support Cooperative Launch");
    }
    // Device 0 must get its support back for the tests that follow. ADD_FAILURE does not leave the
    // function, so this line is reached even if nothing was thrown.
    hostcuda::testing::set_cooperative_launch(0, true);
    EXPECT_EQ(to_host(node_count.get(), 1)[0], 12345u);
}
