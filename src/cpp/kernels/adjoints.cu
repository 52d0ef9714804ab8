#include "kernels/adjoints.h"

#include "kernels/build_binary_tree.h"
#include "cuda_check.h"
#include "device_allocation.h"
#include "utils.h"

#include <thrust/binary_search.h>
#include <thrust/count.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/sequence.h>
#include <thrust/sort.h>
#include <thrust/transform.h>
#include <thrust/transform_reduce.h>

namespace vortan::kernels {
namespace {

using vortan_cuda::StreamBuffer;

constexpr uint32_t kBlockSize = 128;

uint32_t blocks_for(uint64_t items) {
    return static_cast<uint32_t>((items + kBlockSize - 1) / kBlockSize);
}

// Charges that take no part sort last (their key above every Morton code) and have NaN
// coordinates, which the range's float minimum and maximum pass over.
constexpr uint64_t kDroppedCharge = ~uint64_t{0};

__global__ void charge_codes_kernel(Charge const* charges, uint32_t const* keep,
                                    uint32_t num_queries, ChargeCode code, uint64_t* codes) {
    uint32_t const i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < num_queries) {
        codes[i] = keep[i] != 0 ? code(charges[i]) : kDroppedCharge;
    }
}

struct ChargeRange {
    __host__ __device__ CoordinateRange operator()(Charge const& c) const {
        return CoordinateRange::of(Vec3{c.x, c.y, c.z});
    }
};

__global__ void charges_of_queries_kernel(Vec3 const* queries, float const* grad_output,
                                          uint32_t num_queries, float engine_scale,
                                          Charge* charges, uint32_t* keep) {
    uint32_t const i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= num_queries) {
        return;
    }
    bool kept = false;
    Charge c = charge_of_query(queries[i], grad_output[i], engine_scale, kept);
    if (!kept) {
        c = {NAN, NAN, NAN, 0.0f};
    }
    charges[i] = c;
    keep[i] = kept ? 1u : 0u;
}

// One thread per charge (a leaf of the radix tree), then up the tree; the second child to
// arrive at a node makes it from both children (left first, so the order of arrival does
// not matter). fence, atomic / atomic, fence publishes a child before its arrival counts.
__global__ void charge_nodes_kernel(Charge const* charges, uint32_t num_charges,
                                    BinaryNode const* topology, uint32_t const* parents,
                                    uint32_t* arrivals, ChargeNode* nodes) {
    uint32_t const k = blockIdx.x * blockDim.x + threadIdx.x;
    if (k >= num_charges) {
        return;
    }
    uint32_t index = num_charges - 1 + k;
    nodes[index] = charge_leaf_node(charges, k, 1);
    uint32_t parent = parents[index];
    while (parent != NO_BINARY_NODE) {
        __threadfence();  // release: this child's record before its arrival
        if (atomicAdd(arrivals + parent, 1u) == 0u) {
            return;  // the sibling finishes the node
        }
        __threadfence();  // acquire: the sibling's record after its arrival
        BinaryNode const children = topology[parent];
        nodes[parent] = charge_node_of(charges, nodes[children.left], nodes[children.right]);
        index = parent;
        parent = parents[index];
    }
}

// One warp per node that the walk does not end at: its exact radius, the lanes' maxima
// folded by shuffles (a maximum is the same in any order).
__global__ void charge_radii_kernel(Charge const* charges, uint32_t num_internal,
                                    ChargeNode* nodes) {
    uint32_t const node_index = (blockIdx.x * blockDim.x + threadIdx.x) / 32;
    uint32_t const lane = threadIdx.x % 32;
    if (node_index >= num_internal) {
        return;  // a whole warp: num_internal is per warp
    }
    ChargeNode& node = nodes[node_index];
    if (node.count <= CHARGE_LEAF_SIZE) {
        return;
    }
    float radius2 = charge_radius2(charges, node.first, node.count, node.centre, lane, 32);
    for (int offset = 16; offset >= 1; offset /= 2) {
        radius2 = fmaxf(radius2, __shfl_xor_sync(0xFFFFFFFFu, radius2, offset));
    }
    if (lane == 0) {
        node.radius = charge_radius(radius2);
    }
}

template <typename T>
__global__ void __launch_bounds__(kBlockSize)
    source_adjoints_kernel(SourceAdjointParams<T> const params) {
    uint32_t const i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < params.num_primitives) {
        source_adjoint(params, i);
    }
}

template <typename T>
__global__ void __launch_bounds__(kBlockSize)
    source_adjoints_exact_kernel(SourceAdjointParams<T> const params) {
    uint32_t const i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < params.num_primitives) {
        source_adjoint_exact(params, i);
    }
}

__global__ void sum_vertex_adjoints_kernel(float const* corner_adjoints, uint32_t const* starts,
                                           uint32_t const* by_vertex, uint32_t num_vertices,
                                           float* vertex_adjoints) {
    uint32_t const v = blockIdx.x * blockDim.x + threadIdx.x;
    if (v < num_vertices) {
        sum_vertex_adjoint(corner_adjoints, starts, by_vertex, v, vertex_adjoints);
    }
}

}  // namespace

