// Upward translation on a hand-built eight-wide tree: node expansions against direct
// double-precision moment sums over the points below each node.
#include "bvh8.h"
#include "kernels/bvh8_m2m.h"
#include "tailor_coefficients.h"
#include "test_support.h"

#include <hostcuda/testing.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using vortan_test::device_alloc;
using vortan_test::DeviceBuffer;
using vortan_test::to_device;
using vortan_test::to_host;

// The inputs are kept in double so that the reference sums are not limited by float rounding;
// values narrow only where they are copied into the structures handed to the device.
struct Point {
    std::array<double, 3> position;
    std::array<double, 3> normal;
};

// Moments of a point set about c.
struct Moments {
    // The empty braces matter: moments() only adds to these arrays, so they must start at zero,
    // and a set without points gives zero moments.
    std::array<double, 3> zero{};
    std::array<double, 9> first{};    // (i, j) at 3i + j
    std::array<double, 18> second{};  // pair p, component j at 3p + j
};

// The six index pairs with a <= b of a symmetric 3 by 3 matrix, in row order. Pair 4 is (1, 2), so
// its component j is stored at second[12 + j].
constexpr int kPairA[6] = {0, 0, 0, 1, 1, 2};
constexpr int kPairB[6] = {0, 1, 2, 1, 2, 2};

// Adds up n, d n and half of d d n over the points, with d the offset from c. For a single point
// expanded about itself d is zero, so only the zero order survives; that is what each leaf of the
// tree test holds.
Moments moments(std::vector<Point> const& points, std::array<double, 3> const& c) {
    Moments m;
    for (Point const& p : points) {
        std::array<double, 3> d;
        for (int i = 0; i < 3; ++i) {
            d[i] = p.position[i] - c[i];
        }
        for (int j = 0; j < 3; ++j) {
            double const n = p.normal[j];
            m.zero[j] += n;
            for (int i = 0; i < 3; ++i) {
                m.first[3 * i + j] += d[i] * n;
            }
            for (int q = 0; q < 6; ++q) {
                // The half applies to mixed pairs as well, and each mixed pair is kept once. For d
                // = (2, 3, 0) pair 0 adds 0.5 * 2 * 2 = 2 times n and pair 1 adds 0.5 * 2 * 3 = 3
                // times n.
                m.second[3 * q + j] += 0.5 * d[kPairA[q]] * d[kPairB[q]] * n;
            }
        }
    }
    return m;
}

// Narrows in two steps, double to float here and float to the packed form by the assignments at
// the end, so leaves reach the device in their storage format with its rounding included.
TailorCoefficientsF16 stored(Moments const& m) {
    TailorCoefficients f{};
    f.zero_order = {static_cast<float>(m.zero[0]), static_cast<float>(m.zero[1]),
                    static_cast<float>(m.zero[2])};
    for (int i = 0; i < 9; ++i) {
        // Row is the offset axis and column the normal component, matching 3i + j: entry 5 goes to
        // m[1][2].
        f.first_order.m[i / 3][i % 3] = static_cast<float>(m.first[i]);
    }
    for (int i = 0; i < 18; ++i) {
        f.second_order.data[i] = static_cast<float>(m.second[i]);
    }
    TailorCoefficientsF16 out;
    out.zero_order = f.zero_order;
    out.first_order = f.first_order;
    out.second_order = f.second_order;
    return out;
}

// got within a few storage units of want: each leaf enters rounded to half (zero and
// first order) and the result is rounded once more (second order to bfloat16).
void expect_close(double got, double want, double scale, double unit, std::string const& what) {
    // The tolerance is relative to the largest entry of the same order, not to the entry itself,
    // because an entry left small by cancellation still carries the rounding of the large terms.
    // With scale 2 and unit 2^-11 it is 8 / 2048, about 0.004.
    EXPECT_NEAR(got, want, 4.0 * unit * scale) << what;
}

