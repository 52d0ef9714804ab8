// The traversal kernel on hand-built trees: a chain of nodes far deeper than 64 levels
// (every node one leaf and one internal child), walked with nothing accepted (the exact
// sum leaf by leaf) and with expansions; a comb whose every level keeps one stack entry,
// up to and beyond what the stack holds; independence of query order, grid size and
// schedule.
#include "kernels/brute_force.h"
#include "kernels/traversal.h"
#include "test_support.h"

#include <hostcuda/testing.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

using vortan::LeafSphere;
using vortan::SUBGROUPS_PER_LEAF;
using vortan::SubgroupSphere;
using vortan::TRAVERSAL_MAX_LEVELS;

namespace {

using vortan_test::device_alloc;
using vortan_test::to_device;
using vortan_test::to_host;

constexpr float kInf = std::numeric_limits<float>::infinity();

// A chain over `leaves` groups of 32 points strung along x: node k holds leaf k in slot 0
// and node k + 1 in slot 1; the last node holds the last two leaves. Expansions are taken
// about each group's mean, in the unit 1 (expansion scale 1).
//
// As a comb, leaf k instead sits alone in a node of its own in slot 0 (so the chain's
// nodes are 0, 2, 4, ... and leaf k's holder is 2k + 1): the walk takes the chain first
// (the last slot) and leaves one stack entry per level for the holder it will come back
// to, so a comb over L leaves needs L - 1 entries.
enum class Shape { chain, comb };

struct ChainTree {
    std::vector<PointNormal> points;
    std::vector<BVH8Node> nodes;
    std::vector<LeafPointers> leaf_pointers;
    std::vector<TailorCoefficientsF16> node_coefficients, leaf_coefficients;
    std::vector<AABB> leaf_boxes;

    explicit ChainTree(uint32_t leaves, Shape shape = Shape::chain) {
        std::mt19937 rng(leaves);
        std::uniform_real_distribution<float> jitter(-0.2f, 0.2f);
        for (uint32_t i = 0; i < 32 * leaves; ++i) {
            const float x = static_cast<float>(i / 32);
            points.push_back({{x + jitter(rng), jitter(rng), jitter(rng)},
                              {0.01f * jitter(rng), 0.01f, 0.01f * jitter(rng)}});
        }
        for (uint32_t leaf = 0; leaf < leaves; ++leaf) {
            AABB box{};
            box.com = mean(32 * leaf, 32 * leaf + 32);
            box.radius = __float2half_rn(radius(32 * leaf, 32 * leaf + 32, box.com) * 1.001f);
            leaf_boxes.push_back(box);
            leaf_coefficients.push_back(expansion(32 * leaf, 32 * leaf + 32, box.com));
        }
        const bool comb = shape == Shape::comb;
        for (uint32_t k = 0; k + 1 < leaves; ++k) {
            const bool last = k + 2 == leaves;
            const bool holder = comb && !last;  // leaf k in a node of its own
            BVH8Node node{};
            node.child_base = static_cast<uint32_t>(nodes.size()) + 1;  // holder, or next
            node.com = mean(32 * k, 32 * leaves);
            node.max_distance = __float2half_rn(radius(32 * k, 32 * leaves, node.com) * 1.001f);
            node.child_meta = 0;
            node.setChildMeta(0, holder ? ChildType::Internal : ChildType::Leaf);
            node.setChildMeta(1, last ? ChildType::Leaf : ChildType::Internal);
            LeafPointers pointers = no_leaves();
            if (!holder) pointers.leaf_index[0] = static_cast<int32_t>(k);
            if (last) pointers.leaf_index[1] = static_cast<int32_t>(k + 1);
            add_node(node, pointers, expansion(32 * k, 32 * leaves, node.com));
            if (holder) {
                BVH8Node alone{};
                alone.com = leaf_boxes[k].com;
                alone.max_distance = leaf_boxes[k].radius;
                alone.setChildMeta(0, ChildType::Leaf);
                LeafPointers its_leaf = no_leaves();
                its_leaf.leaf_index[0] = static_cast<int32_t>(k);
                add_node(alone, its_leaf, leaf_coefficients[k]);
            }
        }
    }

    static LeafPointers no_leaves() {
        LeafPointers pointers;
        std::fill(std::begin(pointers.leaf_index), std::end(pointers.leaf_index), -1);
        return pointers;
    }
    void add_node(BVH8Node const& node, LeafPointers const& pointers,
                  TailorCoefficientsF16 const& coefficients) {
        nodes.push_back(node);
        leaf_pointers.push_back(pointers);
        node_coefficients.push_back(coefficients);
    }

