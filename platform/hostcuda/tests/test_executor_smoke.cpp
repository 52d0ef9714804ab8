/*
 * Sums each 64-thread block of a running integer input through shared memory and checks one total
 * per block against a plain loop.
 */
#include "test_executor_launch.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

__global__ void block_sum_kernel(const int* in, int* out) {
    __shared__ int partial[64];
    const unsigned t = threadIdx.x;
    partial[t] = in[blockIdx.x * blockDim.x + t];
    __syncthreads();
    // The fold runs s = 32, 16, ... 1; without the barrier closing a round, a thread could read
    // partial[t + s] before its owner had added the previous round's half into it.
    for (unsigned s = blockDim.x / 2; s > 0; s /= 2) {
        if (t < s) partial[t] += partial[t + s];
        __syncthreads();
    }
    int v = partial[t];
    v += __shfl_xor_sync(0xffffffffu, v, 1);
    if (t == 0) out[blockIdx.x] = partial[0];
}

TEST(ExecutorSmoke, BlockReductionPerBlock) {
    const int blocks = 37;
    std::vector<int> in(blocks * 64), out(blocks, -1);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int>(i);
    executor_test::run<block_sum_kernel>("block_sum_kernel", dim3(blocks), dim3(64), in.data(),
                                         out.data());
    for (int b = 0; b < blocks; ++b) {
        long expected = 0;
        for (int t = 0; t < 64; ++t) expected += b * 64 + t;
        EXPECT_EQ(out[b], expected) << "block " << b;
    }
}

}  // namespace
