// Time to build an engine from a triangle soup (default 1,000,000 small random triangles
// in a unit box): the whole factory, best of a few runs, so the cost construction adds
// as the hierarchy grows can be followed.
//
//   bench_triangle_construction [triangles] [runs]
#include "command_line.h"
#include "vortan_cuda.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::size_t> counts = bench::positional_counts(
        argc, argv,
        "usage: bench_triangle_construction [triangles] [runs]\n"
        "  triangles  random triangles in a unit box (default 1000000)\n"
        "  runs       constructions timed, the best is printed (default 3)\n",
        2);
    const std::size_t count = counts.size() > 0 ? counts[0] : 1000000;
    const int runs = counts.size() > 1 ? static_cast<int>(counts[1]) : 3;

    std::mt19937 rng(1);
    std::uniform_real_distribution<float> position(0.0f, 1.0f);
    std::uniform_real_distribution<float> edge(-0.01f, 0.01f);
    std::vector<float> soup(9 * count);
    for (std::size_t t = 0; t < count; ++t) {
        const float p[3] = {position(rng), position(rng), position(rng)};
        for (int v = 0; v < 3; ++v) {
            for (int k = 0; k < 3; ++k) {
                soup[9 * t + 3 * v + k] = p[k] + (v == 0 ? 0.0f : edge(rng));
            }
        }
    }
    void* device = nullptr;
    if (cudaMalloc(&device, soup.size() * sizeof(float)) != cudaSuccess ||
        cudaMemcpy(device, soup.data(), soup.size() * sizeof(float), cudaMemcpyHostToDevice) !=
            cudaSuccess) {
        std::fprintf(stderr, "cannot stage the soup on the device\n");
        return 1;
    }
    double best = 1e30;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        auto backend = VortanBackend<Triangle>::CreateFromTriangles(static_cast<float*>(device),
                                                                    count, 0);
        (void)cudaDeviceSynchronize();  // the tail of construction may still be running
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                            start)
                                  .count());
    }
    std::printf("construction from %zu triangles: %.3f s (best of %d)\n", count, best, runs);
    (void)cudaFree(device);
    return 0;
}
