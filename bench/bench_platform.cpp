// Cost of the execution primitives the kernels lean on: block barriers, warp shuffles and
// block start-up. On the host target these are fiber switches, and these figures bound
// how fast any kernel of the system can run there; on a GPU they are a sanity check.
//
//   bench_platform [blocks] [iterations]
#include "command_line.h"
#include "platform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Each thread waits at the block's barrier once per iteration, so the timed work is almost wholly
// the switching between threads. The xor with i ties the sum to every pass of the loop.
__global__ void barrier_kernel(unsigned iterations, unsigned* sink) {
    unsigned acc = 0;
    for (unsigned i = 0; i < iterations; ++i) {
        __syncthreads();
        acc += threadIdx.x ^ i;
    }
    if (acc == 0xFFFFFFFFu) *sink = acc;  // keeps the loop alive
}

__global__ void shuffle_kernel(unsigned iterations, unsigned* sink) {
    unsigned value = threadIdx.x;
    for (unsigned i = 0; i < iterations; ++i) {
        // The xor distance runs from 1 to 16 and then starts again: i = 15 gives 16, i = 16 gives
        // 1. It is never 0, which would make a lane read itself. Each result feeds the next
        // shuffle, so the calls form a chain that cannot be merged.
        value += __shfl_xor_sync(0xFFFFFFFFu, value, 1u + (i & 15u));
    }
    if (value == 0xFFFFFFFFu) *sink = value;
}

// Thread indices stay below 256 here, so the store is never reached and the launch costs only
// starting and ending its threads.
__global__ void empty_kernel(unsigned* sink) {
    if (threadIdx.x == 0xFFFFFFFFu) *sink = 0;
}

template <typename Launch>
double seconds(Launch&& launch) {
    const auto start = std::chrono::steady_clock::now();
    launch();
    // A launch may return before its work is done, so the clock is read again only after the
    // device has finished; the second test catches a launch that was itself refused.
    if (cudaDeviceSynchronize() != cudaSuccess || cudaGetLastError() != cudaSuccess) {
        std::fprintf(stderr, "launch failed\n");
        std::exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::size_t> counts = bench::positional_counts(
        argc, argv,
        "usage: bench_platform [blocks] [iterations]\n"
        "  blocks      blocks of 256 threads per launch (default 64)\n"
        "  iterations  barriers and shuffles per thread (default 200)\n",
        2);
    const unsigned blocks = counts.size() > 0 ? static_cast<unsigned>(counts[0]) : 64;
    const unsigned iterations = counts.size() > 1 ? static_cast<unsigned>(counts[1]) : 200;
    const unsigned threads = 256;
    unsigned* sink = nullptr;
    if (cudaMalloc(&sink, sizeof(unsigned)) != cudaSuccess) return 1;

    // Computed in double because the product can pass the range of unsigned. The defaults give 64
    // * 256 * 200 = 3,276,800 steps.
    const double thread_steps = double(blocks) * threads * iterations;
    const double barrier_s = seconds([&] {
        vortan::launch<barrier_kernel>(dim3(blocks), dim3(threads), 0, nullptr, iterations, sink);
    });
    const double shuffle_s = seconds([&] {
        vortan::launch<shuffle_kernel>(dim3(blocks), dim3(threads), 0, nullptr, iterations, sink);
    });
    // Empty blocks end quickly, so sixteen times as many make the interval longer: 1,024 blocks by
    // default.
    const unsigned empty_blocks = blocks * 16;
    const double empty_s = seconds([&] {
        vortan::launch<empty_kernel>(dim3(empty_blocks), dim3(threads), 0, nullptr, sink);
    });

    std::printf("blocks %u x %u threads, %u iterations\n", blocks, threads, iterations);
    std::printf("__syncthreads      %8.1f ns per thread and barrier\n",
                1e9 * barrier_s / thread_steps);
    std::printf("__shfl_xor_sync    %8.1f ns per lane and shuffle\n",
                1e9 * shuffle_s / thread_steps);
    std::printf("block start + exit %8.1f ns per thread\n",
                1e9 * empty_s / (double(empty_blocks) * threads));
    (void)cudaFree(sink);
    return 0;
}