    Vec3 mean(uint32_t begin, uint32_t end) const {
        double s[3] = {};
        for (uint32_t i = begin; i < end; ++i) {
            s[0] += points[i].position.x, s[1] += points[i].position.y, s[2] += points[i].position.z;
        }
        const double n = end - begin;
        return {float(s[0] / n), float(s[1] / n), float(s[2] / n)};
    }
    float radius(uint32_t begin, uint32_t end, Vec3 c) const {
        float r = 0.0f;
        for (uint32_t i = begin; i < end; ++i) r = std::max(r, (points[i].position - c).length());
        return r;
    }
    TailorCoefficientsF16 expansion(uint32_t begin, uint32_t end, Vec3 c) const {
        TailorCoefficients sum{};
        for (uint32_t i = begin; i < end; ++i) {
            TailorCoefficients term;
            points[i].get_tailor_terms(c, true, term.zero_order, term.first_order,
                                       term.second_order);
            sum.zero_order += term.zero_order;
            sum.first_order += term.first_order;
            for (int k = 0; k < 18; ++k) sum.second_order.data[k] += term.second_order.data[k];
        }
        TailorCoefficientsF16 stored;
        stored.zero_order = sum.zero_order;
        stored.first_order = sum.first_order;
        stored.second_order = sum.second_order;
        return stored;
    }

    std::vector<float> structure_of_arrays() const {
        const std::size_t n = points.size();
        std::vector<float> soa(6 * n);
        for (std::size_t i = 0; i < n; ++i) {
            const float v[6] = {points[i].position.x, points[i].position.y, points[i].position.z,
                                points[i].normal.x,   points[i].normal.y,   points[i].normal.z};
            for (int k = 0; k < 6; ++k) soa[i + k * n] = v[k];
        }
        return soa;
    }
};

class Traversal : public ::testing::Test {
protected:
    // Approximate values of `queries` taken in `order`, and the exact brute-force sums.
    std::vector<float> run(const ChainTree& tree, const std::vector<Vec3>& queries,
                           const std::vector<uint32_t>& order, float beta) {
        auto d_queries = to_device(queries);
        auto d_order = to_device(order);
        auto d_nodes = to_device(tree.nodes);
        auto d_pointers = to_device(tree.leaf_pointers);
        auto d_node_coefficients = to_device(tree.node_coefficients);
        auto d_leaf_coefficients = to_device(tree.leaf_coefficients);
        auto d_boxes = to_device(tree.leaf_boxes);
        auto d_geometry = to_device(tree.structure_of_arrays());
        auto d_out = device_alloc<float>(queries.size());
        auto d_counter = device_alloc<uint32_t>(1);
        ComputeWindingNumbersParams<PointNormal> params{};
        params.queries = d_queries.get();
        params.query_order = d_order.get();
        params.nodes = d_nodes.get();
        params.leaf_pointers = d_pointers.get();
        params.node_coefficients = d_node_coefficients.get();
        params.leaf_coefficients = d_leaf_coefficients.get();
        params.leaf_aabbs = d_boxes.get();
        auto d_spheres = device_alloc<LeafSphere>(tree.leaf_boxes.size());
        pack_leaf_spheres(d_boxes.get(), static_cast<uint32_t>(tree.leaf_boxes.size()),
                          d_spheres.get(), nullptr);
        params.leaf_spheres = d_spheres.get();
        const std::size_t subgroups = SUBGROUPS_PER_LEAF * tree.leaf_boxes.size();
        auto d_subgroup_spheres = device_alloc<SubgroupSphere>(subgroups);
        auto d_subgroup_coefficients = device_alloc<TailorCoefficientsF16>(subgroups);
        pack_subgroups<PointNormal>({d_geometry.get(), tree.points.size()},
                                    static_cast<uint32_t>(tree.points.size()),
                                    d_subgroup_spheres.get(), d_subgroup_coefficients.get(), nullptr);
        params.subgroup_spheres = d_subgroup_spheres.get();
        params.subgroup_coefficients = d_subgroup_coefficients.get();
        params.geometry = {d_geometry.get(), tree.points.size()};
        params.num_queries = static_cast<uint32_t>(queries.size());
        params.num_primitives = static_cast<uint32_t>(tree.points.size());
        params.output = d_out.get();
        params.work_counter = d_counter.get();
        params.beta = beta;
        params.epsilon = 1e-3f;
        params.engine_scale = 1.0f;
        compute_winding_numbers(params, 0, nullptr);
        return to_host(d_out.get(), queries.size());
    }