template <typename T>
void source_adjoints(SourceAdjointRequest<T> const& request, cudaStream_t stream) {
    vortan_cuda::StreamPolicy const on_stream(stream);
    bool const per_vertex = request.per_vertex;
    uint32_t const n = request.num_primitives;
    StreamBuffer<float> per_triangle(per_vertex ? static_cast<std::size_t>(n) * ADJOINT_VALUES<T> : 0,
                                     stream);
    SourceAdjointParams<T> params =
        adjoint_params(request, per_vertex ? per_triangle.get() : request.output);

    // The tree's arrays live until the walk that reads them has been enqueued.
    std::size_t const q = request.num_queries;
    StreamBuffer<Charge> charges(q, stream);
    StreamBuffer<ChargeNode> nodes(q == 0 ? 0 : 2 * q - 1, stream);
    StreamBuffer<BinaryNode> topology(q, stream);
    if (n == 0) {
        // No sources (an indexed mesh without triangles): only its vertices' zeros below.
    } else if (request.exact) {
        vortan::launch<source_adjoints_exact_kernel<T>>(dim3(blocks_for(n)), dim3(kBlockSize), 0,
                                                        stream, params);
        VORTAN_REQUIRE_LAUNCH();
    } else {
        uint32_t kept = 0;
        StreamBuffer<uint64_t> codes(q, stream);
        if (q != 0) {
            StreamBuffer<uint32_t> keep(q, stream);
            vortan::launch<charges_of_queries_kernel>(dim3(blocks_for(q)), dim3(kBlockSize), 0,
                                                      stream, request.queries, request.grad_output,
                                                      request.num_queries, request.engine_scale,
                                                      charges.get(), keep.get());
            VORTAN_REQUIRE_LAUNCH();
            kept = static_cast<uint32_t>(
                thrust::count(on_stream.get(), keep.get(), keep.get() + q, 1u));
            if (kept != 0) {
                CoordinateRange const range = thrust::transform_reduce(
                    on_stream.get(), charges.get(), charges.get() + q, ChargeRange{},
                    CoordinateRange::empty(), MergeCoordinateRange{});
                float const extent = fmaxf(fmaxf(range.hi.x - range.lo.x, range.hi.y - range.lo.y),
                                           range.hi.z - range.lo.z);
                ChargeCode const code{range.lo, extent > 0.0f ? 2097151.0f / extent : 0.0f};
                vortan::launch<charge_codes_kernel>(dim3(blocks_for(q)), dim3(kBlockSize), 0,
                                                    stream, charges.get(), keep.get(),
                                                    request.num_queries, code, codes.get());
                VORTAN_REQUIRE_LAUNCH();
                // The kept charges first, in Morton order, equal codes in query order.
                thrust::stable_sort_by_key(on_stream.get(), codes.get(), codes.get() + q,
                                           charges.get());
            }
        }
        if (kept != 0) {
            StreamBuffer<uint32_t> parents(2 * std::size_t(kept) - 1, stream);
            build_binary_topology(codes.get(), topology.get(), parents.get(), kept, stream);
            StreamBuffer<uint32_t> arrivals(kept, stream);
            VORTAN_CUDA_REQUIRE(cudaMemsetAsync(arrivals.get(), 0, kept * sizeof(uint32_t), stream));
            vortan::launch<charge_nodes_kernel>(dim3(blocks_for(kept)), dim3(kBlockSize), 0, stream,
                                                charges.get(), kept, topology.get(), parents.get(),
                                                arrivals.get(), nodes.get());
            VORTAN_REQUIRE_LAUNCH();
            if (kept > 1) {
                vortan::launch<charge_radii_kernel>(dim3(blocks_for(std::size_t(kept - 1) * 32)),
                                                    dim3(kBlockSize), 0, stream, charges.get(),
                                                    kept - 1, nodes.get());
                VORTAN_REQUIRE_LAUNCH();
            }
            params.charges = charges.get();
            params.nodes = nodes.get();
            params.topology = topology.get();
            params.num_charges = kept;
        }
        vortan::launch<source_adjoints_kernel<T>>(dim3(blocks_for(n)), dim3(kBlockSize), 0, stream,
                                                  params);
        VORTAN_REQUIRE_LAUNCH();
    }
    if (per_vertex && request.num_vertices != 0) {
        // Corners grouped by vertex in ascending corner order: a stable sort by vertex.
        std::size_t const corners = std::size_t(n) * 3;
        StreamBuffer<uint32_t> keys(corners, stream);
        StreamBuffer<uint32_t> by_vertex(corners, stream);
        StreamBuffer<uint32_t> starts(std::size_t(request.num_vertices) + 1, stream);
        VORTAN_CUDA_REQUIRE(cudaMemcpyAsync(keys.get(), request.mesh_indices,
                                            corners * sizeof(uint32_t), cudaMemcpyDeviceToDevice,
                                            stream));
        thrust::sequence(on_stream.get(), by_vertex.get(), by_vertex.get() + corners, uint32_t{0});
        thrust::stable_sort_by_key(on_stream.get(), keys.get(), keys.get() + corners,
                                   by_vertex.get());
        thrust::lower_bound(on_stream.get(), keys.get(), keys.get() + corners,
                            thrust::counting_iterator<uint32_t>(0),
                            thrust::counting_iterator<uint32_t>(request.num_vertices + 1),
                            starts.get());
        vortan::launch<sum_vertex_adjoints_kernel>(dim3(blocks_for(request.num_vertices)),
                                                   dim3(kBlockSize), 0, stream, per_triangle.get(),
                                                   starts.get(), by_vertex.get(),
                                                   request.num_vertices, request.output);
        VORTAN_REQUIRE_LAUNCH();
    }
}

template void source_adjoints<Triangle>(SourceAdjointRequest<Triangle> const&, cudaStream_t);
template void source_adjoints<PointNormal>(SourceAdjointRequest<PointNormal> const&, cudaStream_t);

}  // namespace vortan::kernels
