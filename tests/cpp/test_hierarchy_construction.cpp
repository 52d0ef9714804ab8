// The whole construction of a backend's hierarchy: every eight-wide node's distance bound
// and expansion against double-precision sums over the primitives below it, and the
// failures that must stop construction without leaking.
#include "backend_test_access.h"
#include "kernels/traversal.h"
#include "scoped_environment.h"
#include "test_support.h"
#include "vortan_cuda.h"

#include <hostcuda/testing.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using vortan::TRAVERSAL_MAX_LEVELS;

namespace {

using hostcuda::testing::ScopedSchedule;
using vortan_test::reference_round_to_half;
using vortan_test::to_device;
using vortan_test::to_host;

using D3 = std::array<double, 3>;

D3 sub(D3 const& a, D3 const& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
D3 scale(D3 const& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
double norm(D3 const& a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }

// The six axis pairs with a <= b, row by row: 00, 01, 02, 11, 12, 22. A mixed pair such as (0, 1)
// appears once and its sum is not doubled, so p = 1 stands for both xy and yx.
constexpr int kPairA[6] = {0, 0, 0, 1, 1, 2};
constexpr int kPairB[6] = {0, 1, 2, 1, 2, 2};

// Moments of the primitives below a node about its centre (engine units), with
// the sums of magnitudes that bound each order's rounding error.
struct Moments {
    std::array<double, 3> zero{};
    // Row-major with the offset axis as row and the normal's axis as column: entry 3 * a + j sums
    // mean offset a times normal component j.
    std::array<double, 9> first{};
    // Entry 3 * p + j belongs to axis pair p and normal component j, and already holds the factor
    // 1/2 of the second-order term.
    std::array<double, 18> second{};
    double zero_magnitude = 0.0;
    double first_magnitude = 0.0;
    double second_magnitude = 0.0;
    // A maximum over the primitives, not a sum: the distance from the centre to the farthest point
    // of any of them.
    double max_distance = 0.0;
};

// The Morton-ordered primitives as the backend holds them (in engine units, like the
// centres, bounds and expansions built from them).
template <typename T>
struct Primitives {
    // Component-major: component k of primitive i is at k * n + i, so n is the stride as well as
    // the count.
    std::vector<float> soa;
    std::size_t n;

    // For triangles v selects a corner. For oriented points v = 0 is the position and v = 1 the
    // normal, and v = 2 would read past the six components. With n = 100, i = 5 and v = 1 the
    // three floats come from positions 305, 405 and 505.
    D3 vertex(std::size_t i, int v) const {
        return {soa[(3 * v + 0) * n + i], soa[(3 * v + 1) * n + i], soa[(3 * v + 2) * n + i]};
    }

    // Adds primitive i's moments about c.
    void add(std::size_t i, D3 const& c, Moments& m) const {
        D3 normal;
        D3 mean;                                  // mean offset
        std::array<double, 6> second_moment{};    // mean (x - c)_a (x - c)_b per pair
        double reach = 0.0;                       // farthest point
        if constexpr (std::is_same_v<T, PointNormal>) {
            D3 const d = sub(vertex(i, 0), c);
            normal = vertex(i, 1);
            mean = d;
            // A point has no extent, so its second moment is just the product of its offsets.
            for (int p = 0; p < 6; ++p) {
                second_moment[p] = mean[kPairA[p]] * mean[kPairB[p]];
            }
            reach = norm(d);
        } else {
            D3 v[3];
            for (int k = 0; k < 3; ++k) {
                v[k] = sub(vertex(i, k), c);
                // Distance from a fixed point is convex, so the farthest point of a triangle is
                // one of its corners and checking three is enough.
                reach = std::max(reach, norm(sub(vertex(i, k), c)));
            }
            D3 const e1 = sub(v[1], v[0]);
            D3 const e2 = sub(v[2], v[0]);
            // Half the cross product of two edges: its direction is the face normal and its length
            // the triangle's area, which gives it the same meaning as a point's area-weighted
            // normal.
            normal = {0.5 * (e1[1] * e2[2] - e1[2] * e2[1]), 0.5 * (e1[2] * e2[0] - e1[0] * e2[2]),
                      0.5 * (e1[0] * e2[1] - e1[1] * e2[0])};
            for (int a = 0; a < 3; ++a) {
                mean[a] = (v[0][a] + v[1][a] + v[2][a]) / 3.0;
            }
            // Edge midpoints: exact for the quadratic moment over the triangle.
            for (auto const& [j, k] : {std::pair{0, 1}, std::pair{1, 2}, std::pair{0, 2}}) {
                // The centroid alone would not do here. If one coordinate is 0, 0 and 1 at the
                // corners, the midpoints give 0.5, 0.5 and 0, whose mean square is 1/6, the true
                // value; the centroid squared gives 1/9.
                D3 const mid = scale(D3{v[j][0] + v[k][0], v[j][1] + v[k][1], v[j][2] + v[k][2]}, 0.5);
                for (int p = 0; p < 6; ++p) {
                    second_moment[p] += mid[kPairA[p]] * mid[kPairB[p]] / 3.0;
                }
            }
        }
        // The normal's length is the area, for points as well as triangles, so both kinds share
        // the accumulation below.
        double const area = norm(normal);
        double const r = reach;
        for (int j = 0; j < 3; ++j) {
            m.zero[j] += normal[j];
            for (int a = 0; a < 3; ++a) {
                m.first[3 * a + j] += mean[a] * normal[j];
            }
            for (int p = 0; p < 6; ++p) {
                m.second[3 * p + j] += 0.5 * second_moment[p] * normal[j];
            }
        }
        m.zero_magnitude += area;
        // No offset component exceeds r and no normal component exceeds the area, so this bounds
        // the size of each first-order term; the next line does the same for second order with r
        // squared and the factor 1/2. Opposite terms may cancel in the moments but not in these
        // sums.
        m.first_magnitude += r * area;
        m.second_magnitude += 0.5 * r * r * area;
        m.max_distance = std::max(m.max_distance, reach);
    }
};

// Host copy of one finished tree. The three arrays are parallel: entry i of each describes node i.
struct Built {
    uint32_t node_count = 0;
    uint32_t level_count = 0;
    std::vector<BVH8Node> nodes;
    std::vector<LeafPointers> leaves;
    std::vector<TailorCoefficientsF16> coefficients;
};

// Waits for the build to finish before copying, since the arrays are read straight from the
// backend's memory.
template <typename T>
Built read_tree(VortanBackend<T> const& backend) {
    using Access = VortanBackendTestAccess<T>;
    EXPECT_EQ(cudaEventSynchronize(Access::built_event(backend)), cudaSuccess);
    Built b;
    b.node_count = to_host(Access::bvh8_node_count(backend), 1)[0];
    // The counter array holds the node count first and the level count second. A tree without
    // nodes keeps level count 0 here, and its second entry is not looked at.
    if (b.node_count != 0) {
        b.level_count = to_host(Access::bvh8_node_count(backend), 2)[1];
    }
    b.nodes = to_host(Access::bvh8_nodes(backend), b.node_count);
    b.leaves = to_host(Access::leaf_pointers(backend), b.node_count);
    b.coefficients = to_host(Access::node_coefficients(backend), b.node_count);
    return b;
}

// Appends the indices of all leaves in the subtree of a node, depth first in child slot order.
void collect_leaves(Built const& b, uint32_t node, std::vector<uint32_t>& out) {
    uint32_t internal = 0;
    for (uint32_t k = 0; k < 8; ++k) {
        ChildType const type = b.nodes[node].getChildMeta(k);
        if (type == ChildType::Leaf) {
            // Leaf indices are looked up by child slot k, unlike internal children, which are
            // found by counting.
            out.push_back(static_cast<uint32_t>(b.leaves[node].leaf_index[k]));
        } else if (type == ChildType::Internal) {
            // Internal children are stored consecutively from child_base, and slots of other types
            // do not use up a position. With child_base 10 and slots leaf, internal, leaf,
            // internal, the children are nodes 10 and 11.
            collect_leaves(b, b.nodes[node].child_base + internal++, out);
        }
    }
}

// Height of the subtree with the node itself counted: a node that has only leaves gives 1.
// Children are numbered as in collect_leaves.
uint32_t levels_below(Built const& b, uint32_t node) {
    uint32_t deepest = 0;
    uint32_t internal = 0;
    for (uint32_t k = 0; k < 8; ++k) {
        if (b.nodes[node].getChildMeta(k) == ChildType::Internal) {
            deepest = std::max(deepest, levels_below(b, b.nodes[node].child_base + internal++));
        }
    }
    return 1 + deepest;
}

// A NaN result fails, because its comparison with the bound is false; a bound of zero demands
// equality.
void expect_within(double got, double want, double bound, std::string const& what) {
    EXPECT_LE(std::fabs(got - want), bound) << what << ": got " << got << ", want " << want;
}

// Every node: its bound is the rounded exact maximum, its expansion the direct sums about
// its centre within the storage precision (leaves enter in half, the node is rounded
// once: half for zero and first order, bfloat16 for second).
template <typename T>
void expect_tree_matches_primitives(VortanBackend<T> const& backend, std::size_t n) {
    Built const b = read_tree(backend);
    // Leaves hold 32 primitives and the last may be partial: 32 primitives make one leaf, 33 make
    // two. A single leaf needs no node above it, so exactly then the node count must be zero.
    uint32_t const num_leaves = static_cast<uint32_t>((n + 31) / 32);
    ASSERT_EQ(b.node_count == 0, num_leaves == 1);
    // The level count construction checks against the traversal's stack is the tree's.
    if (b.node_count != 0) {
        EXPECT_EQ(b.level_count, levels_below(b, 0));
        EXPECT_LE(b.level_count, TRAVERSAL_MAX_LEVELS);
    }
    Primitives<T> const prims{to_host(VortanBackendTestAccess<T>::geometry(backend),
                                      n * (sizeof(T) / sizeof(float))),
                              n};
    for (uint32_t node = 0; node < b.node_count; ++node) {
        std::vector<uint32_t> leaves;
        // Each node is summed afresh from the primitives about its own centre, so an error in a
        // child cannot hide in the reference for its parent.
        collect_leaves(b, node, leaves);
        Vec3 const com = b.nodes[node].com;
        D3 const c{com.x, com.y, com.z};
        Moments m;
        for (uint32_t leaf : leaves) {
            // Leaf l covers sorted positions 32 * l up to 32 * l + 31, cut off at n. With n = 33,
            // leaf 1 holds position 32 alone.
            for (std::size_t i = 32u * leaf; i < std::min<std::size_t>(n, 32u * leaf + 32); ++i) {
                prims.add(i, c, m);
            }
        }
        std::string const where = "node " + std::to_string(node);
        // Distance bound: the nearest half, or its neighbour when the exact value sits on
        // a rounding midpoint within float accuracy.
        double const bound = __half2float(b.nodes[node].max_distance);
        double const rounded = reference_round_to_half(m.max_distance);
        // Between 8 and 16 halves are 1/128 apart, so 8.00390625 lies midway between 8 and
        // 8.0078125 and either is accepted. A bound two steps away still fails, because the
        // midpoint is then far from the exact value.
        if (bound != rounded) {
            EXPECT_LE(std::fabs(m.max_distance - 0.5 * (bound + rounded)), 1e-6 * m.max_distance)
                << where << " bound " << bound << ", exact " << m.max_distance;
        }
        TailorCoefficients const got = TailorCoefficients::from_f16(b.coefficients[node]);
        double const zero[3] = {got.zero_order.x, got.zero_order.y, got.zero_order.z};
        for (int j = 0; j < 3; ++j) {
            // The tolerance is relative to the summed magnitudes, not to the result: outward
            // normals of a closed surface nearly cancel near the root, where the sum can be tiny
            // beside its rounding error.
            expect_within(zero[j], m.zero[j], 0x1p-8 * m.zero_magnitude, where + " zero");
        }
        for (int e = 0; e < 9; ++e) {
            // Entry e unpacks to row e / 3 and column e % 3, matching the layout of Moments: e = 5
            // is the y offset with the z normal component.
            expect_within(got.first_order.m[e / 3][e % 3], m.first[e], 0x1p-8 * m.first_magnitude,
                          where + " first " + std::to_string(e));
        }
        for (int e = 0; e < 18; ++e) {
            // Looser than the two lower orders because bfloat16 keeps 7 fraction bits where half
            // keeps 10.
            expect_within(got.second_order.data[e], m.second[e], 0x1p-5 * m.second_magnitude,
                          where + " second " + std::to_string(e));
        }
    }
}

// Points on a bumpy closed surface about (3, -2, 1) with outward normals of varied
// lengths; triangles scattered in the same region. Extent about 40 units: the
// engine unit is 1/4.
struct Inputs {
    std::vector<float> points, normals, triangles;
};

Inputs make_inputs(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Inputs in;
    for (std::size_t i = 0; i < n; ++i) {
        // Uniform height and uniform angle together give directions spread evenly over the sphere.
        double const z = 2.0 * u(rng) - 1.0;
        double const phi = 2.0 * M_PI * u(rng);
        double const r = std::sqrt(1.0 - z * z);
        D3 const dir{r * std::cos(phi), r * std::sin(phi), z};
        // The radius varies between 16 and 24, three bumps around the z axis.
        double const radius = 20.0 * (1.0 + 0.2 * std::sin(3.0 * phi));
        double const area = 0.5 + u(rng);
        D3 const centre{3.0, -2.0, 1.0};
        for (int a = 0; a < 3; ++a) {
            in.points.push_back(static_cast<float>(centre[a] + radius * dir[a]));
            in.normals.push_back(static_cast<float>(area * dir[a]));
        }
        // Each corner is moved by up to 1 along every axis independently, so these triangles face
        // arbitrary ways, unlike the outward normals.
        for (int v = 0; v < 3; ++v) {
            for (int a = 0; a < 3; ++a) {
                in.triangles.push_back(
                    static_cast<float>(centre[a] + radius * dir[a] + 2.0 * (u(rng) - 0.5)));
            }
        }
    }
    return in;
}

}  // namespace

TEST(HierarchyConstruction, NodeBoundsAndExpansionsMatchTheirPrimitives) {
    // One full leaf and hence no node, two leaves with a single primitive in the second, 64 full
    // leaves, and 201 leaves of which the last holds one primitive.
    for (std::size_t n : {32u, 33u, 32u * 64u, 32u * 200u + 1u}) {
        SCOPED_TRACE(std::to_string(n) + " primitives");
        Inputs const in = make_inputs(n, static_cast<uint32_t>(n));
        auto d_points = to_device(in.points);
        auto d_normals = to_device(in.normals);
        auto d_triangles = to_device(in.triangles);
        auto points = VortanBackend<PointNormal>::CreateFromPoints(d_points.get(), d_normals.get(), n, 0);
        expect_tree_matches_primitives(*points, n);
        auto triangles = VortanBackend<Triangle>::CreateFromTriangles(d_triangles.get(), n, 0);
        expect_tree_matches_primitives(*triangles, n);
        // An extent of about 40 times 1/4 is about 10, inside the range [8, 16) that engine units
        // aim for.
        EXPECT_EQ(VortanBackendTestAccess<PointNormal>::engine_scale(*points), 0.25f);
    }
}

// The tree's bytes: nodes, leaf pointers and node expansions.
std::vector<unsigned char> tree_image(Built const& b) {
    std::vector<unsigned char> image(b.node_count * (sizeof(BVH8Node) + sizeof(LeafPointers) +
                                                     sizeof(TailorCoefficientsF16)));
    // Each copy returns the end of what it wrote, which is where the next array starts. A tree
    // without nodes gives an empty image.
    unsigned char* out = image.data();
    out = std::copy_n(reinterpret_cast<unsigned char const*>(b.nodes.data()),
                      b.node_count * sizeof(BVH8Node), out);
    out = std::copy_n(reinterpret_cast<unsigned char const*>(b.leaves.data()),
                      b.node_count * sizeof(LeafPointers), out);
    std::copy_n(reinterpret_cast<unsigned char const*>(b.coefficients.data()),
                b.node_count * sizeof(TailorCoefficientsF16), out);
    return image;
}

// The same geometry scaled by 2^10 (boxes some 40000 units wide, whose half-precision
// squared radii would overflow in the caller's units) or 2^-10 has the unit-scale tree:
// the same order, the same node and leaf structure and child order, the same records.
TEST(HierarchyConstruction, TreesAtPowerOfTwoScalesHaveTheUnitScaleShape) {
    std::size_t const n = 32 * 150 + 5;
    Inputs const unit = make_inputs(n, 9);
    struct Engine {
        float engine_scale;
        std::vector<uint32_t> order;
        std::vector<unsigned char> points, triangles;
    };
    auto build = [&](int power) {
        float const f = std::ldexp(1.0f, power);
        Inputs in = unit;
        for (float& x : in.points) x *= f;
        // Normals carry areas, so they grow with the square of the length scale. Powers of two
        // change only the exponent, so the scaled input has no rounding of its own.
        for (float& x : in.normals) x *= f * f;
        for (float& x : in.triangles) x *= f;
        auto d_points = to_device(in.points);
        auto d_normals = to_device(in.normals);
        auto d_triangles = to_device(in.triangles);
        auto points = VortanBackend<PointNormal>::CreateFromPoints(d_points.get(),
                                                                   d_normals.get(), n, 0);
        auto triangles = VortanBackend<Triangle>::CreateFromTriangles(d_triangles.get(), n, 0);
        return Engine{VortanBackendTestAccess<PointNormal>::engine_scale(*points),
                      to_host(VortanBackendTestAccess<Triangle>::sorted_indices(*triangles), n),
                      tree_image(read_tree(*points)), tree_image(read_tree(*triangles))};
    };
    Engine const reference = build(0);
    ASSERT_EQ(reference.engine_scale, 0.25f);
    for (int power : {10, -10}) {
        SCOPED_TRACE("scale 2^" + std::to_string(power));
        Engine const scaled = build(power);
        // The engine unit must cancel the scaling: 2^10 gives 2^-12 and 2^-10 gives 256, so the
        // coordinates in engine units are the same as at unit scale.
        EXPECT_EQ(scaled.engine_scale, std::ldexp(0.25f, -power));
        EXPECT_EQ(scaled.order, reference.order);
        EXPECT_TRUE(scaled.points == reference.points);
        EXPECT_TRUE(scaled.triangles == reference.triangles);
    }
}

// The same input gives the same tree, node for node, under every order in which blocks
// and threads may run.
TEST(HierarchyConstruction, TreeIsTheSameUnderEveryScheduleOrder) {
    const vortan_test::ScopedEmulatedExecution kernels;
    std::size_t const n = 32 * 300 + 17;
    Inputs const in = make_inputs(n, 7);
    auto d_points = to_device(in.points);
    auto d_normals = to_device(in.normals);
    std::vector<std::vector<unsigned char>> images;
    for (hostcuda::testing::Schedule const schedule : hostcuda::testing::test_schedules) {
        ScopedSchedule const scope(schedule);
        auto backend = VortanBackend<PointNormal>::CreateFromPoints(d_points.get(), d_normals.get(), n, 0);
        images.push_back(tree_image(read_tree(*backend)));
        // One comparison with the primitives is enough, since the later trees must equal this one
        // byte for byte.
        if (images.size() == 1) {
            expect_tree_matches_primitives(*backend, n);
        }
    }
    for (std::size_t i = 1; i < images.size(); ++i) {
        EXPECT_TRUE(images[i] == images[0]) << "schedule " << i;
    }
}

TEST(HierarchyConstruction, RefusedCooperativeLaunchStopsConstructionAndFreesEverything) {
    const vortan_test::ScopedEmulatedExecution kernels;
    Inputs const in = make_inputs(100, 3);
    auto d_points = to_device(in.points);
    auto d_normals = to_device(in.normals);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // The baseline includes the two input buffers, which stay alive through the test. The device
    // is synchronized before both counts so that no pending work can shift them.
    std::size_t const live_before = hostcuda::testing::live_allocations(0);
    hostcuda::testing::set_cooperative_launch(0, false);
    try {
        (void)VortanBackend<PointNormal>::CreateFromPoints(d_points.get(), d_normals.get(), 100, 0);
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Device does not support Cooperative Launch");
    }
    // Restored ahead of the next ASSERT, which leaves the test on failure and would otherwise keep
    // the launch refused for later tests.
    hostcuda::testing::set_cooperative_launch(0, true);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(hostcuda::testing::live_allocations(0), live_before);
}

// Each device allocation of the construction in turn fails, with the kernels and natively:
// the factory raises and every allocation made so far is released.
TEST(HierarchyConstruction, AnyFailedAllocationLeaksNothing) {
    std::size_t const n = 32 * 20 + 3;
    Inputs const in = make_inputs(n, 11);
    auto d_points = to_device(in.points);
    auto d_normals = to_device(in.normals);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::size_t const live_before = hostcuda::testing::live_allocations(0);
    for (char const* execution : {"emulated", "native"}) {
        SCOPED_TRACE(execution);
        vortan_test::ScopedEnvironment const scope("VORTAN_HOST_EXECUTION", execution);
        // There is no upper limit on k: the loop ends at the first k that construction never gets
        // to. If it makes 12 allocations, k = 1 to 12 must raise and k = 13 must succeed.
        for (std::size_t k = 1;; ++k) {
            SCOPED_TRACE("allocation " + std::to_string(k));
            std::size_t const attempted_before = hostcuda::testing::allocation_count();
            hostcuda::testing::fail_allocation(k);
            bool raised = false;
            try {
                // The backend lives only inside the try block, so in the pass that succeeds it is
                // also destroyed before the live allocations are counted.
                auto backend = VortanBackend<PointNormal>::CreateFromPoints(
                    d_points.get(), d_normals.get(), n, 0);
            } catch (std::exception const&) {
                raised = true;
            }
            // Disarms the failure, which is still pending when construction made fewer than k
            // allocations and would otherwise hit a later one.
            hostcuda::testing::fail_allocation(0);
            // Counts attempts, the failed one included, so a failure at the k-th allocation gives
            // a difference of at least k.
            bool const reached = hostcuda::testing::allocation_count() - attempted_before >= k;
            EXPECT_EQ(raised, reached);
            ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
            EXPECT_EQ(hostcuda::testing::live_allocations(0), live_before);
            if (!reached) {
                // Without this, a count that never moved would end the loop at k = 1 with nothing
                // tested.
                EXPECT_GT(k, 10u);  // the construction allocates this many at least
                break;
            }
        }
    }
}
