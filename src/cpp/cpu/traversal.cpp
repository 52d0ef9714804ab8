#include "cpu/traversal.h"

#include "cpu/execution.h"
#include "cpu/leaf_source.h"
#include "cpu/query_arithmetic.h"
#include "kernels/node_approx.cuh"

#include <cmath>
#include <cstddef>
#include <limits>

namespace vortan::cpu {
namespace {

// Queries per chunk of the parallel loop: enough to amortise the hand-out, small enough
// to balance near and far queries over the threads.
constexpr std::size_t kQueriesPerChunk = 32;

// A path through the tree is at most 96 levels deep (every level lengthens the common
// prefix of a 64-bit code and a 32-bit index) and each level leaves at most 7 siblings
// waiting, so the stack never holds more than 96 * 7 + 8 nodes.
constexpr uint32_t kStackCapacity = 1024;

// Marks a far child that is a leaf (leaf numbers stay below 2^26).
constexpr uint32_t kLeafFlag = 0x80000000u;

// The far children of one node, evaluated together.
struct Far {
    uint16_t const* records[8];
    float dx[8], dy[8], dz[8];
    float value[8];
    uint32_t child[8];  // node number, or kLeafFlag | leaf number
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
          lambda_(1.0f / params.epsilon),
          clearance_(regularisation_clearance<T>(params.epsilon)) {}

    float winding_number(Vec3 const& q, QueryWork& work) const {
        if (!is_finite_query(q)) {
            return std::numeric_limits<float>::quiet_NaN();
        }
        if (params_.num_primitives <= kLeafSlots) {  // one leaf (or none), no tree
            if (params_.num_primitives == 0) {
                return 0.0f;
            }
            work.exact += params_.num_primitives;
            return exact_total<T>(arithmetic_, leaves_.leaf(0), q, lambda_);
        }
        // Expansions are evaluated in their own unit: the query and centres times the
        // engine's expansion scale (a power of two, so exact).
        Vec3 const scaled_q = q * params_.expansion_scale;
        float sum = 0.0f;
        Far far;
        auto add_if_far = [&](AABB const& box, TailorCoefficientsF16 const& record, uint32_t child) {
            if (!is_far(q, box)) {
                return false;
            }
            Vec3 const d = box.com * params_.expansion_scale - scaled_q;
            far.records[far.count] = reinterpret_cast<uint16_t const*>(&record);
            far.dx[far.count] = d.x;
            far.dy[far.count] = d.y;
            far.dz[far.count] = d.z;
            far.child[far.count++] = child;
            return true;
        };

        // The root is tested on its own; every other node when its parent is visited.
        uint32_t stack[kStackCapacity];
        uint32_t size = 0;
        if (!add_if_far(params_.nodes[0].getAABB(), params_.node_coefficients[0], 0) ||
            !accept(far, sum, work)) {
            stack[size++] = 0;
        }
        while (size != 0) {
            uint32_t const node = stack[--size];
            BVH8Node const& current = params_.nodes[node];
            LeafPointers const& leaf_pointers = params_.leaf_pointers[node];
            far.count = 0;
            uint32_t near_leaves[8];
            uint32_t near_leaf_count = 0;
            uint32_t internal = current.child_base;
            for (uint32_t slot = 0; slot < 8; ++slot) {
                uint32_t const type = (current.child_meta >> (2 * slot)) & 3u;
                if (type == static_cast<uint32_t>(ChildType::Leaf)) {
                    uint32_t const leaf = static_cast<uint32_t>(leaf_pointers.leaf_index[slot]);
                    if (!add_if_far(params_.leaf_aabbs[leaf], params_.leaf_coefficients[leaf],
                                    kLeafFlag | leaf)) {
                        near_leaves[near_leaf_count++] = leaf;
                    }
                } else if (type != static_cast<uint32_t>(ChildType::Empty)) {
                    uint32_t const child = internal++;
                    if (!add_if_far(params_.nodes[child].getAABB(),
                                    params_.node_coefficients[child], child)) {
                        stack[size++] = child;
                    }
                }
            }
            if (far.count != 0) {
                arithmetic_.expansions(far.records, far.dx, far.dy, far.dz, far.count, far.value);
                for (uint32_t k = 0; k < far.count; ++k) {
                    if (is_finite(far.value[k])) {
                        sum += far.value[k];
                        ++work.expansions;
                    } else if ((far.child[k] & kLeafFlag) != 0) {
                        near_leaves[near_leaf_count++] = far.child[k] & ~kLeafFlag;
                    } else {
                        stack[size++] = far.child[k];
                    }
                }
            }
            for (uint32_t k = 0; k < near_leaf_count; ++k) {
                typename LeafSource<T>::Leaf const rows = leaves_.leaf(near_leaves[k]);
                sum += exact_total<T>(arithmetic_, rows, q, lambda_);
                work.exact += rows.present;
            }
        }
        return sum;
    }

private:
    // Evaluates the single far group in `far` (the root); false if it is not finite.
    bool accept(Far& far, float& sum, QueryWork& work) const {
        arithmetic_.expansions(far.records, far.dx, far.dy, far.dz, 1, far.value);
        if (!is_finite(far.value[0])) {
            return false;
        }
        sum += far.value[0];
        ++work.expansions;
        return true;
    }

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

}  // namespace

template <typename T>
void compute_winding_numbers_native(ComputeWindingNumbersParams<T> const& params,
                                    QueryWork* work) {
    Traversal<T> const traversal(params);
    parallel_for(params.num_queries, kQueriesPerChunk, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            QueryWork query_work;
            params.output[i] = traversal.winding_number(params.queries[i], query_work);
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
