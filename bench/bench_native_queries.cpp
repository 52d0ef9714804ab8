// Native CPU queries beside the emulated kernels on the host target.
//
// 1. A closed, scan-like surface of about 52,000 triangles (a sphere with bumps of several
//    frequencies), 20,000 queries uniform in its box, 2 threads: per-query wall and CPU
//    time of compute and brute_force, the largest and mean deviation of compute from a
//    double-precision brute force, and the work per query.
// 2. A torus at 10,000, 100,000 and 1,000,000 primitives (triangles and points): native
//    compute and brute_force per query, work per query, accuracy against double brute
//    force; the emulated kernels beside them on fewer queries (they are slow), and the
//    per-pair speed-up of native brute_force.
//
//   bench_native_queries [threads] [size ...]     (default 2 threads; 10000 100000 1000000)
#include "command_line.h"
#include "backend_params.h"
#include "cpu/parallel.h"
#include "shapes.h"
#include "cpu/traversal.h"
#include "vortan_cuda.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace {

void check(cudaError_t code, const char* what) {
    if (code != cudaSuccess) {
        std::fprintf(stderr, "%s failed: %s\n", what, cudaGetErrorString(code));
        std::exit(1);
    }
}

struct DeviceBuffer {
    float* data = nullptr;
    explicit DeviceBuffer(const std::vector<float>& host) {
        check(cudaMalloc(reinterpret_cast<void**>(&data), std::max<std::size_t>(1, host.size()) * sizeof(float)), "cudaMalloc");
        check(cudaMemcpy(data, host.data(), host.size() * sizeof(float), cudaMemcpyHostToDevice), "cudaMemcpy");
    }
    ~DeviceBuffer() { cudaFree(data); }
};

std::vector<float> download(const DeviceArray<float>& result, std::size_t n) {
    std::vector<float> host(n);
    check(cudaDeviceSynchronize(), "query");
    check(cudaMemcpy(host.data(), result.get(), n * sizeof(float), cudaMemcpyDeviceToHost), "cudaMemcpy");
    return host;
}

struct Timing {
    double wall = 0.0, cpu = 0.0;
};

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

template <typename F>
Timing timed(F&& f) {
    const double cpu = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    f();
    check(cudaDeviceSynchronize(), "query");
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            cpu_seconds() - cpu};
}

void set_execution(const char* mode) { setenv("VORTAN_HOST_EXECUTION", mode, 1); }

// ---- geometry ----------------------------------------------------------------------

using bench::bumpy_sphere;
using bench::kMajor;
using bench::kMinor;
using bench::Soup;
using bench::torus;
using bench::torus_points;
using bench::uniform_in_box;

// A third uniform in the torus' box, a third near its surface, a third far.
std::vector<float> torus_queries(std::size_t count) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<float> q;
    for (std::size_t k = 0; k < count; ++k) {
        const double u = 2.0 * M_PI * unit(rng), v = 2.0 * M_PI * unit(rng);
        if (k % 3 == 0) {
            q.insert(q.end(), {float(1.7 * unit(rng) - 0.85), float(1.7 * unit(rng) - 0.85), float(0.5 * unit(rng) - 0.25)});
        } else if (k % 3 == 1) {
            const double r = kMinor * (1.0 + 0.05 * gauss(rng));
            const double ring = kMajor + r * std::cos(v);
            q.insert(q.end(), {float(ring * std::cos(u)), float(ring * std::sin(u)), float(r * std::sin(v))});
        } else {
            const double r = 3.0 + 7.0 * unit(rng);
            const double z = 2.0 * unit(rng) - 1.0, s = std::sqrt(1.0 - z * z);
            q.insert(q.end(), {float(r * s * std::cos(u)), float(r * s * std::sin(u)), float(r * z)});
        }
    }
    return q;
}

// ---- double-precision reference -----------------------------------------------------

