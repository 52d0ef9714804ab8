// Exact distance bounds of eight-wide nodes against double-precision maxima over every
// primitive below each node.
#include "bvh8.h"
#include "geometry.h"
#include "kernels/binary2bvh8.h"
#include "test_support.h"

#include <hostcuda/testing.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using vortan_test::device_alloc;
using vortan_test::DeviceBuffer;
using vortan_test::reference_round_to_half;
using vortan_test::to_device;
using vortan_test::to_host;

// An eight-wide tree reduced to what the bounds read: each node's centre, each node's
// parent, and the node holding each leaf of 32 consecutive primitives.
struct Scene {
    uint32_t num_primitives = 0;
    std::vector<float> geometry;  // structure of arrays, stride num_primitives
    std::vector<Vec3> centres;
    std::vector<uint32_t> parents;
    std::vector<uint32_t> leaf_to_bvh8;
};

template <typename T>
constexpr uint32_t components() {
    return sizeof(T) / sizeof(float);
}

// Random geometry under a random tree of `num_nodes` nodes (each node's parent has a
// lower index; each leaf is held by a random node). With `coincident`, every primitive
// and every centre is the same point.
template <typename T>
Scene make_scene(uint32_t num_primitives, uint32_t num_nodes, uint32_t seed, bool coincident) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> coordinate(-3.0f, 5.0f);
    Scene s;
    s.num_primitives = num_primitives;
    s.geometry.resize(static_cast<std::size_t>(components<T>()) * num_primitives);
    for (uint32_t k = 0; k < components<T>(); ++k) {
        for (uint32_t i = 0; i < num_primitives; ++i) {
            // Coincident: every vertex or point at (1.5, 2.5, 3.5).
            s.geometry[k * num_primitives + i] =
                coincident ? 1.5f + static_cast<float>(k % 3) : coordinate(rng);
        }
    }
    for (uint32_t n = 0; n < num_nodes; ++n) {
        s.centres.push_back(coincident ? Vec3{1.5f, 2.5f, 3.5f}
                                       : Vec3{coordinate(rng), coordinate(rng), coordinate(rng)});
        s.parents.push_back(n == 0 ? NO_BVH8_NODE
                                   : std::uniform_int_distribution<uint32_t>(0, n - 1)(rng));
    }
    uint32_t const num_leaves = (num_primitives + 31) / 32;
    for (uint32_t leaf = 0; leaf < num_leaves; ++leaf) {
        s.leaf_to_bvh8.push_back(std::uniform_int_distribution<uint32_t>(0, num_nodes - 1)(rng));
    }
    return s;
}

// Largest distance of any point of primitive i from c, in double precision.
template <typename T>
double exact_distance(Scene const& s, uint32_t i, Vec3 const& c) {
    double best = 0.0;
    uint32_t const points = std::is_same_v<T, Triangle> ? 3 : 1;
    for (uint32_t v = 0; v < points; ++v) {
        double sum = 0.0;
        for (uint32_t axis = 0; axis < 3; ++axis) {
            double const p = s.geometry[(3 * v + axis) * static_cast<std::size_t>(s.num_primitives) + i];
            double const q = axis == 0 ? c.x : (axis == 1 ? c.y : c.z);
            sum += (p - q) * (p - q);
        }
        best = std::max(best, std::sqrt(sum));
    }
    return best;
}

template <typename T>
std::vector<double> exact_maxima(Scene const& s) {
    std::vector<double> maxima(s.centres.size(), 0.0);
    for (uint32_t i = 0; i < s.num_primitives; ++i) {
        for (uint32_t node = s.leaf_to_bvh8[i / 32]; node != NO_BVH8_NODE; node = s.parents[node]) {
            maxima[node] = std::max(maxima[node], exact_distance<T>(s, i, s.centres[node]));
        }
    }
    return maxima;
}