    std::vector<float> exact(const ChainTree& tree, const std::vector<Vec3>& queries) {
        auto d_queries = to_device(queries);
        auto d_geometry = to_device(tree.structure_of_arrays());
        auto d_out = device_alloc<float>(queries.size());
        compute_brute_force<PointNormal>(d_queries.get(), d_geometry.get(),
                                         static_cast<unsigned>(queries.size()),
                                         static_cast<unsigned>(tree.points.size()), d_out.get(),
                                         1e-3f, 1.0f, nullptr);
        return to_host(d_out.get(), queries.size());
    }
};

std::vector<Vec3> queries_along(float length, std::size_t count) {
    std::mt19937 rng(static_cast<unsigned>(count));
    std::uniform_real_distribution<float> x(-2.0f, length + 2.0f), yz(-1.5f, 1.5f);
    std::vector<Vec3> q(count);
    for (Vec3& p : q) p = {x(rng), yz(rng), yz(rng)};
    return q;
}

std::vector<uint32_t> identity(std::size_t n) {
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    return order;
}

// 121 leaves: a path of 120 nodes, which pushes one stack entry per level (nothing is
// accepted with an infinite beta): every leaf is summed exactly, as brute force does.
TEST_F(Traversal, ChainDeeperThanSixtyFourLevelsIsSummedExactly) {
    const ChainTree tree(121);
    const std::vector<Vec3> queries = queries_along(121.0f, 75);  // two full warps and a part
    const std::vector<float> tree_values = run(tree, queries, identity(queries.size()), kInf);
    const std::vector<float> brute = exact(tree, queries);
    for (std::size_t i = 0; i < queries.size(); ++i) {
        EXPECT_NEAR(tree_values[i], brute[i], 1e-6 + 1e-5 * std::fabs(brute[i])) << i;
    }
}

// Combs around the stack's capacity. 130 leaves need exactly TRAVERSAL_MAX_LEVELS
// entries: every leaf is summed exactly. 141 need more than the stack holds (a tree
// construction refuses, and never builds from 96-bit keys): a query that needs children
// the stack cannot take gets NaN, never a sum that silently lacks a subtree, also where
// the expansions that could have spared the descent are not finite; every other query
// is right, and nothing is written outside the warp's own stack.
TEST_F(Traversal, CombsUpToTheStackAreSummedAndBeyondItNeverDropASubtree) {
    static_assert(TRAVERSAL_MAX_LEVELS == 128, "the combs below straddle the capacity");
    struct Case {
        uint32_t leaves;
        float beta;
        bool finite_expansions;
        bool all_nan;  // every query must descend past the stack
    };
    const Case cases[] = {
        {130, kInf, true, false},
        {141, kInf, true, true},
        {141, 2.0f, true, false},
        {141, 2.0f, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.leaves << " leaves, beta " << c.beta
                                        << (c.finite_expansions ? "" : ", infinite expansions"));
        ChainTree tree(c.leaves, Shape::comb);
        if (!c.finite_expansions) {
            // From the 100th chain node down, no expansion can be taken.
            for (std::size_t node = 200; node < tree.nodes.size(); ++node) {
                tree.node_coefficients[node].zero_order.x = __float2half_rn(kInf);
            }
        }
        const std::vector<Vec3> queries = queries_along(static_cast<float>(c.leaves), 160);
        const std::vector<float> values = run(tree, queries, identity(queries.size()), c.beta);
        const std::vector<float> brute = exact(tree, queries);
        std::size_t nan_count = 0;
        for (std::size_t i = 0; i < queries.size(); ++i) {
            if (std::isnan(values[i])) {
                ++nan_count;
                continue;
            }
            EXPECT_FALSE(c.all_nan) << i;
            const double tolerance = std::isinf(c.beta) ? 1e-6 + 1e-5 * std::fabs(brute[i])
                                                         : 2e-3 * (1.0 + std::fabs(brute[i]));
            EXPECT_NEAR(values[i], brute[i], tolerance) << i << " at x = " << queries[i].x;
            // Beside the leaves the stack cannot reach, every walk needs them.
            EXPECT_FALSE(c.leaves > 130 && queries[i].x > 129.0f) << i;
        }
        if (c.leaves <= 130) {
            EXPECT_EQ(nan_count, 0u);
        } else {
            EXPECT_GT(nan_count, 0u);
            EXPECT_LT(nan_count, c.all_nan ? queries.size() + 1 : queries.size());
        }
    }
}

TEST_F(Traversal, ExpansionsOnAChainAgreeWithBruteForceWhateverTheOrderOrGrid) {
    const ChainTree tree(40);
    const std::vector<Vec3> queries = queries_along(40.0f, 100);
    const std::vector<float> brute = exact(tree, queries);
    const std::vector<float> approximate = run(tree, queries, identity(queries.size()), 2.0f);
    for (std::size_t i = 0; i < queries.size(); ++i) {
        EXPECT_NEAR(approximate[i], brute[i], 2e-3 * (1.0 + std::fabs(brute[i]))) << i;
    }
    // Expansions were taken: the values are not the exact leaf sums of beta = inf.
    EXPECT_NE(run(tree, queries, identity(queries.size()), kInf), approximate);
    std::vector<uint32_t> shuffled = identity(queries.size());
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(4));
    EXPECT_EQ(run(tree, queries, shuffled, 2.0f), approximate);
    {
        const vortan_test::ScopedMultiprocessorCount one(1);
        EXPECT_EQ(run(tree, queries, shuffled, 2.0f), approximate);
    }
    for (const hostcuda::testing::Schedule& schedule : hostcuda::testing::test_schedules) {
        const hostcuda::testing::ScopedSchedule scope(schedule);
        EXPECT_EQ(run(tree, queries, shuffled, 2.0f), approximate);
        EXPECT_EQ(run(tree, queries, identity(queries.size()), kInf),
                  run(tree, queries, shuffled, kInf));
    }
}

}  // namespace
