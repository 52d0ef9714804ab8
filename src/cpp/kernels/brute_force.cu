#include "kernels/brute_force.h"

#include "cuda_check.h"
#include "engine_units.h"

namespace {
constexpr unsigned int kBruteForceBlockSize = 256;
}

template <typename T>
__global__ void compute_winding_numbers_brute_force_kernel(Vec3 const* queries,
                                                           SoAView<T> geometry,
                                                           unsigned int num_queries,
                                                           unsigned int num_primitives,
                                                           float* output, float lambda,
                                                           float engine_scale) {
    VORTAN_DYNAMIC_SHARED(shared_mem);
    T* tile = reinterpret_cast<T*>(shared_mem);

    unsigned int const i = blockIdx.x * blockDim.x + threadIdx.x;
    bool const active = i < num_queries;
    // Threads past the last query still load their tile slot and reach every barrier.
    Vec3 const caller_q = active ? queries[i] : Vec3{0.0f, 0.0f, 0.0f};
    Vec3 const q = to_engine_units(caller_q, engine_scale);

    float sum = 0.0f;
    float compensation = 0.0f;
    for (unsigned int start = 0; start < num_primitives; start += blockDim.x) {
        unsigned int const j = start + threadIdx.x;
        if (j < num_primitives) {
            tile[threadIdx.x] = T::load(geometry, j, num_primitives);
        }
        __syncthreads();
        if (active) {
            unsigned int const count = min(blockDim.x, num_primitives - start);
            for (unsigned int k = 0; k < count; ++k) {
                float const x = tile[k].contributionToQuery(q, lambda);
                // Kahan step; the _rn intrinsics are neither contracted nor reassociated.
                float const y = __fsub_rn(x, compensation);
                float const t = __fadd_rn(sum, y);
                compensation = __fsub_rn(__fsub_rn(t, sum), y);
                sum = t;
            }
        }
        // Nobody refills the tile while another thread still reads it.
        __syncthreads();
    }
    if (active) {
        output[i] = is_finite_point(caller_q) ? sum : NAN;
    }
}

template <typename T>
void compute_brute_force(Vec3 const* queries, float const* geometry, unsigned int num_queries,
                         unsigned int num_primitives, float* output, float epsilon,
                         float engine_scale, cudaStream_t stream) {
    if (num_queries == 0) {
        return;
    }
    float const lambda = 1.0f / to_engine_length(epsilon, engine_scale);
    SoAView<T> const view{geometry, num_primitives};
    unsigned int const blocks = static_cast<unsigned int>(
        (static_cast<uint64_t>(num_queries) + (kBruteForceBlockSize - 1)) >> 8);
    vortan::launch<compute_winding_numbers_brute_force_kernel<T>>(
        dim3(blocks), dim3(kBruteForceBlockSize), kBruteForceBlockSize * sizeof(T), stream,
        queries, view, num_queries, num_primitives, output, lambda, engine_scale);
    // A launch that did not start would leave the output uncomputed: raise, so that the
    // caller never hands it on.
    VORTAN_REQUIRE_LAUNCH();
}

template <typename T>
std::size_t brute_force_resident_queries(int device) {
    int blocks_per_multiprocessor = 0;
    int multiprocessors = 0;
    if (cudaOccupancyMaxActiveBlocksPerMultiprocessor(
            &blocks_per_multiprocessor, compute_winding_numbers_brute_force_kernel<T>,
            static_cast<int>(kBruteForceBlockSize), kBruteForceBlockSize * sizeof(T)) !=
            cudaSuccess ||
        cudaDeviceGetAttribute(&multiprocessors, cudaDevAttrMultiProcessorCount, device) !=
            cudaSuccess) {
        (void)cudaGetLastError();  // answered with 0 here
        return 0;
    }
    return static_cast<std::size_t>(blocks_per_multiprocessor) *
           static_cast<std::size_t>(multiprocessors) * kBruteForceBlockSize;
}

template std::size_t brute_force_resident_queries<Triangle>(int);
template std::size_t brute_force_resident_queries<PointNormal>(int);
template void compute_brute_force<Triangle>(Vec3 const*, float const*, unsigned int,
                                            unsigned int, float*, float, float, cudaStream_t);
template void compute_brute_force<PointNormal>(Vec3 const*, float const*, unsigned int,
                                               unsigned int, float*, float, float, cudaStream_t);
template __global__ void compute_winding_numbers_brute_force_kernel<Triangle>(
    Vec3 const*, SoAView<Triangle>, unsigned int, unsigned int, float*, float, float);
template __global__ void compute_winding_numbers_brute_force_kernel<PointNormal>(
    Vec3 const*, SoAView<PointNormal>, unsigned int, unsigned int, float*, float, float);