std::vector<double> reference_triangles(const Soup& soup, const std::vector<float>& queries, std::size_t count) {
    const std::size_t n = soup.size() / 9;
    std::vector<double> out(count);
#pragma omp parallel for schedule(dynamic, 4)
    for (std::size_t k = 0; k < count; ++k) {
        const double q[3] = {queries[3 * k], queries[3 * k + 1], queries[3 * k + 2]};
        double sum = 0.0;
        for (std::size_t t = 0; t < n; ++t) {
            double a[3], b[3], c[3];
            for (int i = 0; i < 3; ++i) {
                a[i] = soup[9 * t + i] - q[i];
                b[i] = soup[9 * t + 3 + i] - q[i];
                c[i] = soup[9 * t + 6 + i] - q[i];
            }
            const double la = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
            const double lb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
            const double lc = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
            const double num = a[0] * (b[1] * c[2] - b[2] * c[1]) + a[1] * (b[2] * c[0] - b[0] * c[2]) +
                               a[2] * (b[0] * c[1] - b[1] * c[0]);
            const double den = la * lb * lc + (a[0] * b[0] + a[1] * b[1] + a[2] * b[2]) * lc +
                               (a[0] * c[0] + a[1] * c[1] + a[2] * c[2]) * lb +
                               (b[0] * c[0] + b[1] * c[1] + b[2] * c[2]) * la;
            if (num != 0.0 || den != 0.0) sum += std::atan2(num, den) / (2.0 * M_PI);
        }
        out[k] = sum;
    }
    return out;
}

std::vector<double> reference_points(const std::vector<float>& points, const std::vector<float>& normals,
                                     const std::vector<float>& queries, std::size_t count, double eps) {
    const std::size_t n = points.size() / 3;
    std::vector<double> out(count);
#pragma omp parallel for schedule(dynamic, 4)
    for (std::size_t k = 0; k < count; ++k) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            double d[3];
            for (int c = 0; c < 3; ++c) d[c] = double(points[3 * i + c]) - double(queries[3 * k + c]);
            const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
            if (r2 < 1e-18) continue;
            const double r = std::sqrt(r2), t = r / eps;
            double f;
            if (t >= 2.0) f = 1.0 / (r2 * r);
            else if (t < 0.1) f = 0.75225277806367504 / (eps * eps * eps);
            else f = (std::erf(t) - 1.1283791670955126 * t * std::exp(-t * t)) / (r2 * r);
            sum += f * (d[0] * normals[3 * i] + d[1] * normals[3 * i + 1] + d[2] * normals[3 * i + 2]) / (4.0 * M_PI);
        }
        out[k] = sum;
    }
    return out;
}

struct Errors {
    double max = 0.0, mean = 0.0;
};

Errors errors(const std::vector<float>& values, const std::vector<double>& reference) {
    Errors e;
    for (std::size_t k = 0; k < reference.size(); ++k) {
        const double d = std::fabs(double(values[k]) - reference[k]);
        e.max = std::max(e.max, std::isfinite(d) ? d : INFINITY);
        e.mean += d / double(reference.size());
    }
    return e;
}

struct WorkSplit {
    double exact = 0.0, expansions = 0.0;
    double total() const { return exact + expansions; }
};

template <typename T>
WorkSplit work_per_query(const VortanBackend<T>& backend, const float* d_queries, std::size_t count) {
    ComputeWindingNumbersParams<T> p = VortanBackendTestAccess<T>::params(backend);
    std::vector<float> output(count);
    std::vector<vortan::cpu::QueryWork> work(count);
    p.queries = reinterpret_cast<const Vec3*>(d_queries);
    p.num_queries = static_cast<uint32_t>(count);
    p.output = output.data();
    vortan::cpu::compute_winding_numbers<T>(p, work.data());
    WorkSplit split;
    for (const auto& w : work) {
        split.exact += double(w.exact) / double(count);
        split.expansions += double(w.expansions) / double(count);
    }
    return split;
}

// ---- the two cases ------------------------------------------------------------------

