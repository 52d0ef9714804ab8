#include "cpu/brute_force.h"

#include "cpu/parallel.h"
#include "cpu/leaf_source.h"
#include "cpu/query_arithmetic.h"
#include "engine_units.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>

namespace vortan::cpu {
namespace {

// A block of queries walks the primitives tile by tile, so that a tile (64 leaves, 2048
// primitives, 72 KiB of triangles) is read from memory once per block, not per query.
constexpr std::size_t kQueriesPerBlock = 16;
constexpr uint32_t kLeavesPerTile = 64;
// Leaves per exact sum (the most one sum covers), each added to the query's double.
constexpr uint32_t kLeavesPerSum = kMaxSlots / kLeafSlots;

}  // namespace

template <typename T>
void compute_brute_force(Vec3 const* queries, SoAView<T> geometry, uint32_t num_queries,
                         uint32_t num_primitives, float* output, float epsilon,
                         float engine_scale) {
    QueryArithmetic const& arithmetic = query_arithmetic();
    LeafSource<T> const leaves(geometry, num_primitives);
    float const lambda = 1.0f / to_engine_length(epsilon, engine_scale);
    uint32_t const full_leaves = leaves.full_leaf_count();
    parallel_for(num_queries, kQueriesPerBlock, [&](std::size_t begin, std::size_t end) {
        std::array<double, kQueriesPerBlock> sums{};
        std::array<Vec3, kQueriesPerBlock> q{};  // the block's queries in engine units
        for (std::size_t i = begin; i < end; ++i) {
            q[i - begin] = to_engine_units(queries[i], engine_scale);
        }
        for (uint32_t tile = 0; tile < full_leaves; tile += kLeavesPerTile) {
            uint32_t const tile_end = std::min(tile + kLeavesPerTile, full_leaves);
            for (std::size_t i = begin; i < end; ++i) {
                double sum = sums[i - begin];
                for (uint32_t first = tile; first < tile_end; first += kLeavesPerSum) {
                    uint32_t const count = std::min(kLeavesPerSum, tile_end - first);
                    sum += exact_total<T>(arithmetic, leaves.full_leaves(first, count), q[i - begin],
                                          lambda);
                }
                sums[i - begin] = sum;
            }
        }
        for (std::size_t i = begin; i < end; ++i) {
            double sum = sums[i - begin];
            if (full_leaves != leaves.leaf_count()) {  // the partial last leaf
                sum += exact_total<T>(arithmetic, leaves.leaf(full_leaves), q[i - begin], lambda);
            }
            output[i] = is_finite_query(queries[i]) ? static_cast<float>(sum)
                                                    : std::numeric_limits<float>::quiet_NaN();
        }
    });
}

template void compute_brute_force<Triangle>(Vec3 const*, SoAView<Triangle>, uint32_t,
                                            uint32_t, float*, float, float);
template void compute_brute_force<PointNormal>(Vec3 const*, SoAView<PointNormal>,
                                               uint32_t, uint32_t, float*, float, float);

}  // namespace vortan::cpu
