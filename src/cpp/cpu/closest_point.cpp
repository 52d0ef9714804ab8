#include "cpu/closest_point.h"

#include "cpu/parallel.h"
#include "cpu/leaf_source.h"
#include "cpu/query_arithmetic.h"
#include "cpu/query_tree.h"
#include "cpu/traversal.h"
#include "engine_units.h"

#include <cstddef>
#include <vector>

namespace vortan::cpu {
namespace {

// Queries per chunk of the parallel loop: each chunk's first query searches from scratch.
constexpr std::size_t kQueriesPerChunk = 64;

}  // namespace

template <typename T>
void closest_points(ClosestPointParams<T> const& params) {
    // The boxes widened once, in float: a few microseconds per thousand leaves.
    std::vector<DistanceBounds> node_boxes;
    std::vector<DistanceBounds> leaf_boxes;
    uint32_t const leaves = (params.num_primitives + 31u) / 32u;
    if (params.num_primitives > 32u) {
        StoredDistanceBoxes const stored{params.nodes, params.leaf_aabbs};
        node_boxes.resize(reachable_node_count(params.nodes));
        leaf_boxes.resize(leaves);
        for (uint32_t i = 0; i < node_boxes.size(); ++i) node_boxes[i] = stored.node(i);
        for (uint32_t i = 0; i < leaves; ++i) leaf_boxes[i] = stored.leaf(i);
    }
    WidenedDistanceBoxes const boxes{node_boxes.data(), leaf_boxes.data(),
                                     query_arithmetic().triangle_box_distances};
    std::vector<uint32_t> const order = morton_order(params.queries, params.num_queries);
    parallel_for(params.num_queries, kQueriesPerChunk, [&](std::size_t begin, std::size_t end) {
        uint32_t previous = 0xFFFFFFFFu;  // the last query's nearest primitive
        for (std::size_t k = begin; k < end; ++k) {
            uint32_t const i = order[k];
            Vec3 const caller_q = params.queries[i];
            bool const finite = is_finite_query(caller_q);
            Vec3 const q = to_engine_units(caller_q, params.engine_scale);
            ClosestHit hit = search_start(params);
            if (finite && params.num_primitives != 0) {
                if (previous != 0xFFFFFFFFu) {
                    ClosestHit const guess = hit_at(params, previous, q);
                    if (guess.distance2 < hit.distance2) hit = guess;
                }
                hit = nearest_primitive(params, boxes, q, hit,
                                        params.visited != nullptr ? params.visited + i : nullptr);
                if (hit.distance2 == hit.distance2 && hit.position != 0xFFFFFFFFu) {
                    previous = hit.position;  // else the older guess stays
                }
            } else if (params.visited != nullptr) {
                params.visited[i] = 0;
            }
            write_closest(params, i, q, finite, hit);
        }
    });
}

template <typename T>
void signed_distances(ClosestPointParams<T> const& closest,
                             ComputeWindingNumbersParams<T> const& winding,
                             QueryTree const& tree, float* output, SignWork* work) {
    closest_points(closest);
    uint32_t const count = closest.num_queries;
    std::vector<float> w(count);
    ComputeWindingNumbersParams<T> pass = winding;
    pass.output = w.data();
    bool const coarse = winding.beta > SIGN_COARSE_BETA;
    if (coarse) {
        pass.beta = SIGN_COARSE_BETA;
    }
    compute_winding_numbers(pass, tree);
    uint64_t refined = 0;
    if (coarse) {
        std::vector<uint32_t> open;
        for (uint32_t i = 0; i < count; ++i) {
            if (sign_needs_refinement(w[i])) open.push_back(i);
        }
        refined = open.size();
        if (!open.empty()) {
            std::vector<Vec3> queries(open.size());
            std::vector<float> fine(open.size());
            for (std::size_t k = 0; k < open.size(); ++k) queries[k] = winding.queries[open[k]];
            pass = winding;
            pass.queries = queries.data();
            pass.num_queries = static_cast<uint32_t>(open.size());
            pass.output = fine.data();
            compute_winding_numbers(pass, tree);
            for (std::size_t k = 0; k < open.size(); ++k) w[open[k]] = fine[k];
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        output[i] = signed_distance_value(closest.distance[i], w[i], closest.max_distance);
    }
    if (work != nullptr) {
        work->refined = refined;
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
