#include "cpu/closest_point.h"

#include "cpu/parallel.h"
#include "cpu/leaf_source.h"
#include "cpu/query_arithmetic.h"
#include "cpu/query_tree.h"
#include "cpu/traversal.h"
#include "engine_units.h"

#include <atomic>
#include <cstddef>
#include <vector>

namespace vortan::cpu {
namespace {

// Queries per chunk of the parallel loop: each chunk's first query searches from scratch.
constexpr std::size_t QUERIES_PER_CHUNK = 64;

// The coarse sign walk tests a near leaf's sub-groups at the coarse beta itself (compute
// tests them at sqrt(2) beta): 28 % fewer exact terms on a 52k-triangle scan (100,000
// queries in its box and near its surface), and the largest difference between the coarse
// w and the default beta's, as bench/bench_signed_distance measures it on its scan, torus
// and torus cloud, goes from 1.4e-2 / 2.0e-2 / 2.2e-2 to 1.6e-2 / 2.1e-2 / 2.2e-2: still
// under a quarter of SIGN_MARGIN. (At 0.7, sub-groups at 1.25, it reaches 3.2e-2.)
constexpr float SIGN_SUBGROUP_BETA2_FACTOR = 1.0f;

// A node's eight children as the native search reads them: their widened boxes, a row per
// corner coordinate and a lane per slot, so that all eight are measured in one pass of
// vector arithmetic, and what each slot holds (a node's number, kLeafChild | a leaf's
// number, or kNoChild). 224 bytes: a node is three and a half cache lines.
struct alignas(32) ChildBoxes {
    float lo[3][8];
    float hi[3][8];
    uint32_t child[8];
};

// Four lanes: the baseline instruction set's vectors (a node takes two).
typedef float Lanes __attribute__((vector_size(16)));
typedef int LaneMask __attribute__((vector_size(16)));

inline Lanes lanes_min(Lanes a, Lanes b) { return b < a ? b : a; }
inline Lanes lanes_max(Lanes a, Lanes b) { return b > a ? b : a; }

// Squared distances from q to the eight child boxes (box_distance2, lane by lane, the same
// operations), bit k of the result set where slot k holds a child within limit2.
inline uint32_t near_children(ChildBoxes const& node, Vec3 const& q, float limit2,
                              float* d2_out) {
    Lanes const zero{};
    float const qc[3] = {q.x, q.y, q.z};
    uint32_t bits = 0;
    for (int half = 0; half < 8; half += 4) {
        Lanes d2 = zero;
        for (int axis = 0; axis < 3; ++axis) {
            Lanes lo, hi;
            __builtin_memcpy(&lo, node.lo[axis] + half, sizeof lo);
            __builtin_memcpy(&hi, node.hi[axis] + half, sizeof hi);
            Lanes const d = lanes_max(lanes_max(lo - qc[axis], qc[axis] - hi), zero);
            d2 = d2 + d * d;
        }
        __builtin_memcpy(d2_out + half, &d2, sizeof d2);
        // Lane by lane through an array: subscripting the vector itself reads to GCC's
        // sanitizer builds as a use of an uninitialised value.
        LaneMask const within_lanes = d2 <= limit2;
        int within[4];
        __builtin_memcpy(within, &within_lanes, sizeof within);
        for (int k = 0; k < 4; ++k) {
            bits |= (within[k] != 0 && node.child[half + k] != kNoChild ? 1u : 0u) << (half + k);
        }
    }
    return bits;
}

// Every reachable node's children, widened once from the stored boxes.
std::vector<ChildBoxes> child_boxes(BVH8Node const* nodes, LeafPointers const* leaf_pointers,
                                    AABB const* leaf_aabbs) {
    StoredDistanceBoxes const stored{nodes, leaf_aabbs};
    std::vector<ChildBoxes> out(reachable_node_count(nodes));
    for (uint32_t index = 0; index < out.size(); ++index) {
        ChildBoxes& block = out[index];
        uint32_t const meta = nodes[index].child_meta;
        uint32_t internal = nodes[index].child_base;
        for (uint32_t slot = 0; slot < 8; ++slot) {
            uint32_t const type = (meta >> (2u * slot)) & 3u;
            DistanceBounds b{{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}};
            block.child[slot] = kNoChild;
            if (type == static_cast<uint32_t>(ChildType::Internal)) {
                block.child[slot] = internal;
                b = stored.node(internal++);
            } else if (type == static_cast<uint32_t>(ChildType::Leaf)) {
                auto const leaf = static_cast<uint32_t>(leaf_pointers[index].leaf_index[slot]);
                block.child[slot] = kLeafChild | leaf;
                b = stored.leaf(leaf);
            }
            block.lo[0][slot] = b.lo.x;
            block.lo[1][slot] = b.lo.y;
            block.lo[2][slot] = b.lo.z;
            block.hi[0][slot] = b.hi.x;
            block.hi[1][slot] = b.hi.y;
            block.hi[2][slot] = b.hi.z;
        }
    }
    return out;
}

// The nearest primitive to q from `hit` on (nearest_primitive's answer, which depends
// neither on the order nor on the start): depth first with a stack of children and their
// distances, pushed farthest first so that the nearest is searched next, each one skipped
// when the best found since has come nearer than its box.
template <typename T>
ClosestHit nearest_native(ClosestPointParams<T> const& params, ChildBoxes const* nodes,
                          WidenedDistanceBoxes const& leaves, Vec3 const& q, ClosestHit hit,
                          uint32_t* visited) {
    struct Entry {
        float d2;
        uint32_t child;
    };
    // Each level leaves at most 7 entries behind the one it descends into.
    constexpr uint32_t STACK_CAPACITY = 8u * TRAVERSAL_MAX_LEVELS;
    Entry stack[STACK_CAPACITY];
    uint32_t size = 0;
    uint32_t searched = 0;
    float limit2 = search_limit2(hit.distance2);
    uint32_t node = 0;
    for (;;) {
        ++searched;
        ChildBoxes const& block = nodes[node];
        float d2[8];
        uint32_t bits = near_children(block, q, limit2, d2);
        if (size + 8u > STACK_CAPACITY) {
            hit.distance2 = NAN;  // only a tree deeper than construction allows
            break;
        }
        // Farthest first onto the stack: selection over at most eight.
        while (bits != 0) {
            uint32_t far = static_cast<uint32_t>(__builtin_ctz(bits));
            for (uint32_t rest = bits & (bits - 1); rest != 0; rest &= rest - 1) {
                uint32_t const k = static_cast<uint32_t>(__builtin_ctz(rest));
                if (d2[k] > d2[far]) far = k;
            }
            stack[size++] = {d2[far], block.child[far]};
            bits &= ~(1u << far);
        }
        bool descend = false;
        while (size != 0) {
            Entry const e = stack[--size];
            if (e.d2 > limit2) {
                continue;
            }
            if ((e.child & kLeafChild) != 0u) {
                ++searched;
                search_leaf(params, leaves, e.child & ~kLeafChild, q, hit, limit2);
            } else {
                node = e.child;
                descend = true;
                break;
            }
        }
        if (!descend) {
            break;
        }
    }
    if (visited != nullptr) {
        *visited = searched;
    }
    return hit;
}

// One native closest-point search per query, over the boxes widened for the call, each
// query starting from its predecessor's nearest primitive (queries taken in Morton order).
template <typename T>
class NearestSearch {
public:
    explicit NearestSearch(ClosestPointParams<T> const& params)
        : params_(params),
          tree_(params.num_primitives > 32u),
          boxes_{nullptr, nullptr, query_arithmetic().triangle_box_distances} {
        // Widened once, in float: a few microseconds per thousand leaves (the leaves' own
        // boxes are read only through their parents' blocks).
        if (tree_) {
            nodes_ = child_boxes(params.nodes, params.leaf_pointers, params.leaf_aabbs);
        }
    }

