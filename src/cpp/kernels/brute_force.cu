#include "kernels/brute_force.h"

#include "cuda_check.h"
#include "engine_units.h"
#include "kernels/brute_force.cuh"

using vortan::to_engine_length;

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
    sum_exact_terms<T, 1>(queries, geometry, num_queries, num_primitives, output, lambda,
                          engine_scale, 1.0f,
                          [](T const& primitive, Vec3 const& q, float lambda_, float* out) {
                              out[0] = primitive.contributionToQuery(q, lambda_);
                          });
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
