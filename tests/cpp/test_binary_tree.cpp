// The binary half of the hierarchy: the radix tree over the leaves against a top-down
// reference and the known small cases, and the leaf pass (boxes, centres, radii, the
// three expansion orders, internal boxes and centres) against double-precision sums.
#include <gtest/gtest.h>
#include <hostcuda/testing.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include "backend_test_access.h"
#include "binary_node.h"
#include "geometry.h"
#include "kernels/build_binary_tree.h"
#include "tailor_coefficients.h"
#include "test_support.h"

namespace {

using vortan_test::device_alloc;
using vortan_test::reference_round_to_half;
using vortan_test::to_device;
using vortan_test::to_host;

constexpr uint32_t kNone = 0xFFFFFFFFu;

// Runs `body` under each order in which the platform runs the threads of a block and the
// blocks of a grid: the tree and the merge must not depend on any.
void for_each_schedule(std::function<void()> const& body) {
    for (hostcuda::testing::Schedule const schedule : hostcuda::testing::test_schedules) {
        hostcuda::testing::ScopedSchedule const scope(schedule);
        SCOPED_TRACE(testing::Message() << "schedule " << static_cast<int>(schedule.order)
                                        << " seed " << schedule.seed);
        body();
    }
}

struct BinaryTree {
    std::vector<BinaryNode> nodes;
    std::vector<uint32_t> parents;
};

BinaryTree build_tree(std::vector<uint64_t> const& codes) {
    uint32_t const leaves = static_cast<uint32_t>(codes.size());
    auto d_codes = to_device(codes);
    auto d_nodes = device_alloc<BinaryNode>(leaves - 1);
    auto d_parents = device_alloc<uint32_t>(2 * leaves - 1);
    build_binary_topology(d_codes.get(), d_nodes.get(), d_parents.get(), leaves, nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    return {to_host(d_nodes.get(), leaves - 1), to_host(d_parents.get(), 2 * leaves - 1)};
}

// Top-down construction over the keys (code, leaf index): a range splits where the
// highest bit in which its first and last keys differ changes. The node of range
// [first, last] is numbered by the end its parent shares the split with: a left child
// by its last leaf, a right child by its first, the root 0.
BinaryTree reference_tree(std::vector<uint64_t> const& codes) {
    uint32_t const leaves = static_cast<uint32_t>(codes.size());
    auto prefix = [&](uint32_t i, uint32_t j) {
        if (codes[i] != codes[j]) {
            return std::countl_zero(codes[i] ^ codes[j]);
        }
        return 64 + std::countl_zero(i ^ j);
    };
    BinaryTree tree{std::vector<BinaryNode>(leaves - 1), std::vector<uint32_t>(2 * leaves - 1)};
    tree.parents[0] = kNone;
    std::function<void(uint32_t, uint32_t, uint32_t)> build = [&](uint32_t index, uint32_t first,
                                                                  uint32_t last) {
        int const common = prefix(first, last);
        uint32_t split = first;
        while (prefix(first, split + 1) > common) {
            ++split;
        }
        uint32_t const left = split == first ? leaves - 1 + split : split;
        uint32_t const right = split + 1 == last ? leaves + split : split + 1;
        tree.nodes[index] = {left, right};
        tree.parents[left] = index;
        tree.parents[right] = index;
        if (split != first) {
            build(split, first, split);
        }
        if (split + 1 != last) {
            build(split + 1, split + 1, last);
        }
    };
    if (leaves >= 2) {
        build(0, 0, leaves - 1);
    }
    return tree;
}

// Every leaf reached once from the root, children covering adjacent ranges (left the
// lower one), parents consistent with the child links.
void expect_tree_invariants(BinaryTree const& tree, uint32_t leaves) {
    ASSERT_EQ(tree.parents[0], kNone);
    std::vector<int> reached(2 * leaves - 1, 0);
    std::function<std::pair<uint32_t, uint32_t>(uint32_t)> range = [&](uint32_t node) {
        ++reached[node];
        if (BinaryNode::is_leaf(node, leaves)) {
            return std::pair{node - (leaves - 1), node - (leaves - 1)};
        }
        BinaryNode const n = tree.nodes[node];
        EXPECT_EQ(tree.parents[n.left], node);
        EXPECT_EQ(tree.parents[n.right], node);
        auto const l = range(n.left);
        auto const r = range(n.right);
        EXPECT_EQ(l.second + 1, r.first) << "node " << node;
        return std::pair{l.first, r.second};
    };
    auto const all = range(0);
    EXPECT_EQ(all.first, 0u);
    EXPECT_EQ(all.second, leaves - 1);
    EXPECT_EQ(std::count(reached.begin(), reached.end(), 1), 2 * leaves - 1);
}

TEST(BinaryTopology, SmallCases) {
    struct Case {
        std::vector<uint64_t> codes;
        std::vector<std::array<uint32_t, 3>> nodes;  // node, left, right
    };
    Case const cases[] = {
        {{5, 9}, {{0, 1, 2}}},
        {{7, 7, 7, 7}, {{0, 1, 2}, {1, 3, 4}, {2, 5, 6}}},
        {{3, 3, 3, 3, 3}, {{0, 3, 8}, {3, 1, 2}, {1, 4, 5}, {2, 6, 7}}},
        {{1, 2, 4, 8}, {{0, 2, 6}, {2, 1, 5}, {1, 3, 4}}},
    };
    for (Case const& c : cases) {
        BinaryTree const tree = build_tree(c.codes);
        for (auto const& [node, left, right] : c.nodes) {
            EXPECT_EQ(tree.nodes[node].left, left) << "node " << node << " of " << c.codes.size();
            EXPECT_EQ(tree.nodes[node].right, right) << "node " << node << " of " << c.codes.size();
        }
        expect_tree_invariants(tree, static_cast<uint32_t>(c.codes.size()));
    }
    BinaryTree const four = build_tree({7, 7, 7, 7});
    EXPECT_EQ(four.parents, (std::vector<uint32_t>{kNone, 0, 0, 1, 1, 2, 2}));
}

TEST(BinaryTopology, SingleLeafIsTheRoot) {
    auto d_codes = to_device(std::vector<uint64_t>{42});
    auto d_parents = to_device(std::vector<uint32_t>{7});
    build_binary_topology(d_codes.get(), nullptr, d_parents.get(), 1, nullptr);
    EXPECT_EQ(to_host(d_parents.get(), 1)[0], kNone);
    build_binary_topology(nullptr, nullptr, nullptr, 0, nullptr);  // nothing to do
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(BinaryTopology, RandomSortedCodesWithDuplicatesMatchTheTopDownTree) {
    for_each_schedule([] {
        std::mt19937_64 rng(3);
        for (uint32_t leaves : {2u, 3u, 33u, 257u, 300u, 4097u}) {
            for (uint64_t distinct : {uint64_t{1}, uint64_t{5}, uint64_t{40}, ~uint64_t{0} >> 1}) {
                std::uniform_int_distribution<uint64_t> pick(0, distinct - 1);
                std::vector<uint64_t> codes(leaves);
                for (uint64_t& c : codes) {
                    // Spread a few values over the whole key so every bit position matters.
                    c = distinct < 100 ? pick(rng) * 0x0123456789ABCDull % (uint64_t{1} << 63)
                                       : pick(rng);
                }
                std::sort(codes.begin(), codes.end());
                BinaryTree const tree = build_tree(codes);
                BinaryTree const expected = reference_tree(codes);
                expect_tree_invariants(tree, leaves);
                ASSERT_EQ(tree.parents, expected.parents) << leaves << " leaves, " << distinct;
                for (uint32_t i = 0; i + 1 < leaves; ++i) {
                    ASSERT_EQ(tree.nodes[i].left, expected.nodes[i].left) << i;
                    ASSERT_EQ(tree.nodes[i].right, expected.nodes[i].right) << i;
                }
            }
        }
    });
}

// ---------------------------------------------------------------------------------------
// Leaf pass

using D3 = std::array<double, 3>;

D3 sub(D3 a, D3 b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
D3 to_d3(Vec3 v) { return {v.x, v.y, v.z}; }

// One primitive in double precision: box corners, weight, reference point, scaled
// normal, and its expansion terms about a centre (exact integrals for triangles).
struct Element {
    std::vector<D3> vertices;  // 1 for a point, 3 for a triangle
    D3 normal;                 // scaled normal
    double weight;
    D3 point;  // centroid

    double max_distance(D3 c) const {
        double best = 0.0;
        for (D3 const& v : vertices) {
            D3 const d = sub(v, c);
            best = std::max(best, std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
        }
        return best;
    }
    // Area-mean of (x - c)(x - c)^T: (sum d_i d_i^T + (sum d_i)(sum d_i)^T) / 12 over the
    // vertex offsets of a triangle; d d^T for a point.
    double moment(D3 c, int a, int b) const {
        if (vertices.size() == 1) {
            return sub(vertices[0], c)[a] * sub(vertices[0], c)[b];
        }
        double sum_aa = 0.0, sa = 0.0, sb = 0.0;
        for (D3 const& v : vertices) {
            D3 const d = sub(v, c);
            sum_aa += d[a] * d[b];
            sa += d[a];
            sb += d[b];
        }
        return (sum_aa + sa * sb) / 12.0;
    }
};

Element element_of(Triangle const& t) {
    D3 const a = to_d3(t.v0), b = to_d3(t.v1), c = to_d3(t.v2);
    D3 const e1 = sub(b, a), e2 = sub(c, a);
    D3 const n{0.5 * (e1[1] * e2[2] - e1[2] * e2[1]), 0.5 * (e1[2] * e2[0] - e1[0] * e2[2]),
               0.5 * (e1[0] * e2[1] - e1[1] * e2[0])};
    return {{a, b, c},
            n,
            std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]),
            {(a[0] + b[0] + c[0]) / 3.0, (a[1] + b[1] + c[1]) / 3.0, (a[2] + b[2] + c[2]) / 3.0}};
}
Element element_of(PointNormal const& p) {
    return {{to_d3(p.position)}, to_d3(p.normal), 1.0, to_d3(p.position)};
}

// Structure-of-arrays layout of the primitives, as the engine keeps them.
template <typename T>
std::vector<float> to_soa(std::vector<T> const& prims) {
    constexpr std::size_t k = sizeof(T) / sizeof(float);
    std::vector<float> soa(k * prims.size());
    for (std::size_t i = 0; i < prims.size(); ++i) {
        float const* f = reinterpret_cast<float const*>(&prims[i]);
        for (std::size_t c = 0; c < k; ++c) {
            soa[i + c * prims.size()] = f[c];
        }
    }
    return soa;
}

struct LeafPass {
    BinaryTree tree;
    std::vector<AABB> boxes;  // 2L - 1
    std::vector<TailorCoefficientsF16> leaves;
    std::vector<float> weights;  // L - 1 accumulators
};

// Tree over leaf codes that repeat (so the tree's shape is not the leaf order's), then
// the leaf pass over the primitives.
template <typename T>
LeafPass run_leaf_pass(std::vector<T> const& prims, uint32_t seed = 1) {
    uint32_t const n = static_cast<uint32_t>(prims.size());
    uint32_t const leaves = (n + 31) / 32;
    std::mt19937 rng(seed);
    std::vector<uint64_t> codes(leaves);
    for (uint64_t& c : codes) {
        c = rng() % 7;
    }
    std::sort(codes.begin(), codes.end());
    LeafPass out;
    out.tree = build_tree(codes);
    auto d_data = to_device(to_soa(prims));
    auto d_nodes = to_device(out.tree.nodes);
    auto d_parents = to_device(out.tree.parents);
    auto d_boxes = device_alloc<AABB>(2 * leaves - 1);
    auto d_leaves = device_alloc<TailorCoefficientsF16>(leaves);
    auto d_weights = to_device(std::vector<float>(leaves - 1, 0.0f));
    populate_binary_tree_aabb_and_leaf_coefficients<T>(
        d_data.get(), d_leaves.get(), leaves, d_nodes.get(), d_boxes.get(), d_parents.get(),
        d_weights.get(), n, nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    out.boxes = to_host(d_boxes.get(), 2 * leaves - 1);
    out.leaves = to_host(d_leaves.get(), leaves);
    out.weights = to_host(d_weights.get(), leaves - 1);
    return out;
}

float h2f(__half h) { return __half2float(h); }

// Compares one leaf with direct double sums over its primitives: box corners exactly
// (the nearest half of the extreme coordinates), centre, radius and the three stored
// orders (about the stored centre) within their storage precision.
template <typename T>
void expect_leaf(std::vector<T> const& prims, LeafPass const& pass, uint32_t leaf) {
    uint32_t const n = static_cast<uint32_t>(prims.size());
    uint32_t const num_leaves = (n + 31) / 32;
    uint32_t const first = 32 * leaf;
    uint32_t const last = std::min(n, first + 32);
    std::vector<Element> elems;
    for (uint32_t i = first; i < last; ++i) {
        elems.push_back(element_of(prims[i]));
    }
    AABB const& box = pass.boxes[num_leaves - 1 + leaf];
    double const lo_box[3] = {h2f(box.min.x), h2f(box.min.y), h2f(box.min.z)};
    double const hi_box[3] = {h2f(box.max.x), h2f(box.max.y), h2f(box.max.z)};
    double total = 0.0;
    D3 weighted{0, 0, 0};
    for (int a = 0; a < 3; ++a) {
        double lo = INFINITY, hi = -INFINITY;
        for (Element const& e : elems) {
            for (D3 const& v : e.vertices) {
                lo = std::min(lo, v[a]);
                hi = std::max(hi, v[a]);
            }
        }
        EXPECT_EQ(lo_box[a], reference_round_to_half(static_cast<float>(lo))) << leaf;
        EXPECT_EQ(hi_box[a], reference_round_to_half(static_cast<float>(hi))) << leaf;
    }
    for (Element const& e : elems) {
        total += e.weight;
        for (int a = 0; a < 3; ++a) {
            weighted[a] += e.weight * e.point[a];
        }
    }
    D3 const com = to_d3(box.com);
    double radius = 0.0;
    double size = 1.0;
    for (int a = 0; a < 3; ++a) {
        size = std::max({size, std::fabs(lo_box[a]), std::fabs(hi_box[a])});
    }
    if (total > 0.0) {
        for (int a = 0; a < 3; ++a) {
            EXPECT_NEAR(com[a], weighted[a] / total, 1e-5 * size)
                << "leaf " << leaf << " axis " << a;
        }
    } else {
        EXPECT_EQ(com, (D3{0, 0, 0}));
    }
    for (Element const& e : elems) {
        radius = std::max(radius, e.max_distance(com));
    }
    EXPECT_NEAR(h2f(box.radius), radius, radius * 1e-3 + 1e-6) << leaf;

    // Expansion about the stored centre, entry by entry, with the sum of magnitudes for
    // the tolerance of float sums that cancel.
    TailorCoefficients const got = TailorCoefficients::from_f16(pass.leaves[leaf]);
    auto check = [&](double stored, double exact, double magnitude, double precision,
                     char const* what) {
        double const tolerance =
            precision * std::fabs(exact) + 2e-6 * magnitude + std::ldexp(1.0, -24);
        EXPECT_NEAR(stored, exact, tolerance) << what << " of leaf " << leaf;
        EXPECT_TRUE(std::isfinite(stored)) << what << " of leaf " << leaf;
    };
    double const half_precision = std::ldexp(1.0, -11);
    double const bf16_precision = std::ldexp(1.0, -8);
    float const* zero = &got.zero_order.x;
    for (int j = 0; j < 3; ++j) {
        double exact = 0.0, magnitude = 0.0;
        for (Element const& e : elems) {
            exact += e.normal[j];
            magnitude += std::fabs(e.normal[j]);
        }
        check(zero[j], exact, magnitude, half_precision, "zero order");
    }
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double exact = 0.0, magnitude = 0.0;
            for (Element const& e : elems) {
                double const term = (e.point[i] - com[i]) * e.normal[j];
                exact += term;
                magnitude += std::fabs(term);
            }
            check(got.first_order.m[i][j], exact, magnitude, half_precision, "first order");
        }
    }
    for (int a = 0; a < 3; ++a) {
        for (int b = a; b < 3; ++b) {
            for (int j = 0; j < 3; ++j) {
                double exact = 0.0, magnitude = 0.0;
                for (Element const& e : elems) {
                    double const term = 0.5 * e.moment(com, a, b) * e.normal[j];
                    exact += term;
                    magnitude += std::fabs(term);
                }
                check(got.second_order.at(a, b, j), exact, magnitude, bf16_precision,
                      "second order");
            }
        }
    }
}

std::vector<PointNormal> random_points(uint32_t n, std::mt19937& rng, float extent = 2.0f) {
    std::uniform_real_distribution<float> pos(-extent, extent);
    std::uniform_real_distribution<float> nrm(-1.0f, 1.0f);
    std::vector<PointNormal> out(n);
    for (PointNormal& p : out) {
        p = {{pos(rng), pos(rng), pos(rng)}, {nrm(rng), nrm(rng), nrm(rng)}};
    }
    return out;
}

// Small triangles scattered in the box (edges up to `size`).
std::vector<Triangle> random_triangles(uint32_t n, std::mt19937& rng, float extent = 2.0f,
                                       float size = 0.3f) {
    std::uniform_real_distribution<float> pos(-extent, extent);
    std::uniform_real_distribution<float> edge(-size, size);
    std::vector<Triangle> out(n);
    for (Triangle& t : out) {
        Vec3 const a{pos(rng), pos(rng), pos(rng)};
        t = {a, a + Vec3{edge(rng), edge(rng), edge(rng)},
             a + Vec3{edge(rng), edge(rng), edge(rng)}};
    }
    return out;
}

// Full leaves, a partial last leaf and a one-primitive last leaf.
TEST(LeafPass, LeavesMatchDoublePrecisionSumsUnderEveryScheduleOrder) {
    for_each_schedule([] {
        for (uint32_t n : {32u, 45u, 33u, 200u}) {
            std::mt19937 rng(n);
            auto const points = random_points(n, rng);
            auto const triangles = random_triangles(n, rng);
            LeafPass const p = run_leaf_pass(points);
            LeafPass const t = run_leaf_pass(triangles);
            for (uint32_t leaf = 0; leaf < (n + 31) / 32; ++leaf) {
                SCOPED_TRACE(testing::Message() << "n " << n);
                expect_leaf(points, p, leaf);
                expect_leaf(triangles, t, leaf);
            }
        }
    });
}

// Internal boxes are the union of their leaves' boxes and internal centres the weighted
// mean of every primitive beneath, whatever order the children finish in; each
// accumulator holds the weight beneath it.
template <typename T>
void expect_internal_nodes(std::vector<T> const& prims, LeafPass const& pass) {
    uint32_t const n = static_cast<uint32_t>(prims.size());
    uint32_t const leaves = (n + 31) / 32;
    std::function<std::pair<uint32_t, uint32_t>(uint32_t)> range = [&](uint32_t node) {
        if (BinaryNode::is_leaf(node, leaves)) {
            return std::pair{node - (leaves - 1), node - (leaves - 1)};
        }
        return std::pair{range(pass.tree.nodes[node].left).first,
                         range(pass.tree.nodes[node].right).second};
    };
    for (uint32_t node = 0; node + 1 < leaves; ++node) {
        auto const [first_leaf, last_leaf] = range(node);
        double total = 0.0;
        D3 weighted{0, 0, 0};
        float lo = INFINITY, hi = -INFINITY;
        for (uint32_t i = 32 * first_leaf; i < std::min(n, 32 * last_leaf + 32); ++i) {
            Element const e = element_of(prims[i]);
            total += e.weight;
            for (int a = 0; a < 3; ++a) {
                weighted[a] += e.weight * e.point[a];
            }
        }
        for (uint32_t leaf = first_leaf; leaf <= last_leaf; ++leaf) {
            lo = std::min(lo, h2f(pass.boxes[leaves - 1 + leaf].min.y));
            hi = std::max(hi, h2f(pass.boxes[leaves - 1 + leaf].max.y));
        }
        AABB const& box = pass.boxes[node];
        EXPECT_EQ(h2f(box.min.y), lo) << node;
        EXPECT_EQ(h2f(box.max.y), hi) << node;
        for (int a = 0; a < 3; ++a) {
            EXPECT_NEAR(to_d3(box.com)[a], weighted[a] / total, 2e-5) << "node " << node;
        }
        EXPECT_NEAR(pass.weights[node], total, total * 1e-5) << node;
    }
}

TEST(LeafPass, InternalCentresAreWeightedMeansUnderEveryScheduleOrder) {
    for_each_schedule([] {
        for (uint32_t n : {33u, 64u * 32u + 7u}) {
            std::mt19937 rng(n);
            auto const points = random_points(n, rng);
            auto const triangles = random_triangles(n, rng);
            for (uint32_t seed : {1u, 2u}) {
                expect_internal_nodes(points, run_leaf_pass(points, seed));
                expect_internal_nodes(triangles, run_leaf_pass(triangles, seed));
            }
        }
    });
}

// N = 33 points: the root is the union of both leaves, its centre weighs the leaf
// centres 32 : 1.
TEST(LeafPass, RootOfTwoLeavesWeighsThemByCount) {
    std::mt19937 rng(9);
    auto points = random_points(33, rng);
    points[32].position = {10.0f, -10.0f, 5.0f};
    LeafPass const pass = run_leaf_pass(points);
    Vec3 const c0 = pass.boxes[1].com;
    Vec3 const c1 = pass.boxes[2].com;
    EXPECT_EQ(c1.x, 10.0f);
    EXPECT_NEAR(pass.boxes[0].com.x, (32.0 * c0.x + c1.x) / 33.0, 1e-5);
    EXPECT_EQ(h2f(pass.boxes[0].max.x), 10.0f);
    EXPECT_EQ(h2f(pass.boxes[0].min.y), -10.0f);
    EXPECT_EQ(pass.weights[0], 33.0f);
}

// Degenerate geometry keeps finite records: a leaf of zero-area triangles has centre
// (0, 0, 0), a zero expansion, and leaves its parent's centre to its sibling; points
// with zero normals still get their centres from their positions.
TEST(LeafPass, ZeroAreaTrianglesAndZeroNormalsKeepFiniteRecords) {
    std::mt19937 rng(4);
    auto triangles = random_triangles(64, rng);
    for (uint32_t i = 32; i < 64; ++i) {
        Vec3 const p{3.0f, 4.0f, 5.0f + static_cast<float>(i)};
        triangles[i] = {p, p, p + Vec3{1.0f, 1.0f, 1.0f}};  // a needle: no area
    }
    LeafPass const pass = run_leaf_pass(triangles);
    AABB const& flat = pass.boxes[2];
    EXPECT_EQ(flat.com.x, 0.0f);
    EXPECT_EQ(flat.com.z, 0.0f);
    EXPECT_TRUE(std::isfinite(h2f(flat.radius)));
    TailorCoefficients const zero = TailorCoefficients::from_f16(pass.leaves[1]);
    for (float x : zero.second_order.data) {
        EXPECT_EQ(x, 0.0f);
    }
    EXPECT_NEAR(pass.boxes[0].com.x, pass.boxes[1].com.x, 1e-6);
    EXPECT_NEAR(pass.boxes[0].com.y, pass.boxes[1].com.y, 1e-6);
    EXPECT_EQ(h2f(pass.boxes[0].max.z), 69.0f);

    auto points = random_points(45, rng);
    for (PointNormal& p : points) {
        p.normal = {0.0f, 0.0f, 0.0f};
    }
    LeafPass const still = run_leaf_pass(points);
    expect_leaf(points, still, 0);
    expect_leaf(points, still, 1);
}

// The caller's primitives in engine units, as the test computes them: coordinates times
// s, a point's normal (an area) times s^2, each a product with a power of two.
PointNormal in_engine_units(PointNormal p, float s) {
    return {p.position * s, (p.normal * s) * s};
}
Triangle in_engine_units(Triangle t, float s) { return {t.v0 * s, t.v1 * s, t.v2 * s}; }

// Largest per-axis extent of the caller's coordinates, in double.
template <typename T>
double largest_extent(std::vector<T> const& prims) {
    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (T const& p : prims) {
        for (D3 const& v : element_of(p).vertices) {
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], v[a]);
                hi[a] = std::max(hi[a], v[a]);
            }
        }
    }
    return std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
}

