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

// Sub-groups of a near leaf are expanded a factor sqrt(2) farther out than beta: with
// beta itself, the many sub-groups right at the threshold (every near leaf adds its own)
// raised the mean error of point clouds by about a third; at sqrt(2) beta the error is
// back to the unrefined walk's (on a 52,000-triangle scan: 461 exact terms per query
// against 327 at beta and 1542 unrefined).
constexpr float kSubgroupBeta2Factor = 2.0f;

// What a query accumulates is kOut floats: the winding number (1), or its gradient in the
// query (3, x y z), with the same decisions and the same terms differentiated.
template <typename T, int kOut>
class Traversal {
    using FarGroups = decltype(QueryArithmetic::far_groups);
    using FarGroupPair = decltype(QueryArithmetic::far_group_pair);

public:
    Traversal(ComputeWindingNumbersParams<T> const& params, QueryTree const& tree, bool refine)
        : params_(params),
          tree_(tree),
          arithmetic_(query_arithmetic()),
          far_groups_(kOut == 1 ? arithmetic_.far_groups : arithmetic_.far_gradients),
          far_group_pair_(kOut == 1 ? arithmetic_.far_group_pair : arithmetic_.far_gradient_pair),
          leaves_(params.geometry, params.num_primitives),
          refine_(refine),
          beta2_(params.beta * params.beta),
          subgroup_beta2_(kSubgroupBeta2Factor * beta2_),
          lambda_(1.0f / to_engine_length(params.epsilon, params.engine_scale)),
          clearance_(regularisation_clearance<T>(
              to_engine_length(params.epsilon, params.engine_scale))) {}