void expect_moments(TailorCoefficientsF16 const& record, Moments const& want,
                    std::string const& node) {
    // Unpacks the record to float first, so all comparisons are made on plain numbers in the same
    // index order as Moments.
    TailorCoefficients const got = TailorCoefficients::from_f16(record);
    double const zero[3] = {got.zero_order.x, got.zero_order.y, got.zero_order.z};
    double scale = 0.0;
    for (double v : want.zero) scale = std::max(scale, std::fabs(v));
    for (int j = 0; j < 3; ++j) {
        // 2^-11 is the relative rounding error of a half, which has 11 significant bits.
        expect_close(zero[j], want.zero[j], scale, 0x1p-11, node + " zero " + std::to_string(j));
    }
    scale = 0.0;
    for (double v : want.first) scale = std::max(scale, std::fabs(v));
    for (int i = 0; i < 9; ++i) {
        expect_close(got.first_order.m[i / 3][i % 3], want.first[i], scale, 0x1p-11,
                     node + " first " + std::to_string(i));
    }
    scale = 0.0;
    for (double v : want.second) scale = std::max(scale, std::fabs(v));
    for (int i = 0; i < 18; ++i) {
        // bfloat16 has 8 significant bits, hence the coarser unit of 2^-8.
        expect_close(got.second_order.data[i], want.second[i], scale, 0x1p-8,
                     node + " second " + std::to_string(i));
    }
}

}  // namespace

