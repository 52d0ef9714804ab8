// Time of each construction step (device timeline, between events recorded on the
// backend stream after each step) for triangle soups and oriented point clouds of 10,000,
// 100,000 and 1,000,000 primitives, so the steps that grow faster than linearly show.
//
//   bench_construction [sizes...]        e.g. bench_construction 10000 100000
#include "command_line.h"
#include "vortan_cuda.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <limits>
#include <vector>

namespace {

constexpr int kSteps = 25;

const char* const kStepNames[kSteps + 1] = {
    "",
    "code buffer",
    "scene box, Morton codes",
    "identity permutation",
    "stable sort",
    "gather into Morton order",
    "leaf codes",
    "free codes",
    "binary tree arrays",
    "binary topology",
    "free leaf codes",
    "zero node weights",
    "leaf pass",
    "free leaf pass scratch",
    "conversion scratch",
    "eight-wide conversion",
    "free conversion scratch",
    "node count read-back",
    "zero distance scratch",
    "distance bounds",
    "free distance scratch",
    "zero arrival counters",
    "translation scratch",
    "upward translation",
    "free translation scratch",
    "record built event",
};

// One event per step of the construction in progress; step 0 marks its start.
std::vector<cudaEvent_t> g_marks(kSteps + 1, nullptr);

void record_step(int step, cudaStream_t stream) {
    if (step >= 0 && step <= kSteps) {
        (void)cudaEventRecord(g_marks[step], stream);
    }
}

bool check(cudaError_t code, const char* what) {
    if (code != cudaSuccess) {
        std::fprintf(stderr, "%s failed: %s\n", what, cudaGetErrorString(code));
        return false;
    }
    return true;
}

float* upload(const std::vector<float>& host) {
    void* device = nullptr;
    if (!check(cudaMalloc(&device, host.size() * sizeof(float)), "cudaMalloc") ||
        !check(cudaMemcpy(device, host.data(), host.size() * sizeof(float),
                          cudaMemcpyHostToDevice),
               "cudaMemcpy")) {
        std::exit(1);
    }
    return static_cast<float*>(device);
}

// Milliseconds of each step of the construction `build` runs, [0] the whole.
template <typename Build>
std::vector<double> time_steps(Build&& build) {
    auto backend = build();
    std::vector<double> ms(kSteps + 1, 0.0);
    if (!check(cudaDeviceSynchronize(), "construction")) std::exit(1);
    for (int step = 1; step <= kSteps; ++step) {
        float elapsed = 0.0f;
        check(cudaEventElapsedTime(&elapsed, g_marks[step - 1], g_marks[step]), "elapsed time");
        ms[step] = elapsed;
        ms[0] += elapsed;
    }
    return ms;
}

// Small random triangles scattered over a unit sphere, and points on it with outward
// normals scaled by the area each stands for.
struct Inputs {
    std::vector<float> triangles, points, normals;
};

Inputs make_inputs(std::size_t n) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Inputs in;
    in.triangles.reserve(9 * n);
    in.points.reserve(3 * n);
    in.normals.reserve(3 * n);
    const double area = 4.0 * M_PI / static_cast<double>(n);
    const double edge = 2.0 * std::sqrt(area);
    for (std::size_t i = 0; i < n; ++i) {
        const double z = 2.0 * u(rng) - 1.0;
        const double phi = 2.0 * M_PI * u(rng);
        const double r = std::sqrt(1.0 - z * z);
        const double p[3] = {r * std::cos(phi), r * std::sin(phi), z};
        for (int k = 0; k < 3; ++k) {
            in.points.push_back(static_cast<float>(p[k]));
            in.normals.push_back(static_cast<float>(p[k] * area));
        }
        for (int v = 0; v < 3; ++v) {
            for (int k = 0; k < 3; ++k) {
                in.triangles.push_back(
                    static_cast<float>(p[k] + (v == 0 ? 0.0 : edge * (u(rng) - 0.5))));
            }
        }
    }
    return in;
}

void print_table(const char* kind, const std::vector<std::size_t>& sizes,
                 const std::vector<std::vector<double>>& ms) {
    std::printf("\n%s: construction steps (ms)\n%-30s", kind, "step");
    for (std::size_t n : sizes) std::printf("%12zu", n);
    std::printf("\n");
    for (int step = 1; step <= kSteps; ++step) {
        std::printf("%2d %-27s", step, kStepNames[step]);
        for (const auto& column : ms) std::printf("%12.3f", column[step]);
        std::printf("\n");
    }
    std::printf("   %-27s", "total");
    for (const auto& column : ms) std::printf("%12.3f", column[0]);
    std::printf("\n");
    for (std::size_t i = 1; i < sizes.size(); ++i) {
        std::printf("   total x%.0f from %zu to %zu primitives: x%.2f\n",
                    static_cast<double>(sizes[i]) / static_cast<double>(sizes[i - 1]),
                    sizes[i - 1], sizes[i], ms[i][0] / ms[i - 1][0]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes = bench::positional_counts(
        argc, argv,
        "usage: bench_construction [size ...]\n"
        "  size  primitives of each input (default 10000 100000 1000000)\n",
        std::numeric_limits<std::size_t>::max());
    if (sizes.empty()) sizes = {10000, 100000, 1000000};

    for (cudaEvent_t& event : g_marks) {
        if (!check(cudaEventCreate(&event), "cudaEventCreate")) return 1;
    }
    set_construction_observer(record_step);

    std::vector<std::vector<double>> triangle_ms, point_ms;
    for (std::size_t n : sizes) {
        const Inputs in = make_inputs(n);
        float* triangles = upload(in.triangles);
        float* points = upload(in.points);
        float* normals = upload(in.normals);
        triangle_ms.push_back(time_steps(
            [&] { return VortanBackend<Triangle>::CreateFromTriangles(triangles, n, 0); }));
        point_ms.push_back(time_steps(
            [&] { return VortanBackend<PointNormal>::CreateFromPoints(points, normals, n, 0); }));
        check(cudaFree(triangles), "cudaFree");
        check(cudaFree(points), "cudaFree");
        check(cudaFree(normals), "cudaFree");
    }
    print_table("triangles", sizes, triangle_ms);
    print_table("points", sizes, point_ms);

    set_construction_observer(nullptr);
    for (cudaEvent_t event : g_marks) check(cudaEventDestroy(event), "cudaEventDestroy");
    return 0;
}