template <typename T>
void compare(const char* kind, std::size_t n, const VortanBackend<T>& backend,
             const std::vector<float>& queries, const std::vector<double>& reference,
             std::size_t emulated_queries) {
    const std::size_t q = queries.size() / 3;
    const DeviceBuffer d_queries(queries);
    set_execution("native");
    DeviceArray<float> result;
    // The first native query of an engine builds its query tree (once): timed apart.
    const Timing first = timed([&] { result = backend.compute(d_queries.data, 1, -1.0f, -1.0f, 0); });
    std::printf("%-9s %8zu native  first query (builds the query tree once) %.1f ms\n", kind, n,
                1e3 * first.wall);
    const Timing native = timed([&] { result = backend.compute(d_queries.data, q, -1.0f, -1.0f, 0); });
    const Errors native_error = errors(download(result, q), reference);
    const std::size_t brute_q = std::clamp<std::size_t>(std::size_t(4e8 / double(n)), 16, q);
    const Timing native_brute = timed([&] { result = backend.brute_force(d_queries.data, brute_q, -1.0f, 0); });
    const Errors brute_error = errors(download(result, std::min(brute_q, reference.size())),
                                      std::vector<double>(reference.begin(), reference.begin() + std::min(brute_q, reference.size())));
    const WorkSplit work = work_per_query(backend, d_queries.data, std::min<std::size_t>(q, 3000));
    std::printf("%-9s %8zu native  compute %8.3f us/query (cpu %8.3f)  max err %.2e  mean err %.2e  "
                "work/query %.0f exact + %.0f expansions (N/%.0f)  brute_force %8.3f ns/pair (cpu %.3f; max err %.1e, %zu q)\n",
                kind, n, 1e6 * native.wall / double(q), 1e6 * native.cpu / double(q),
                native_error.max, native_error.mean, work.exact, work.expansions, double(n) / work.total(),
                1e9 * native_brute.wall / double(brute_q) / double(n),
                1e9 * native_brute.cpu / double(brute_q) / double(n), brute_error.max, brute_q);
    if (emulated_queries != 0) {
        set_execution("emulated");
        const std::size_t eq = std::min(emulated_queries, q);
        const Timing emulated = timed([&] { result = backend.compute(d_queries.data, eq, -1.0f, -1.0f, 0); });
        const Errors emulated_error = errors(download(result, eq), std::vector<double>(reference.begin(), reference.begin() + std::min(eq, reference.size())));
        const std::size_t ebq = std::clamp<std::size_t>(std::size_t(2e7 / double(n)), 3, eq);
        const Timing emulated_brute = timed([&] { result = backend.brute_force(d_queries.data, ebq, -1.0f, 0); });
        const double native_pair = native_brute.wall / double(brute_q);
        const double emulated_pair = emulated_brute.wall / double(ebq);
        std::printf("%-9s %8zu emulated compute %8.3f us/query (%zu q)  max err %.2e  mean err %.2e  "
                    "brute_force %8.3f ns/pair (cpu %.3f, %zu q)  native speed-up (wall): compute %.0fx, brute_force %.0fx per pair; (cpu time) compute %.0fx, brute_force %.0fx\n",
                    kind, n, 1e6 * emulated.wall / double(eq), eq, emulated_error.max, emulated_error.mean,
                    1e9 * emulated_pair / double(n), 1e9 * emulated_brute.cpu / double(ebq) / double(n), ebq,
                    (emulated.wall / double(eq)) / (native.wall / double(q)), emulated_pair / native_pair,
                    (emulated.cpu / double(eq)) / (native.cpu / double(q)),
                    (emulated_brute.cpu / double(ebq)) / (native_brute.cpu / double(brute_q)));
        set_execution("native");
    } else {
        std::printf("%-9s %8zu emulated: not run at this size (too slow)\n", kind, n);
    }
    std::fflush(stdout);
}

