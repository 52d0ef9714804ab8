#include "cpu/traversal.h"

#include "cpu/parallel.h"
#include "cpu/leaf_source.h"
#include "cpu/query_arithmetic.h"
#include "cpu/query_tree.h"
#include "engine_units.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace vortan::cpu {
namespace {

// Queries per chunk of the parallel loop: enough to amortise the hand-out, small enough
// to balance near and far queries over the threads.
constexpr std::size_t kQueriesPerChunk = 32;

// A path through the tree is at most 96 levels deep (every level lengthens the common
// prefix of a 64-bit code and a 32-bit index) and each level leaves at most 7 siblings
// waiting: room reserved once per chunk of queries.
constexpr std::size_t kStackReserve = 1024;

}  // namespace

// Spreads the 10 low bits of v over every third bit.
static uint64_t spread_bits(uint32_t v) {
    uint64_t x = v & 0x3FFu;
    x = (x | x << 16) & 0x30000FFull;
    x = (x | x << 8) & 0x300F00Full;
    x = (x | x << 4) & 0x30C30C3ull;
    x = (x | x << 2) & 0x9249249ull;
    return x;
}

// The queries' positions along a Morton curve over their own box: neighbouring queries
// walk similar paths and read the same leaves, which stay in cache. Only the order of
// the work changes, never a result.
std::vector<uint32_t> morton_order(Vec3 const* queries, uint32_t count) {
    float lo[3] = {3.4e38f, 3.4e38f, 3.4e38f};
    float hi[3] = {-3.4e38f, -3.4e38f, -3.4e38f};
    for (uint32_t i = 0; i < count; ++i) {
        float const c[3] = {queries[i].x, queries[i].y, queries[i].z};
        for (int k = 0; k < 3; ++k) {
            if (std::abs(c[k]) <= 3.4e38f) {
                lo[k] = std::min(lo[k], c[k]);
                hi[k] = std::max(hi[k], c[k]);
            }
        }
    }
    std::vector<uint64_t> keys(count);
    for (uint32_t i = 0; i < count; ++i) {
        float const c[3] = {queries[i].x, queries[i].y, queries[i].z};
        uint64_t code = 0;
        for (int k = 0; k < 3; ++k) {
            double const extent = double(hi[k]) - double(lo[k]);
            double const t = extent > 0.0 ? (double(c[k]) - double(lo[k])) / extent : 0.0;
            // NaN and out-of-box coordinates land at an end of the curve.
            uint32_t const cell = t >= 0.0 ? static_cast<uint32_t>(std::min(t, 1.0) * 1023.0) : 0u;
            code |= spread_bits(cell) << k;
        }
        keys[i] = code << 32 | i;
    }
    std::sort(keys.begin(), keys.end());
    std::vector<uint32_t> order(count);
    for (uint32_t i = 0; i < count; ++i) order[i] = static_cast<uint32_t>(keys[i]);
    return order;
}

template <typename T, int kOut>
void walk_queries(ComputeWindingNumbersParams<T> const& params, QueryTree const& tree,
                  float* output, QueryWork* work, bool refine) {
    TreeWalk<T, kOut> const traversal(params, tree, refine);
    std::vector<uint32_t> const order = morton_order(params.queries, params.num_queries);
    parallel_for(params.num_queries, kQueriesPerChunk, [&](std::size_t begin, std::size_t end) {
        std::vector<uint32_t> stack;
        stack.reserve(kStackReserve);
        for (std::size_t position = begin; position < end; ++position) {
            uint32_t const i = order[position];
            QueryWork query_work;
            traversal.evaluate(params.queries[i], query_work, stack, output + kOut * std::size_t(i));
            if (work != nullptr) {
                work[i] = query_work;
            }
        }
    });
}

template <typename T>
void compute_winding_numbers(ComputeWindingNumbersParams<T> const& params,
                             QueryTree const& tree, QueryWork* work, bool refine) {
    walk_queries<T, 1>(params, tree, params.output, work, refine);
}

template <typename T>
void compute_winding_numbers(ComputeWindingNumbersParams<T> const& params,
                             QueryWork* work, bool refine) {
    compute_winding_numbers(params, build_query_tree(params), work, refine);
}

template void walk_queries<Triangle, 1>(ComputeWindingNumbersParams<Triangle> const&,
                                        QueryTree const&, float*, QueryWork*, bool);
template void walk_queries<PointNormal, 1>(ComputeWindingNumbersParams<PointNormal> const&,
                                           QueryTree const&, float*, QueryWork*, bool);
template void walk_queries<Triangle, 3>(ComputeWindingNumbersParams<Triangle> const&,
                                        QueryTree const&, float*, QueryWork*, bool);
template void walk_queries<PointNormal, 3>(ComputeWindingNumbersParams<PointNormal> const&,
                                           QueryTree const&, float*, QueryWork*, bool);
void pack_leaf_spheres(AABB const* leaf_aabbs, uint32_t leaves, LeafSphere* spheres) {
    parallel_for(leaves, 4096, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) spheres[k] = LeafSphere::of(leaf_aabbs[k]);
    });
}

template <typename T>
void pack_subgroups(SoAView<T> geometry, uint32_t num_primitives, SubgroupSphere* spheres,
                    TailorCoefficientsF16* coefficients) {
    uint32_t const subgroups = (num_primitives + SUBGROUP_SLOTS - 1) / SUBGROUP_SLOTS;
    parallel_for(subgroups, 256, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            subgroup_record<T>(geometry, num_primitives, static_cast<uint32_t>(k), spheres[k],
                               coefficients[k]);
        }
    });
}

template void pack_subgroups<Triangle>(SoAView<Triangle>, uint32_t, SubgroupSphere*,
                                       TailorCoefficientsF16*);
template void pack_subgroups<PointNormal>(SoAView<PointNormal>, uint32_t, SubgroupSphere*,
                                          TailorCoefficientsF16*);

template void compute_winding_numbers<Triangle>(
    ComputeWindingNumbersParams<Triangle> const&, QueryTree const&, QueryWork*, bool);
template void compute_winding_numbers<PointNormal>(
    ComputeWindingNumbersParams<PointNormal> const&, QueryTree const&, QueryWork*, bool);
template void compute_winding_numbers<Triangle>(
    ComputeWindingNumbersParams<Triangle> const&, QueryWork*, bool);
template void compute_winding_numbers<PointNormal>(
    ComputeWindingNumbersParams<PointNormal> const&, QueryWork*, bool);

}  // namespace vortan::cpu
