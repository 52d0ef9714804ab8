/*
 * Sums the contribution of every primitive to each query, with no tree and no approximation.
 * Queries are taken in small blocks spread over threads, and each block passes over the leaves
 * tile by tile, keeping one running double per query and component. The vectorised terms return
 * float totals for short runs of leaves; these are widened and added in ascending leaf order, so
 * the block a query falls in does not alter its additions. The partial last leaf, the unit factor
 * and the NaN rule are applied once the tiles are done.
 */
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
constexpr uint32_t kLeavesPerSum = kMaxSlots / LEAF_SIZE;

}  // namespace

template <typename T, int kOut>
void exact_sums(Vec3 const* queries, SoAView<T> geometry, uint32_t num_queries,
                uint32_t num_primitives, float* output, float epsilon, float engine_scale) {
    QueryArithmetic const& arithmetic = query_arithmetic();
    LeafSource<T> const leaves(geometry, num_primitives);
    // The reciprocal of a length in engine units, to match q, which is scaled the same way before
    // the terms see it.
    float const lambda = 1.0f / to_engine_length(epsilon, engine_scale);
    uint32_t const full_leaves = leaves.full_leaf_count();
    // A gradient in q carries the engine unit once: q enters times s.
    double const unit = kOut == 1 ? 1.0 : double(engine_scale);
    parallel_for(num_queries, kQueriesPerBlock, [&](std::size_t begin, std::size_t end) {
        // Both arrays are indexed by i - begin, so a range handed to this lambda must not exceed
        // kQueriesPerBlock queries.
        std::array<std::array<double, kOut>, kQueriesPerBlock> sums{};
        std::array<Vec3, kQueriesPerBlock> q{};  // the block's queries in engine units
        for (std::size_t i = begin; i < end; ++i) {
            q[i - begin] = to_engine_units(queries[i], engine_scale);
        }
        auto add = [&](std::size_t i, typename LeafSource<T>::Leaf const& run) {
            float total[kOut];
            exact_terms<T, kOut>(arithmetic, run, q[i - begin], lambda, total);
            for (int k = 0; k < kOut; ++k) sums[i - begin][k] += total[k];
        };
        for (uint32_t tile = 0; tile < full_leaves; tile += kLeavesPerTile) {
            uint32_t const tile_end = std::min(tile + kLeavesPerTile, full_leaves);
            for (std::size_t i = begin; i < end; ++i) {
                // With four leaves per sum, 150 full leaves make tiles of 64, 64 and 22; the last
                // is summed as five runs of four and one of two.
                for (uint32_t first = tile; first < tile_end; first += kLeavesPerSum) {
                    add(i, leaves.full_leaves(first, std::min(kLeavesPerSum, tile_end - first)));
                }
            }
        }
        for (std::size_t i = begin; i < end; ++i) {
            // 70 primitives fill leaves 0 and 1, so full_leaves is 2 and also the index of the
            // leaf holding the other 6. Adding it last keeps index order.
            if (full_leaves != leaves.leaf_count()) {  // the partial last leaf
                add(i, leaves.leaf(full_leaves));
            }
            // Tests the caller's coordinates; the sums of a non-finite query are computed but
            // discarded.
            bool const finite = is_finite_query(queries[i]);
            for (int k = 0; k < kOut; ++k) {
                // The unit is multiplied in while still in double, so the cast is the only
                // rounding to float.
                output[kOut * i + k] = finite ? static_cast<float>(sums[i - begin][k] * unit)
                                              : std::numeric_limits<float>::quiet_NaN();
            }
        }
    });
}

template <typename T>
void compute_brute_force(Vec3 const* queries, SoAView<T> geometry, uint32_t num_queries,
                         uint32_t num_primitives, float* output, float epsilon,
                         float engine_scale) {
    exact_sums<T, 1>(queries, geometry, num_queries, num_primitives, output, epsilon,
                     engine_scale);
}

// The template bodies are visible only here, so another T or kOut needs its instantiation added to
// this list.
template void exact_sums<Triangle, 1>(Vec3 const*, SoAView<Triangle>, uint32_t, uint32_t,
                                      float*, float, float);
template void exact_sums<PointNormal, 1>(Vec3 const*, SoAView<PointNormal>, uint32_t,
                                         uint32_t, float*, float, float);
template void exact_sums<Triangle, 3>(Vec3 const*, SoAView<Triangle>, uint32_t, uint32_t,
                                      float*, float, float);
template void exact_sums<PointNormal, 3>(Vec3 const*, SoAView<PointNormal>, uint32_t,
                                         uint32_t, float*, float, float);
template void compute_brute_force<Triangle>(Vec3 const*, SoAView<Triangle>, uint32_t,
                                            uint32_t, float*, float, float);
template void compute_brute_force<PointNormal>(Vec3 const*, SoAView<PointNormal>,
                                               uint32_t, uint32_t, float*, float, float);

}  // namespace vortan::cpu