    // Query i's results written (write_closest); `previous` is the last nearest primitive
    // of the calling thread's run of queries (0xFFFFFFFF: none yet), updated.
    void search(uint32_t i, uint32_t& previous) const {
        Vec3 const caller_q = params_.queries[i];
        bool const finite = is_finite_query(caller_q);
        Vec3 const q = to_engine_units(caller_q, params_.engine_scale);
        ClosestHit hit = search_start(params_);
        uint32_t* const visited = params_.visited != nullptr ? params_.visited + i : nullptr;
        if (finite && params_.num_primitives != 0) {
            if (previous != 0xFFFFFFFFu) {
                ClosestHit const guess = hit_at(params_, previous, q);
                if (guess.distance2 < hit.distance2) hit = guess;
            }
            hit = tree_ ? nearest_native(params_, nodes_.data(), boxes_, q, hit, visited)
                        : nearest_primitive(params_, boxes_, q, hit, visited);
            if (hit.distance2 == hit.distance2 && hit.position != 0xFFFFFFFFu) {
                previous = hit.position;  // else the older guess stays
            }
        } else if (visited != nullptr) {
            *visited = 0;
        }
        write_closest(params_, i, q, finite, hit);
    }

private:
    ClosestPointParams<T> const& params_;
    bool tree_;
    std::vector<ChildBoxes> nodes_;
    WidenedDistanceBoxes boxes_;
};

}  // namespace

template <typename T>
void closest_points(ClosestPointParams<T> const& params) {
    NearestSearch<T> const nearest(params);
    std::vector<uint32_t> const order = morton_order(params.queries, params.num_queries);
    parallel_for(params.num_queries, QUERIES_PER_CHUNK, [&](std::size_t begin, std::size_t end) {
        uint32_t previous = 0xFFFFFFFFu;  // the last query's nearest primitive
        for (std::size_t k = begin; k < end; ++k) {
            nearest.search(order[k], previous);
        }
    });
}

template <typename T>
void signed_distances(ClosestPointParams<T> const& closest,
                      ComputeWindingNumbersParams<T> const& winding, QueryTree const& tree,
                      float* output, SignWork* work) {
    // One pass over the queries in one Morton order: each query's distance, its coarse w,
    // and, only where that leaves the side of 1/2 open, its w at the caller's beta, while
    // the query's part of the tree is still in cache.
    NearestSearch<T> const nearest(closest);
    bool const coarse = winding.beta > SIGN_COARSE_BETA;
    ComputeWindingNumbersParams<T> coarse_params = winding;
    coarse_params.beta = coarse ? SIGN_COARSE_BETA : winding.beta;
    TreeWalk<T, 1> const coarse_walk(coarse_params, tree, true,
                                     coarse ? SIGN_SUBGROUP_BETA2_FACTOR : SUBGROUP_BETA2_FACTOR);
    TreeWalk<T, 1> const fine_walk(winding, tree, true);
    float* const coarse_out = work != nullptr ? work->coarse_w : nullptr;
    std::atomic<uint64_t> refined{0}, exact{0}, expansions{0};
    std::vector<uint32_t> const order = morton_order(closest.queries, closest.num_queries);
    parallel_for(closest.num_queries, QUERIES_PER_CHUNK, [&](std::size_t begin, std::size_t end) {
        uint32_t previous = 0xFFFFFFFFu;
        std::vector<uint32_t> stack;  // the walks' scratch, reused from query to query
        stack.reserve(1024);
        uint64_t chunk_refined = 0;
        QueryWork chunk_work;
        for (std::size_t k = begin; k < end; ++k) {
            uint32_t const i = order[k];
            nearest.search(i, previous);
            QueryWork query_work;
            float w;
            coarse_walk.evaluate(winding.queries[i], query_work, stack, &w);
            if (coarse_out != nullptr) coarse_out[i] = w;
            if (coarse && sign_needs_refinement(w)) {
                fine_walk.evaluate(winding.queries[i], query_work, stack, &w);
                ++chunk_refined;
            }
            output[i] = signed_distance_value(closest.distance[i], w, closest.max_distance);
            chunk_work.exact += query_work.exact;
            chunk_work.expansions += query_work.expansions;
        }
        refined.fetch_add(chunk_refined, std::memory_order_relaxed);
        exact.fetch_add(chunk_work.exact, std::memory_order_relaxed);
        expansions.fetch_add(chunk_work.expansions, std::memory_order_relaxed);
    });
    if (work != nullptr) {
        work->refined = refined.load();
        work->exact = exact.load();
        work->expansions = expansions.load();
    }
}

template void signed_distances<Triangle>(ClosestPointParams<Triangle> const&,
                                                ComputeWindingNumbersParams<Triangle> const&,
                                                QueryTree const&, float*, SignWork*);
template void signed_distances<PointNormal>(ClosestPointParams<PointNormal> const&,
                                                   ComputeWindingNumbersParams<PointNormal> const&,
                                                   QueryTree const&, float*, SignWork*);
template void closest_points<Triangle>(ClosestPointParams<Triangle> const&);
template void closest_points<PointNormal>(ClosestPointParams<PointNormal> const&);

}  // namespace vortan::cpu
