// Derivatives of the field beside compute: per query, at N = 10,000, 100,000 and 1,000,000
// primitives with Q = N queries, for an open torus (three quarters of it: a surface with a
// boundary, whose field has a gradient everywhere) as triangles and as points. Each row is
// one operation timed on the same engine and the same queries as compute, with its cost
// relative to compute in the same run, and its accuracy against its exact form on the
// first 1,000 queries (the largest error over the largest exact value). Runs in the
// build's execution (native CPU or emulated kernels on the host target, the GPU on the
// cuda target).
//
// A further operation is one more entry of operations() below.
//
//   bench_field_derivatives [size ...]     (default 10000 100000 1000000)
#include "command_line.h"
#include "bench_support.h"
#include "vortan_cuda.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using bench::check;
using bench::download;
using bench::DeviceBuffer;

// ---- geometry: three quarters of a torus --------------------------------------------

using bench::kMinor;
using bench::torus_point;

constexpr double kSweep = 1.5 * M_PI;

std::vector<float> torus_triangles(std::size_t target) {
    const std::size_t sides = std::max<std::size_t>(8, std::size_t(std::sqrt(double(target) / 8.0)));
    const std::size_t rings = std::max<std::size_t>(1, target / (2 * sides));
    return bench::torus(rings, sides, kSweep);
}

void torus_points(std::size_t target, std::vector<float>& points, std::vector<float>& normals) {
    const std::size_t sides = std::max<std::size_t>(8, std::size_t(std::sqrt(double(target) / 4.0)));
    const std::size_t rings = std::max<std::size_t>(1, target / sides);
    bench::torus_points(rings, sides, points, normals, kSweep);
}

// Half uniform in the torus' box, half within a tube twice the torus' around its circle.
std::vector<float> queries(std::size_t count) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<float> q;
    for (std::size_t k = 0; k < count; ++k) {
        if (k % 2 == 0) {
            q.insert(q.end(), {float(1.8 * unit(rng) - 0.9), float(1.8 * unit(rng) - 0.9),
                               float(0.6 * unit(rng) - 0.3)});
        } else {
            const auto p = torus_point(2.0 * M_PI * unit(rng), 2.0 * M_PI * unit(rng),
                                       2.0 * kMinor * unit(rng));
            q.insert(q.end(), p.begin(), p.end());
        }
    }
    return q;
}

// ---- operations ---------------------------------------------------------------------

// One operation of an engine: its approximate form at the queries (q of them) and its
// exact form (both as the backend returns them), and the floats per query of the result.
template <typename T>
struct Operation {
    const char* name;
    std::size_t width;
    std::function<DeviceArray<float>(const VortanBackend<T>&, const float*, std::size_t)> approximate;
    std::function<DeviceArray<float>(const VortanBackend<T>&, const float*, std::size_t)> exact;
};

template <typename T>
std::vector<Operation<T>> operations() {
    using B = VortanBackend<T>;
    return {
        {"compute", 1,
         [](const B& b, const float* q, std::size_t n) { return b.compute(q, n, -1.0f, -1.0f, 0); },
         [](const B& b, const float* q, std::size_t n) { return b.brute_force(q, n, -1.0f, 0); }},
        {"gradient", 3,
         [](const B& b, const float* q, std::size_t n) { return b.gradient(q, n, -1.0f, -1.0f, 0); },
         [](const B& b, const float* q, std::size_t n) {
             return b.gradient_brute_force(q, n, -1.0f, 0);
         }},
    };
}

constexpr std::size_t kAccuracyQueries = 1000;

template <typename T>
void run(const char* kind, std::size_t n, const VortanBackend<T>& backend,
         const std::vector<float>& query_points) {
    const std::size_t q = query_points.size() / 3;
    const DeviceBuffer d_queries(query_points);
    const std::size_t sample = std::min(q, kAccuracyQueries);
    // The first query of an engine may build per-engine state (the native query tree):
    // done here, outside the timings.
    (void)download(backend.compute(d_queries.data, 1, -1.0f, -1.0f, 0), 1);
    double compute_seconds = 0.0;
    for (const Operation<T>& op : operations<T>()) {
        const auto start = std::chrono::steady_clock::now();
        DeviceArray<float> result = op.approximate(backend, d_queries.data, q);
        check(cudaDeviceSynchronize(), op.name);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (compute_seconds == 0.0) compute_seconds = seconds;
        const std::vector<float> got = download(result, op.width * sample);
        const std::vector<float> want =
            download(op.exact(backend, d_queries.data, sample), op.width * sample);
        double error = 0.0, size = 0.0;
        for (std::size_t i = 0; i < sample; ++i) {
            double e2 = 0.0, s2 = 0.0;
            for (std::size_t k = 0; k < op.width; ++k) {
                const double d = double(got[op.width * i + k]) - double(want[op.width * i + k]);
                e2 += d * d;
                s2 += double(want[op.width * i + k]) * double(want[op.width * i + k]);
            }
            error = std::max(error, std::sqrt(e2));
            size = std::max(size, std::sqrt(s2));
        }
        std::printf("%-9s %9zu %9zu  %-20s %9.3f s  %9.1f ns/query  %5.2f x compute  error %.2e of max %.3g\n",
                    kind, n, q, op.name, seconds, 1e9 * seconds / double(q),
                    seconds / compute_seconds, error / size, size);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage =
        "usage: bench_field_derivatives [size ...]\n"
        "  Per-query time of the field's derivatives beside compute, Q = N, for an open torus\n"
        "  of about `size` triangles and as many points (default 10000 100000 1000000).\n";
    std::vector<std::size_t> sizes = bench::positional_counts(argc, argv, usage, 8);
    if (sizes.empty()) sizes = {10000, 100000, 1000000};
    const char* execution = std::getenv("VORTAN_HOST_EXECUTION");
    std::printf("# execution: %s\n", execution != nullptr ? execution : "default");
    std::printf("# kind            N         Q  operation              time        per query    vs compute  accuracy\n");
    for (std::size_t target : sizes) {
        {
            const std::vector<float> soup = torus_triangles(target);
            const std::size_t n = soup.size() / 9;
            const DeviceBuffer d_soup(soup);
            auto backend = VortanBackend<Triangle>::CreateFromTriangles(d_soup.data, n, 0);
            run("triangles", n, *backend, queries(n));
        }
        {
            std::vector<float> points, normals;
            torus_points(target, points, normals);
            const std::size_t n = points.size() / 3;
            const DeviceBuffer d_points(points), d_normals(normals);
            auto backend =
                VortanBackend<PointNormal>::CreateFromPoints(d_points.data, d_normals.data, n, 0);
            run("points", n, *backend, queries(n));
        }
    }
    return 0;
}