template <typename T>
std::vector<BVH8Node> bounds_on_device(Scene const& s) {
    std::vector<BVH8Node> nodes(s.centres.size());
    for (std::size_t n = 0; n < nodes.size(); ++n) {
        nodes[n].com = s.centres[n];
        nodes[n].max_distance = __float2half_rn(-7.0f);  // replaced for every node
    }
    DeviceBuffer<BVH8Node> device_nodes = to_device(nodes);
    DeviceBuffer<float> geometry = to_device(s.geometry);
    DeviceBuffer<uint32_t> leaf_to_bvh8 = to_device(s.leaf_to_bvh8);
    DeviceBuffer<uint32_t> parents = to_device(s.parents);
    DeviceBuffer<float> max_dists = to_device(std::vector<float>(nodes.size(), 0.0f));
    compute_max_distances<T>(device_nodes.get(), geometry.get(), leaf_to_bvh8.get(),
                             parents.get(), max_dists.get(), s.num_primitives,
                             static_cast<uint32_t>(nodes.size()), nullptr);
    return to_host(device_nodes.get(), nodes.size());
}

// The stored bound is the exact maximum rounded to the nearest half; the float
// arithmetic of the device may only pick the other neighbour when the exact value sits
// on a rounding midpoint (within float accuracy).
void expect_rounded_maximum(double exact, __half stored, std::size_t node) {
    double const got = __half2float(stored);
    double const want = reference_round_to_half(exact);
    if (got == want) {
        return;
    }
    double const midpoint = 0.5 * (got + want);
    EXPECT_LE(std::fabs(exact - midpoint), 1e-6 * exact)
        << "node " << node << ": stored " << got << ", exact " << exact << " rounds to " << want;
}

template <typename T>
class NodeDistanceBounds : public ::testing::Test {};
using Kinds = ::testing::Types<Triangle, PointNormal>;
TYPED_TEST_SUITE(NodeDistanceBounds, Kinds);

}  // namespace

TYPED_TEST(NodeDistanceBounds, EqualTheRoundedExactMaximaUnderEveryScheduleOrder) {
    struct Case {
        uint32_t num_primitives, num_nodes;
    };
    // 33 primitives: two leaves under one node (the second leaf has 31 idle lanes);
    // 300 nodes: most are kept up to date by global atomics alone.
    for (Case const c : {Case{33, 1}, Case{4000, 20}, Case{12000 - 5, 300}}) {
        Scene const s = make_scene<TypeParam>(c.num_primitives, c.num_nodes, c.num_nodes, false);
        std::vector<double> const exact = exact_maxima<TypeParam>(s);
        for (hostcuda::testing::Schedule const schedule : hostcuda::testing::test_schedules) {
            hostcuda::testing::ScopedSchedule const order(schedule);
            SCOPED_TRACE(std::to_string(c.num_primitives) + " primitives, schedule " +
                         std::to_string(static_cast<int>(schedule.order)));
            std::vector<BVH8Node> const got = bounds_on_device<TypeParam>(s);
            for (std::size_t n = 0; n < got.size(); ++n) {
                expect_rounded_maximum(exact[n], got[n].max_distance, n);
            }
        }
    }
}

TYPED_TEST(NodeDistanceBounds, CoincidentPrimitivesGiveZero) {
    // Every primitive sits on every centre: no maximum rises above 0 (and the shared
    // cache's zero entries are not flushed).
    Scene const s = make_scene<TypeParam>(3000, 200, 5, true);
    for (BVH8Node const& node : bounds_on_device<TypeParam>(s)) {
        EXPECT_EQ(__half2float(node.max_distance), 0.0f);
    }
}

TEST(NodeDistanceBoundsEmpty, NoNodeLaunchesNothing) {
    // Null arrays: anything launched would fault.
    compute_max_distances<PointNormal>(nullptr, nullptr, nullptr, nullptr, nullptr, 20, 0, nullptr);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}