    // The query's kOut floats into out; NaN for a query with a non-finite coordinate. A
    // gradient is returned in the caller's units: q enters times s, so d/dq = s d/dq_engine.
    // `stack` is the calling thread's scratch space, reused from query to query.
    void evaluate(Vec3 const& caller_q, QueryWork& work, std::vector<uint32_t>& stack,
                  float* out) const {
        if (!is_finite_query(caller_q)) {
            for (int k = 0; k < kOut; ++k) out[k] = std::numeric_limits<float>::quiet_NaN();
            return;
        }
        std::array<float, kOut> const sum =
            walk(to_engine_units(caller_q, params_.engine_scale), work, stack);
        float const unit = kOut == 1 ? 1.0f : params_.engine_scale;
        for (int k = 0; k < kOut; ++k) out[k] = sum[k] * unit;
    }

private:
    // The sums of the query q (engine units).
    std::array<float, kOut> walk(Vec3 const& q, QueryWork& work,
                                 std::vector<uint32_t>& stack) const {
        std::array<float, kOut> sum{};
        auto add = [&sum](float const* total) {
            for (int k = 0; k < kOut; ++k) sum[k] += total[k];
        };
        auto add_exact = [&](typename LeafSource<T>::Leaf const& rows) {
            float total[kOut];
            exact_terms<T, kOut>(arithmetic_, rows, q, lambda_, total);
            add(total);
            work.exact += rows.present;
        };
        if (params_.num_primitives <= kLeafSlots) {  // one leaf (or none), no tree
            if (params_.num_primitives != 0) {
                add_exact(leaves_.leaf(0));
            }
            return sum;
        }
        // A group whose test passes and whose expansion is finite is replaced by it; any
        // other is taken apart.
        auto far_groups = [&](float const* block, uint32_t lanes, uint32_t count, float beta2) {
            float total[kOut];
            uint32_t const accepted =
                far_groups_(block, lanes, count, q.x, q.y, q.z, beta2, clearance_, total);
            if (accepted != 0) {
                add(total);
                work.expansions += static_cast<uint32_t>(__builtin_popcount(accepted));
            }
            return accepted;
        };
        // The near sub-groups of a leaf (those not in `accepted`) summed exactly.
        auto exact_subgroups = [&](typename LeafSource<T>::Leaf const& rows, uint32_t accepted) {
            for (uint32_t k = 0; k * kSubgroupSlots < rows.present; ++k) {
                if (((accepted >> k) & 1u) == 0) {
                    uint32_t const present = std::min(kSubgroupSlots, rows.present - k * kSubgroupSlots);
                    add_exact({rows.rows + k * kSubgroupSlots, rows.stride, kSubgroupSlots,
                               present});
                }
            }
        };
        auto subgroup_count = [](typename LeafSource<T>::Leaf const& rows) {
            return (rows.present + kSubgroupSlots - 1) / kSubgroupSlots;
        };
        // A leaf too close for its own expansion: with refinement, its sub-groups are tested
        // (two leaves' at once: the first waits for a second) and the near ones summed
        // exactly.
        uint32_t waiting = kNoChild;
        auto near_leaf = [&](uint32_t leaf) {
            typename LeafSource<T>::Leaf const rows = leaves_.leaf(leaf);
            if (!refine_) {
                add_exact(rows);
                return;
            }
            if (waiting == kNoChild) {
                waiting = leaf;
                __builtin_prefetch(tree_.leaf_block(leaf));  // its test's line, read later
                return;
            }
            typename LeafSource<T>::Leaf const first = leaves_.leaf(waiting);
            float total[kOut];
            uint32_t const accepted = far_group_pair_(
                tree_.leaf_block(waiting), subgroup_count(first), tree_.leaf_block(leaf),
                subgroup_count(rows), q.x, q.y, q.z, subgroup_beta2_, clearance_, total);
            if (accepted != 0) {
                add(total);
                work.expansions += static_cast<uint32_t>(__builtin_popcount(accepted));
            }
            exact_subgroups(first, accepted & 0xFu);
            exact_subgroups(rows, accepted >> 4);
            waiting = kNoChild;
        };

        // The root is tested on its own; every other node when its parent is examined.
        stack.clear();  // nodes whose children are still to be examined
        if (far_groups(tree_.root_block.data(), 1, 1, beta2_) == 0) {
            stack.push_back(0);
        }
        while (!stack.empty()) {
            uint32_t const node = stack.back();
            stack.pop_back();
            uint32_t const accepted = far_groups(tree_.node_block(node), 8, 8, beta2_);
            uint32_t const* children = &tree_.children[8 * std::size_t(node)];
            for (uint32_t slot = 0; slot < 8; ++slot) {
                uint32_t const child = children[slot];
                if (child == kNoChild || ((accepted >> slot) & 1u) != 0) {
                    continue;
                }
                if ((child & kLeafChild) != 0) {
                    near_leaf(child & ~kLeafChild);
                } else {
                    // Its test reads the block's first two lines, by then in cache.
                    char const* block = reinterpret_cast<char const*>(tree_.node_block(child));
                    __builtin_prefetch(block);
                    __builtin_prefetch(block + 64);
                    stack.push_back(child);
                }
            }
        }
        if (waiting != kNoChild) {  // a last near leaf without a partner
            typename LeafSource<T>::Leaf const rows = leaves_.leaf(waiting);
            exact_subgroups(rows, far_groups(tree_.leaf_block(waiting), kSubgroupsPerLeaf,
                                             subgroup_count(rows), subgroup_beta2_));
        }
        return sum;
    }

    ComputeWindingNumbersParams<T> const& params_;
    QueryTree const& tree_;
    QueryArithmetic const& arithmetic_;
    FarGroups far_groups_;
    FarGroupPair far_group_pair_;
    LeafSource<T> leaves_;
    bool refine_;
    float beta2_;
    float subgroup_beta2_;
    float lambda_;
    float clearance_;
};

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
    Traversal<T, kOut> const traversal(params, tree, refine);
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

template void compute_winding_numbers<Triangle>(
    ComputeWindingNumbersParams<Triangle> const&, QueryTree const&, QueryWork*, bool);
template void compute_winding_numbers<PointNormal>(
    ComputeWindingNumbersParams<PointNormal> const&, QueryTree const&, QueryWork*, bool);
template void compute_winding_numbers<Triangle>(
    ComputeWindingNumbersParams<Triangle> const&, QueryWork*, bool);
template void compute_winding_numbers<PointNormal>(
    ComputeWindingNumbersParams<PointNormal> const&, QueryWork*, bool);

}  // namespace vortan::cpu