// A built backend holds its primitives in Morton order and in engine units (s a power of
// two putting the largest extent into [8, 16)), and every leaf (full, partial, one
// primitive) has the box and expansion of those engine-unit primitives.
template <typename T>
void expect_engine_unit_leaves(VortanBackend<T> const& backend, std::vector<T> const& prims) {
    using Access = VortanBackendTestAccess<T>;
    uint32_t const n = static_cast<uint32_t>(prims.size());
    uint32_t const leaves = (n + 31) / 32;
    float const s = Access::engine_scale(backend);
    double const extent = largest_extent(prims);
    int exponent = 0;
    EXPECT_EQ(std::frexp(s, &exponent), 0.5f) << "a power of two: " << s;
    if (extent > 0.0) {
        EXPECT_GE(extent * s, 8.0) << "extent " << extent;
        EXPECT_LT(extent * s, 16.0) << "extent " << extent;
    }
    std::vector<uint32_t> const order = to_host(Access::sorted_indices(backend), n);
    std::vector<T> sorted(n);
    for (uint32_t i = 0; i < n; ++i) {
        sorted[i] = in_engine_units(prims[order[i]], s);
    }
    EXPECT_EQ(to_host(Access::geometry(backend), n * (sizeof(T) / sizeof(float))), to_soa(sorted));
    LeafPass pass;
    pass.boxes = to_host(Access::binary_aabbs(backend), 2 * leaves - 1);
    pass.leaves = to_host(Access::leaf_coefficients(backend), leaves);
    for (uint32_t leaf = 0; leaf < leaves; ++leaf) {
        SCOPED_TRACE(testing::Message() << "n " << n << ", leaf " << leaf);
        expect_leaf(sorted, pass, leaf);
    }
}

