#include "closest_point.h"

#include "../cuda_check.h"
#include "../engine_units.h"

namespace {
constexpr unsigned kClosestPointBlockSize = 128;
}

template <typename T>
__global__ void __launch_bounds__(kClosestPointBlockSize)
    closest_points_kernel(ClosestPointParams<T> const params) {
    uint64_t const position = uint64_t{blockIdx.x} * blockDim.x + threadIdx.x;
    if (position >= params.num_queries) {
        return;
    }
    uint32_t const i = params.query_order != nullptr
                           ? __ldg(params.query_order + position)
                           : static_cast<uint32_t>(position);
    Vec3 const caller_q = params.queries[i];
    bool const finite = is_finite_point(caller_q);
    Vec3 const q = to_engine_units(caller_q, params.engine_scale);
    ClosestHit hit = ClosestHit::none();
    uint32_t visited = 0;
    if (finite && params.num_primitives != 0) {
        hit = nearest_primitive(params, StoredDistanceBoxes{params.nodes, params.leaf_aabbs}, q,
                                hit, &visited);
    }
    if (params.visited != nullptr) {
        params.visited[i] = visited;
    }
    write_closest(params, i, q, finite, hit);
}

template <typename T>
void closest_points(ClosestPointParams<T> const& params, cudaStream_t stream) {
    if (params.num_queries == 0) {
        return;
    }
    unsigned const blocks = static_cast<unsigned>(
        (uint64_t{params.num_queries} + kClosestPointBlockSize - 1) / kClosestPointBlockSize);
    vortan::launch<closest_points_kernel<T>>(dim3(blocks), dim3(kClosestPointBlockSize), 0,
                                             stream, params);
    VORTAN_REQUIRE_LAUNCH();
}

template void closest_points<Triangle>(ClosestPointParams<Triangle> const&, cudaStream_t);
template void closest_points<PointNormal>(ClosestPointParams<PointNormal> const&, cudaStream_t);
