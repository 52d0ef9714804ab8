#include "kernels/closest_point.h"

#include "cuda_check.h"
#include "engine_units.h"
#include "device_allocation.h"

namespace vortan::kernels {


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
    ClosestHit hit = search_start(params);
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

namespace {
constexpr unsigned kSignBlockSize = 256;

unsigned sign_blocks(uint32_t count) {
    return static_cast<unsigned>((uint64_t{count} + kSignBlockSize - 1) / kSignBlockSize);
}
}  // namespace

__global__ void __launch_bounds__(kSignBlockSize)
    apply_signs_kernel(float const* distance, float const* w, uint32_t count, float max_distance,
                       float* out) {
    uint32_t const i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < count) {
        out[i] = signed_distance_value(distance[i], w[i], max_distance);
    }
}

// One atomic per warp: its open queries keep their order, so each run of 32 consecutive
// Morton positions lands in one place of the list.
__global__ void __launch_bounds__(kSignBlockSize)
    find_open_signs_kernel(float const* w, uint32_t const* order, uint32_t count, uint32_t* open,
                           uint32_t* open_count) {
    uint32_t const k = blockIdx.x * blockDim.x + threadIdx.x;
    uint32_t const i = k < count ? __ldg(order + k) : 0u;
    bool const needed = k < count && sign_needs_refinement(w[i]);
    unsigned const lane = threadIdx.x & 31u;
    unsigned const mask = __ballot_sync(0xFFFFFFFFu, needed);
    uint32_t base = 0;
    if (lane == 0 && mask != 0u) {
        base = atomicAdd(open_count, static_cast<uint32_t>(__popc(mask)));
    }
    base = __shfl_sync(0xFFFFFFFFu, base, 0);
    if (needed) {
        open[base + static_cast<uint32_t>(__popc(mask & ((1u << lane) - 1u)))] = i;
    }
}

__global__ void __launch_bounds__(kSignBlockSize)
    apply_signs_at_kernel(uint32_t const* open, uint32_t const* open_count, uint32_t count,
                          float const* distance, float const* fine_w, float max_distance,
                          float* out) {
    uint32_t const k = blockIdx.x * blockDim.x + threadIdx.x;
    if (k < count && k < __ldg(open_count)) {
        uint32_t const i = open[k];
        out[i] = signed_distance_value(distance[i], fine_w[i], max_distance);
    }
}

void apply_signs(float const* distance, float const* w, uint32_t count, float max_distance,
                 float* out, cudaStream_t stream) {
    if (count == 0) {
        return;
    }
    vortan::launch<apply_signs_kernel>(dim3(sign_blocks(count)), dim3(kSignBlockSize), 0, stream,
                                       distance, w, count, max_distance, out);
    VORTAN_REQUIRE_LAUNCH();
}

void find_open_signs(float const* w, uint32_t const* order, uint32_t count, uint32_t* open,
                     uint32_t* open_count, cudaStream_t stream) {
    VORTAN_CUDA_REQUIRE(cudaMemsetAsync(open_count, 0, sizeof(uint32_t), stream));
    if (count == 0) {
        return;
    }
    vortan::launch<find_open_signs_kernel>(dim3(sign_blocks(count)), dim3(kSignBlockSize), 0,
                                           stream, w, order, count, open, open_count);
    VORTAN_REQUIRE_LAUNCH();
}

void apply_signs_at(uint32_t const* open, uint32_t const* open_count, uint32_t count,
                    float const* distance, float const* fine_w, float max_distance, float* out,
                    cudaStream_t stream) {
    if (count == 0) {
        return;
    }
    vortan::launch<apply_signs_at_kernel>(dim3(sign_blocks(count)), dim3(kSignBlockSize), 0,
                                          stream, open, open_count, count, distance, fine_w,
                                          max_distance, out);
    VORTAN_REQUIRE_LAUNCH();
}

template void closest_points<Triangle>(ClosestPointParams<Triangle> const&, cudaStream_t);
template void closest_points<PointNormal>(ClosestPointParams<PointNormal> const&, cudaStream_t);

}  // namespace vortan::kernels
