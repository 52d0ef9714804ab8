// Approximate winding numbers natively: each query walks the eight-wide tree on its own,
// depth first, replacing far nodes and leaves by their expansions and summing the exact
// contributions of the leaves that are too close, eight or four slots at a time.
//
// The decisions are the kernel's: a node or leaf is replaced by its expansion exactly when
// the kernel would (the same far-field test in the same float operations on the same
// records; an expansion that is not finite is never accepted, its group is descended into
// instead). Below the leaves both refine: a leaf that is too close is split into its
// sub-groups of 8 consecutive primitives, each with its own centre, bounding radius and
// second-order expansion (the records construction packs, pack_subgroups in
// ops/traversal_op.h), and the same test (at sqrt(2) beta, and for points the clearance)
// decides for each sub-group whether its expansion or its exact terms are summed. The same
// criterion at a finer level (a little stricter) keeps the error of the unrefined walk,
// and removes most of the exact work of a near leaf. Without refinement (refine = false)
// near leaves are summed whole.
//
// The order differs from the kernel's: a node's children are tested and their
// expansions evaluated together when the node is examined, near leaves summed at once.
// The arithmetic differs too: expansions are widened to float and evaluated in float
// (the kernel evaluates them in half and bfloat16; float can only differ in accepting a
// group whose half evaluation overflowed), and exact sums are formed in the vector order
// with SLEEF's atan2. Results agree with the kernel's within that rounding. Each query
// depends on nothing but itself: the bits are the same for any thread count and query
// order.
#pragma once

#include "cpu/leaf_source.h"
#include "cpu/query_arithmetic.h"
#include "cpu/query_tree.h"
#include "engine_units.h"
#include "ops/traversal_op.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace vortan::cpu {

// What one query evaluated: primitives summed exactly and expansions accepted.
struct QueryWork {
    uint64_t exact = 0;
    uint64_t expansions = 0;
};