// Root slots: Leaf 0, Empty, Internal (node 1), Leaf 1, Internal (node 2), Empty...; so
// the internal children are found at child_base plus the internal slots before them.
// Node 1 holds leaves 2 and 3, node 2 leaves 4 and 5 (in slots 0 and 2, slot 1 empty).
// Each leaf is one point, expanded about itself.
TEST(UpwardTranslation, NodeExpansionsAreTheDirectSumsAboutTheirCentresUnderEveryScheduleOrder) {
    // All values are multiples of 1/8 and small, so they are exact in float. The six normals sum
    // to (0.875, -0.25, 2.125), which is the zero order expected at the root.
    std::vector<Point> const leaf_points = {
        {{1.0, 2.0, -1.0}, {0.5, -0.25, 1.0}},  {{-2.0, 0.5, 1.5}, {0.125, 1.0, 0.75}},
        {{0.5, -1.5, 2.0}, {-1.0, 0.5, 0.25}},  {{1.5, 1.0, 0.5}, {0.25, 0.25, -0.5}},
        {{-0.5, -2.0, -2.5}, {1.5, -0.75, 0.5}}, {{3.0, 0.25, 1.0}, {-0.5, -1.0, 0.125}}};
    std::vector<AABB> leaf_boxes(leaf_points.size());
    std::vector<TailorCoefficientsF16> leaf_coefficients;
    for (std::size_t k = 0; k < leaf_points.size(); ++k) {
        auto const& p = leaf_points[k].position;
        // Only the centre of each box is filled in; it is the point about which that leaf was
        // expanded and must match the centre passed to moments() below.
        leaf_boxes[k].com = {static_cast<float>(p[0]), static_cast<float>(p[1]),
                             static_cast<float>(p[2])};
        leaf_coefficients.push_back(stored(moments({leaf_points[k]}, p)));
    }

    std::vector<BVH8Node> nodes(3);
    std::vector<LeafPointers> leaves(3);
    for (auto& l : leaves) {
        // -1 marks a slot without a leaf. Every slot is set first, so the assignments below need
        // to name only the occupied ones.
        for (int32_t& index : l.leaf_index) index = -1;
    }
    nodes[0].child_base = 1;
    nodes[0].com = {0.25f, -0.5f, 0.75f};
    nodes[0].setChildMeta(0, ChildType::Leaf);
    // No internal slot comes before slot 2, so this child is node 1 + 0 = 1; slot 4 has one before
    // it and is node 1 + 1 = 2.
    nodes[0].setChildMeta(2, ChildType::Internal);
    nodes[0].setChildMeta(3, ChildType::Leaf);
    nodes[0].setChildMeta(4, ChildType::Internal);
    leaves[0].leaf_index[0] = 0;
    leaves[0].leaf_index[3] = 1;
    nodes[1].child_base = 3;
    // Midway between leaves 2 and 3, whose offsets are therefore opposite, (-0.5, -1.25, 0.75) and
    // its negative. The first order still does not cancel, because their normals differ.
    nodes[1].com = {1.0f, -0.25f, 1.25f};
    nodes[1].setChildMeta(0, ChildType::Leaf);
    nodes[1].setChildMeta(1, ChildType::Leaf);
    leaves[1].leaf_index[0] = 2;
    leaves[1].leaf_index[1] = 3;
    nodes[2].child_base = 3;
    nodes[2].com = {1.25f, -0.875f, -0.75f};
    nodes[2].setChildMeta(0, ChildType::Leaf);
    nodes[2].setChildMeta(2, ChildType::Leaf);
    leaves[2].leaf_index[0] = 4;
    // leaf_index is addressed by slot, not by a running count, so the gap at slot 1 keeps its -1.
    leaves[2].leaf_index[2] = 5;
    std::vector<uint32_t> const parents{NO_BVH8_NODE, 0, 0};
    // Counts leaf and internal children together: the root has two of each, the other nodes two
    // leaves.
    std::vector<uint32_t> const child_counts{4, 2, 2};
    std::vector<uint32_t> const leaf_to_bvh8{0, 0, 1, 1, 2, 2};

    for (hostcuda::testing::Schedule const schedule : hostcuda::testing::test_schedules) {
    hostcuda::testing::ScopedSchedule const order(schedule);
    SCOPED_TRACE("schedule " + std::to_string(static_cast<int>(schedule.order)));
    DeviceBuffer<BVH8Node> d_nodes = to_device(nodes);
    DeviceBuffer<uint32_t> d_parents = to_device(parents);
    DeviceBuffer<AABB> d_boxes = to_device(leaf_boxes);
    DeviceBuffer<TailorCoefficientsF16> d_leaf = to_device(leaf_coefficients);
    DeviceBuffer<uint32_t> d_leaf_to_bvh8 = to_device(leaf_to_bvh8);
    DeviceBuffer<LeafPointers> d_leaves = to_device(leaves);
    DeviceBuffer<TailorCoefficientsF16> d_out = device_alloc<TailorCoefficientsF16>(3);
    DeviceBuffer<TailorCoefficients> d_scratch = device_alloc<TailorCoefficients>(3);
    DeviceBuffer<uint32_t> d_child_counts = to_device(child_counts);
    // Uploaded anew for each schedule, so every run starts from counters at zero.
    DeviceBuffer<uint32_t> d_counters = to_device(std::vector<uint32_t>(3, 0));
    compute_internal_tailor_coefficients_m2m(
        d_nodes.get(), d_parents.get(), d_boxes.get(), d_leaf.get(), d_leaf_to_bvh8.get(),
        d_leaves.get(), d_out.get(), d_scratch.get(), d_child_counts.get(), 6,
        d_counters.get(), nullptr);
    std::vector<TailorCoefficientsF16> const got = to_host(d_out.get(), 3);

    // Widens the float centre the device was given, so both sides expand about exactly the same
    // point.
    auto centre = [&](int n) {
        return std::array<double, 3>{nodes[n].com.x, nodes[n].com.y, nodes[n].com.z};
    };
    // The root holds only leaves 0 and 1 itself; the other four points can enter its sums only
    // through nodes 1 and 2, so this checks the translation between nodes too.
    expect_moments(got[0], moments(leaf_points, centre(0)), "root");
    expect_moments(got[1], moments({leaf_points[2], leaf_points[3]}, centre(1)), "node 1");
    expect_moments(got[2], moments({leaf_points[4], leaf_points[5]}, centre(2)), "node 2");
    }
}

TEST(UpwardTranslation, SingleLeafWritesNothing) {
    // A lone leaf has no node above it, which its entry says with NO_BVH8_NODE.
    std::vector<uint32_t> const leaf_to_bvh8{NO_BVH8_NODE};
    DeviceBuffer<uint32_t> d_leaf_to_bvh8 = to_device(leaf_to_bvh8);
    // Every other array null: a thread that went on would fault.
    compute_internal_tailor_coefficients_m2m(nullptr, nullptr, nullptr, nullptr,
                                             d_leaf_to_bvh8.get(), nullptr, nullptr, nullptr,
                                             nullptr, 1, nullptr, nullptr);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}