TEST(BackendHierarchy, LeafRecordsOfABuiltPointBackendAreInEngineUnits) {
    for (uint32_t n : {1u, 32u, 33u, 64u, 100u}) {
        std::mt19937 rng(n);
        auto points = random_points(n, rng, 300.0f);
        points[0].position = {-500.0f, 0.0f, 0.0f};  // x extent 500 + up to 300
        std::vector<float> positions, normals;
        for (PointNormal const& p : points) {
            positions.insert(positions.end(), {p.position.x, p.position.y, p.position.z});
            normals.insert(normals.end(), {p.normal.x, p.normal.y, p.normal.z});
        }
        auto d_positions = to_device(positions);
        auto d_normals = to_device(normals);
        auto backend = VortanBackend<PointNormal>::CreateFromPoints(d_positions.get(),
                                                                    d_normals.get(), n, 0);
        // 800 .. 1000 units: 1/64; one point at (-500, 0, 0): its magnitude, 1/32.
        EXPECT_EQ(VortanBackendTestAccess<PointNormal>::engine_scale(*backend),
                  n == 1 ? 1.0f / 32 : 1.0f / 64);
        expect_engine_unit_leaves(*backend, points);
    }
}

// Unscaled, the first order of these leaves overflows half precision (or the zero order
// underflows it); in engine units every entry is an ordinary half.
TEST(BackendHierarchy, LargeAndSmallTriangleScenesKeepFiniteLeafRecords) {
    for (float extent : {3000.0f, 0.002f, 1e30f, 1e-30f}) {
        SCOPED_TRACE(testing::Message() << "extent " << extent);
        std::mt19937 rng(6);
        auto const triangles = random_triangles(64, rng, extent, extent / 4);
        std::vector<float> soup(reinterpret_cast<float const*>(triangles.data()),
                                reinterpret_cast<float const*>(triangles.data()) + 9 * 64);
        auto d_soup = to_device(soup);
        auto backend = VortanBackend<Triangle>::CreateFromTriangles(d_soup.get(), 64, 0);
        expect_engine_unit_leaves(*backend, triangles);
    }
}

}  // namespace