void scan_case() {
    const Soup soup = bumpy_sphere(115, 228);
    const std::size_t n = soup.size() / 9;
    float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
    for (std::size_t i = 0; i < soup.size(); ++i) {
        lo[i % 3] = std::min(lo[i % 3], soup[i]);
        hi[i % 3] = std::max(hi[i % 3], soup[i]);
    }
    const std::vector<float> queries = uniform_in_box(20000, lo, hi, 11);
    const DeviceBuffer d_soup(soup), d_queries(queries);
    auto backend = VortanBackend<Triangle>::CreateFromTriangles(d_soup.data, n, 0);
    check(cudaDeviceSynchronize(), "construction");
    const std::size_t reference_count = 4000;
    const std::vector<double> reference = reference_triangles(soup, queries, reference_count);

    set_execution("native");
    DeviceArray<float> result;
    // Warm: the first native query of an engine builds its query tree (once).
    (void)download(backend->compute(d_queries.data, 1000, -1.0f, -1.0f, 0), 1000);
    const Timing compute = timed([&] { result = backend->compute(d_queries.data, 20000, -1.0f, -1.0f, 0); });
    const std::vector<float> approx = download(result, 20000);
    const Errors error = errors(approx, reference);
    const WorkSplit work = work_per_query(*backend, d_queries.data, 20000);
    const Timing brute = timed([&] { result = backend->brute_force(d_queries.data, 2000, -1.0f, 0); });
    std::printf("closed scan: %zu triangles (bumpy sphere), 20000 queries uniform in its box, %d threads\n", n,
                vortan::cpu::thread_count());
    std::printf("  native compute     %.3f us per query wall (%.3f us cpu)  max err %.2e  mean err %.2e "
                "(double brute force, %zu queries)  work/query %.0f exact + %.0f expansions\n",
                1e6 * compute.wall / 20000.0, 1e6 * compute.cpu / 20000.0, error.max, error.mean,
                reference_count, work.exact, work.expansions);
    std::printf("  native brute_force %.1f us per query wall (%.3f ns per pair; cpu %.3f ns per pair)\n",
                1e6 * brute.wall / 2000.0, 1e9 * brute.wall / 2000.0 / double(n),
                1e9 * brute.cpu / 2000.0 / double(n));
    std::printf("  targets: <= 3x of 0.81-1.0 us per query (2.4-3.0 us), max err <= 5e-3, mean <= 5e-4\n");
    std::printf("  (wall times need a quiet machine: the process used %.2f of its 2 threads' time)\n",
                compute.cpu / compute.wall / 2.0);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::size_t> counts = bench::positional_counts(
        argc, argv,
        "usage: bench_native_queries [THREADS [PRIMITIVES...]]\n"
        "  native compute and brute_force beside the emulated kernels on a 52,000-triangle\n"
        "  scan-like surface, then on tori and point clouds of PRIMITIVES (default 10000\n"
        "  100000 1000000), with THREADS threads (default 2)\n",
        16);
    const std::string threads = counts.empty() ? "2" : std::to_string(counts[0]);
    setenv("VORTAN_NUM_THREADS", threads.c_str(), 1);
    omp_set_num_threads(std::atoi(threads.c_str()));
    std::vector<std::size_t> sizes(counts.size() > 1 ? counts.begin() + 1 : counts.end(),
                                   counts.end());
    if (sizes.empty()) sizes = {10000, 100000, 1000000};

    scan_case();

    const std::vector<float> queries = torus_queries(30000);
    std::printf("torus, 30000 queries (a third in the box, near the surface, far); default beta and epsilon\n");
    for (std::size_t n : sizes) {
        const std::size_t sides = std::max<std::size_t>(2, std::size_t(std::lround(std::sqrt(double(n) / 4.0))));
        const std::size_t rings = std::max<std::size_t>(3, n / (2 * sides));
        const std::size_t reference_count = std::clamp<std::size_t>(std::size_t(3e8 / double(n)) / 3 * 3, 30, 3000);
        const std::size_t emulated_queries = n <= 100000 ? 300 : 30;
        set_execution("native");
        {
            const Soup soup = torus(rings, sides);
            const DeviceBuffer d_soup(soup);
            auto backend = VortanBackend<Triangle>::CreateFromTriangles(d_soup.data, soup.size() / 9, 0);
            check(cudaDeviceSynchronize(), "construction");
            compare("triangles", soup.size() / 9, *backend, queries,
                    reference_triangles(soup, queries, reference_count), emulated_queries);
        }
        {
            std::vector<float> points, normals;
            torus_points(2 * rings, sides, points, normals);
            const DeviceBuffer d_points(points), d_normals(normals);
            auto backend = VortanBackend<PointNormal>::CreateFromPoints(d_points.data, d_normals.data, points.size() / 3, 0);
            check(cudaDeviceSynchronize(), "construction");
            compare("points", points.size() / 3, *backend, queries,
                    reference_points(points, normals, queries, reference_count, DEFAULT_EPSILON), emulated_queries);
        }
    }
    return 0;
}