// The bits set in v. (__builtin_popcount is a library call on the baseline x86-64 this
// code is compiled for, and the walks count masks per group they test.)
inline uint32_t bit_count(uint32_t v) {
    v = v - ((v >> 1) & 0x55555555u);
    v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
    return (((v + (v >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24;
}

// Where a walk starts: the children in `slots` (bit k: slot k) of eight-wide node `node`,
// each tested against the query first; or, with node = kRootEntry, the root itself.
struct WalkEntry {
    uint32_t node;
    uint32_t slots;
};
inline constexpr uint32_t kRootEntry = kNoChild;

// What a query accumulates is kOut floats: the winding number (1), or its gradient in the
// query (3, x y z), with the same decisions and the same terms differentiated.
template <typename T, int kOut>
class TreeWalk {
    using FarGroups = decltype(QueryArithmetic::far_groups);
    using FarGroupPair = decltype(QueryArithmetic::far_group_pair);

public:
    // `subgroup_factor` multiplies beta^2 for the sub-groups' test.
    TreeWalk(ComputeWindingNumbersParams<T> const& params, QueryTree const& tree, bool refine,
             float subgroup_factor = SUBGROUP_BETA2_FACTOR)
        : params_(params),
          tree_(tree),
          arithmetic_(query_arithmetic()),
          far_groups_(kOut == 1 ? arithmetic_.far_groups : arithmetic_.far_gradients),
          far_group_pair_(kOut == 1 ? arithmetic_.far_group_pair : arithmetic_.far_gradient_pair),
          leaves_(params.geometry, params.num_primitives),
          refine_(refine),
          beta2_(params.beta * params.beta),
          subgroup_beta2_(subgroup_factor * beta2_),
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
        WalkEntry const root{kRootEntry, 1u};
        return walk_from(q, &root, 1, work, stack);
    }

public:
    // The sums at q (engine units) over the groups below `entries`: each entry's groups
    // tested at beta, far ones expanded, near ones taken apart as the walk does. An engine
    // with at most one leaf has no tree: every entry then stands for its single leaf.
    std::array<float, kOut> walk_from(Vec3 const& q, WalkEntry const* entries, std::size_t count,
                                      QueryWork& work, std::vector<uint32_t>& stack) const {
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
        if (params_.num_primitives <= LEAF_SIZE) {  // one leaf (or none), no tree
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
                work.expansions += bit_count(accepted);
            }
            return accepted;
        };
        // The near sub-groups of a leaf (those not in `accepted`) summed exactly.
        auto exact_subgroups = [&](typename LeafSource<T>::Leaf const& rows, uint32_t accepted) {
            for (uint32_t k = 0; k * SUBGROUP_SLOTS < rows.present; ++k) {
                if (((accepted >> k) & 1u) == 0) {
                    uint32_t const present = std::min(SUBGROUP_SLOTS, rows.present - k * SUBGROUP_SLOTS);
                    add_exact({rows.rows + k * SUBGROUP_SLOTS, rows.stride, SUBGROUP_SLOTS,
                               present});
                }
            }
        };
        auto subgroup_count = [](typename LeafSource<T>::Leaf const& rows) {
            return (rows.present + SUBGROUP_SLOTS - 1) / SUBGROUP_SLOTS;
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
                work.expansions += bit_count(accepted);
            }
            exact_subgroups(first, accepted & 0xFu);
            exact_subgroups(rows, accepted >> 4);
            waiting = kNoChild;
        };

        // The children of `node` in `slots` that its test did not accept: leaves summed,
        // internal nodes left on the stack.
        auto examine = [&](uint32_t node, uint32_t slots) {
            uint32_t accepted;
            if (slots == 0xFFu) {
                accepted = far_groups(tree_.node_block(node), 8, 8, beta2_);
            } else {  // a part of a node (the grid's near groups; winding numbers only)
                float total[kOut] = {};
                accepted = arithmetic_.far_groups_in(tree_.node_block(node), 8, slots, q.x, q.y,
                                                     q.z, beta2_, clearance_, total);
                if (accepted != 0) {
                    add(total);
                    work.expansions += bit_count(accepted);
                }
            }
            uint32_t const* children = &tree_.children[8 * std::size_t(node)];
            for (uint32_t slot = 0; slot < 8; ++slot) {
                uint32_t const child = children[slot];
                if (child == kNoChild || ((slots >> slot) & 1u) == 0 || ((accepted >> slot) & 1u) != 0) {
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
        };

        stack.clear();  // nodes whose children are still to be examined
        for (std::size_t e = 0; e < count; ++e) {
            if (entries[e].node == kRootEntry) {
                // The root is tested on its own; every other node when its parent is examined.
                if (far_groups(tree_.root_block.data(), 1, 1, beta2_) == 0) {
                    stack.push_back(0);
                }
            } else {
                examine(entries[e].node, entries[e].slots);
            }
            while (!stack.empty()) {
                uint32_t const node = stack.back();
                stack.pop_back();
                examine(node, 0xFFu);
            }
        }
        if (waiting != kNoChild) {  // a last near leaf without a partner
            typename LeafSource<T>::Leaf const rows = leaves_.leaf(waiting);
            exact_subgroups(rows, far_groups(tree_.leaf_block(waiting), SUBGROUPS_PER_LEAF,
                                             subgroup_count(rows), subgroup_beta2_));
        }
        return sum;
    }

    // The sub-groups of `leaf` in `subgroups` (bit k: sub-group k) at 8 points at once
    // (engine units, point c at qx[c], qy[c], qz[c]; all 8 finite), for the first `count`:
    // each expanded where far (as the walk tests sub-groups), summed exactly otherwise,
    // added to sums[c]. The tests and expansions are vectorised across the points; each
    // point's terms are added in the order a walk at that point alone adds them, so its
    // bits are the same.
    void subgroup_sums(float const* qx, float const* qy, float const* qz, uint32_t count,
                       uint32_t leaf, uint32_t subgroups, QueryWork& work, float* sums) const
        requires(kOut == 1)
    {
        static_assert(SUBGROUPS_PER_LEAF == 4, "subgroups_at_cells reads blocks of 4 lanes");
        float totals[8];
        uint32_t accepted[8];
        arithmetic_.subgroups_at_cells(tree_.leaf_block(leaf), subgroups, qx, qy, qz,
                                       subgroup_beta2_, clearance_, totals, accepted);
        static_assert(SUBGROUP_SLOTS == 8, "subgroup_totals reads sub-groups of 8 slots");
        typename LeafSource<T>::Leaf const rows = leaves_.leaf(leaf);
        // Each near sub-group's exact sums at the points that need them, then every point's
        // terms added in the walk's order.
        float exact[SUBGROUPS_PER_LEAF][8];
        auto const totals_of = std::is_same_v<T, Triangle> ? arithmetic_.triangle_subgroup_totals
                                                          : arithmetic_.point_subgroup_totals;
        uint32_t const points = (1u << count) - 1u;
        for (uint32_t k = 0; k < SUBGROUPS_PER_LEAF; ++k) {
            if (((subgroups >> k) & 1u) == 0) continue;
            uint32_t cells = 0;
            for (uint32_t c = 0; c < count; ++c) cells |= (((accepted[c] >> k) & 1u) ^ 1u) << c;
            cells &= points;
            if (cells == 0) continue;
            uint32_t const present = std::min(SUBGROUP_SLOTS, rows.present - k * SUBGROUP_SLOTS);
            totals_of(rows.rows + k * SUBGROUP_SLOTS, rows.stride, present, qx, qy, qz, cells,
                      lambda_, exact[k]);
            work.exact += uint64_t(present) * bit_count(cells);
        }
        for (uint32_t c = 0; c < count; ++c) {
            float sum = accepted[c] == 0 ? 0.0f : totals[c];
            work.expansions += bit_count(accepted[c]);
            for (uint32_t k = 0; k < SUBGROUPS_PER_LEAF; ++k) {
                if (((subgroups >> k) & 1u) != 0 && ((accepted[c] >> k) & 1u) == 0) sum += exact[k][c];
            }
            sums[c] += sum;
        }
    }

    // The exact sum at q (engine units) over a run of primitives laid out as a leaf's.
    float exact_sum(Vec3 const& q, typename LeafSource<T>::Leaf const& run, QueryWork& work) const
        requires(kOut == 1)
    {
        float total[1];
        exact_terms<T, 1>(arithmetic_, run, q, lambda_, total);
        work.exact += run.present;
        return total[0];
    }

    float subgroup_beta2() const { return subgroup_beta2_; }

private:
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


// Writes params.output[i] for every query i (params.query_order and work_counter are not
// read). A query with a non-finite coordinate gets NaN. When `work` is given, work[i]
// receives query i's work. `refine` = false keeps the kernel's decisions (for tests that
// compare work with the kernel's). Runs on thread_count() threads and returns when done.
template <typename T>
void compute_winding_numbers(ComputeWindingNumbersParams<T> const& params,
                             QueryTree const& tree, QueryWork* work = nullptr,
                             bool refine = true);

// The walk above for any quantity of kOut floats per query, written at output + kOut i:
// the winding number (kOut = 1, what compute_winding_numbers writes) or its
// gradient in the query, in the caller's units (kOut = 3, x y z; see cpu/gradient.h).
template <typename T, int kOut>
void walk_queries(ComputeWindingNumbersParams<T> const& params, QueryTree const& tree,
                  float* output, QueryWork* work, bool refine);

// The same with a query tree built for this call.
template <typename T>
void compute_winding_numbers(ComputeWindingNumbersParams<T> const& params,
                             QueryWork* work = nullptr, bool refine = true);

extern template void walk_queries<Triangle, 1>(ComputeWindingNumbersParams<Triangle> const&,
                                               QueryTree const&, float*, QueryWork*, bool);
extern template void walk_queries<PointNormal, 1>(ComputeWindingNumbersParams<PointNormal> const&,
                                                  QueryTree const&, float*, QueryWork*, bool);
extern template void walk_queries<Triangle, 3>(ComputeWindingNumbersParams<Triangle> const&,
                                               QueryTree const&, float*, QueryWork*, bool);
extern template void walk_queries<PointNormal, 3>(ComputeWindingNumbersParams<PointNormal> const&,
                                                  QueryTree const&, float*, QueryWork*, bool);
// spheres[k] = LeafSphere::of(leaf_aabbs[k]) for every k < leaves (the kernels' leaf
// spheres, built natively). Returns when done.
void pack_leaf_spheres(AABB const* leaf_aabbs, uint32_t leaves, LeafSphere* spheres);
// The queries' positions along a Morton curve over their own box (non-finite ones at an
// end): neighbouring queries walk similar paths and read the same leaves. Only the order
// of the work changes, never a result.
std::vector<uint32_t> morton_order(Vec3 const* queries, uint32_t count);

// Every leaf's sub-groups for the kernels (pack_subgroups in kernels/traversal.h), built
// natively: the same records. Returns when done.
template <typename T>
void pack_subgroups(SoAView<T> geometry, uint32_t num_primitives, SubgroupSphere* spheres,
                    TailorCoefficientsF16* coefficients);

extern template void compute_winding_numbers<Triangle>(
    ComputeWindingNumbersParams<Triangle> const&, QueryTree const&, QueryWork*, bool);
extern template void compute_winding_numbers<PointNormal>(
    ComputeWindingNumbersParams<PointNormal> const&, QueryTree const&, QueryWork*, bool);
extern template void compute_winding_numbers<Triangle>(
    ComputeWindingNumbersParams<Triangle> const&, QueryWork*, bool);
extern template void compute_winding_numbers<PointNormal>(
    ComputeWindingNumbersParams<PointNormal> const&, QueryWork*, bool);

}  // namespace vortan::cpu
