#include "cpu/traversal.h"

#include "cpu/execution.h"
#include "cpu/leaf_source.h"
#include "cpu/query_arithmetic.h"
#include "engine_units.h"
#include "kernels/node_approx.cuh"

#include <algorithm>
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
// waiting: room reserved once per chunk of queries (expansions that are not finite hand
// back further nodes, so the stack may still grow).
constexpr std::size_t kStackReserve = 1024;

// Marks a far child that is a leaf (leaf numbers stay below 2^26).
constexpr uint32_t kLeafFlag = 0x80000000u;

// Far groups are queued and their expansions evaluated eight at a time (a vector of
// the AVX2 build), whichever nodes they hang from.
constexpr uint32_t kFarBatch = 8;

struct Far {
    uint16_t const* records[kFarBatch];
    float dx[kFarBatch], dy[kFarBatch], dz[kFarBatch];
    float value[kFarBatch];
    uint32_t group[kFarBatch];  // node number, or kLeafFlag | leaf number
    uint32_t count = 0;
};

bool is_finite(float v) { return std::abs(v) <= 3.40282347e38f; }

template <typename T>
class Traversal {
public:
    explicit Traversal(ComputeWindingNumbersParams<T> const& params)
        : params_(params),
          arithmetic_(query_arithmetic()),
          leaves_(params.geometry, params.num_primitives),
          beta2_(params.beta * params.beta),
          lambda_(1.0f / to_engine_length(params.epsilon, params.engine_scale)),
          clearance_(regularisation_clearance<T>(
              to_engine_length(params.epsilon, params.engine_scale))) {}

    // `stack` is the calling thread's scratch space, reused from query to query.
    float winding_number(Vec3 const& caller_q, QueryWork& work,
                         std::vector<uint32_t>& stack) const {
        if (!is_finite_query(caller_q)) {
            return std::numeric_limits<float>::quiet_NaN();
        }
        // Everything the engine stores is in engine units; the query joins them there.
        Vec3 const q = to_engine_units(caller_q, params_.engine_scale);
        if (params_.num_primitives <= kLeafSlots) {  // one leaf (or none), no tree
            if (params_.num_primitives == 0) {
                return 0.0f;
            }
            work.exact += params_.num_primitives;
            return exact_total<T>(arithmetic_, leaves_.leaf(0), q, lambda_);
        }
        float sum = 0.0f;
        stack.clear();  // nodes whose children are still to be examined
        Far far;
        auto exact_leaf = [&](uint32_t leaf) {
            typename LeafSource<T>::Leaf const rows = leaves_.leaf(leaf);
            sum += exact_total<T>(arithmetic_, rows, q, lambda_);
            work.exact += rows.present;
        };
        // Evaluates the pending far groups together: a finite value is accepted, any other
        // group is taken apart (a leaf summed exactly, a node's children examined).
        auto flush = [&] {
            arithmetic_.expansions(far.records, far.dx, far.dy, far.dz, far.count, far.value);
            for (uint32_t k = 0; k < far.count; ++k) {
                if (is_finite(far.value[k])) {
                    sum += far.value[k];
                    ++work.expansions;
                } else if ((far.group[k] & kLeafFlag) != 0) {
                    exact_leaf(far.group[k] & ~kLeafFlag);
                } else {
                    stack.push_back(far.group[k]);
                }
            }
            far.count = 0;
        };
        // Queues the group for expansion if it is far from q; false if it is near.
        auto queue_if_far = [&](AABB const& box, TailorCoefficientsF16 const& record,
                                uint32_t group) {
            if (!is_far(q, box)) {
                return false;
            }
            if (far.count == kFarBatch) {
                flush();
            }
            Vec3 const d = box.com - q;
            far.records[far.count] = reinterpret_cast<uint16_t const*>(&record);
            far.dx[far.count] = d.x;
            far.dy[far.count] = d.y;
            far.dz[far.count] = d.z;
            far.group[far.count++] = group;
            return true;
        };

        // The root is tested on its own; every other node when its parent is examined.
        if (!queue_if_far(params_.nodes[0].getAABB(), params_.node_coefficients[0], 0)) {
            stack.push_back(0);
        }
        for (;;) {
            if (stack.empty()) {
                if (far.count == 0) {
                    return sum;
                }
                flush();  // may hand back nodes to examine
                continue;
            }
            uint32_t const node = stack.back();
            stack.pop_back();
            BVH8Node const& current = params_.nodes[node];
            LeafPointers const& leaf_pointers = params_.leaf_pointers[node];
            uint32_t internal = current.child_base;
            for (uint32_t slot = 0; slot < 8; ++slot) {
                uint32_t const type = (current.child_meta >> (2 * slot)) & 3u;
                if (type == static_cast<uint32_t>(ChildType::Leaf)) {
                    uint32_t const leaf = static_cast<uint32_t>(leaf_pointers.leaf_index[slot]);
                    if (!queue_if_far(params_.leaf_aabbs[leaf], params_.leaf_coefficients[leaf],
                                      kLeafFlag | leaf)) {
                        exact_leaf(leaf);
                    }
                } else if (type != static_cast<uint32_t>(ChildType::Empty)) {
                    uint32_t const child = internal++;
                    if (!queue_if_far(params_.nodes[child].getAABB(),
                                      params_.node_coefficients[child], child)) {
                        stack.push_back(child);
                    }
                }
            }
        }
    }

private:
    bool is_far(Vec3 const& q, AABB const& box) const {
        return should_node_be_approximated(q, box, beta2_) &&
               is_clear_of_regularisation(q, box, clearance_);
    }

    ComputeWindingNumbersParams<T> const& params_;
    QueryArithmetic const& arithmetic_;
    LeafSource<T> leaves_;
    float beta2_;
    float lambda_;
    float clearance_;
};

// Spreads the 10 low bits of v over every third bit.
uint64_t spread_bits(uint32_t v) {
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

}  // namespace

template <typename T>
void compute_winding_numbers_native(ComputeWindingNumbersParams<T> const& params,
                                    QueryWork* work) {
    Traversal<T> const traversal(params);
    std::vector<uint32_t> const order = morton_order(params.queries, params.num_queries);
    parallel_for(params.num_queries, kQueriesPerChunk, [&](std::size_t begin, std::size_t end) {
        std::vector<uint32_t> stack;
        stack.reserve(kStackReserve);
        for (std::size_t position = begin; position < end; ++position) {
            uint32_t const i = order[position];
            QueryWork query_work;
            params.output[i] = traversal.winding_number(params.queries[i], query_work, stack);
            if (work != nullptr) {
                work[i] = query_work;
            }
        }
    });
}

template void compute_winding_numbers_native<Triangle>(
    ComputeWindingNumbersParams<Triangle> const&, QueryWork*);
template void compute_winding_numbers_native<PointNormal>(
    ComputeWindingNumbersParams<PointNormal> const&, QueryWork*);

}  // namespace vortan::cpu
