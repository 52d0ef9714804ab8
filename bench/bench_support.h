// What the benchmarks share, in namespace bench: the command line (command_line.h), checked
// runtime calls, device buffers and read-back, wall and CPU timing, the test shapes (a
// closed scan-like bumpy sphere, a torus of triangles or of oriented points, their
// queries) and double-precision references with the deviations from them. A benchmark
// includes this header and says `using namespace bench;` or names what it uses.
#pragma once

#include "command_line.h"
#include "vortan_cuda.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

namespace bench {

// ---- runtime calls and device arrays -------------------------------------------------

// Whether `code` is success; says what failed otherwise.
inline bool succeeded(cudaError_t code, const char* what) {
    if (code != cudaSuccess) {
        std::fprintf(stderr, "%s failed: %s\n", what, cudaGetErrorString(code));
        return false;
    }
    return true;
}

// Ends the benchmark (exit status 1) when `code` is not success.
inline void check(cudaError_t code, const char* what) {
    if (!succeeded(code, what)) std::exit(1);
}

// A device copy of `host`, freed by the caller with cudaFree.
template <typename V>
V* upload(const std::vector<V>& host) {
    void* device = nullptr;
    check(cudaMalloc(&device, host.size() * sizeof(V)), "cudaMalloc");
    check(cudaMemcpy(device, host.data(), host.size() * sizeof(V), cudaMemcpyHostToDevice),
          "cudaMemcpy");
    return static_cast<V*>(device);
}

// A device copy of `host` freed with the buffer (never empty, so `data` is a valid pointer).
struct DeviceBuffer {
    float* data = nullptr;
    explicit DeviceBuffer(const std::vector<float>& host) {
        check(cudaMalloc(reinterpret_cast<void**>(&data),
                         std::max<std::size_t>(1, host.size()) * sizeof(float)),
              "cudaMalloc");
        check(cudaMemcpy(data, host.data(), host.size() * sizeof(float), cudaMemcpyHostToDevice),
              "cudaMemcpy");
    }
    ~DeviceBuffer() { cudaFree(data); }
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;
};

// The first `n` values of a query's result, once the device has finished everything.
inline std::vector<float> download(const DeviceArray<float>& result, std::size_t n) {
    std::vector<float> host(n);
    check(cudaDeviceSynchronize(), "query");
    check(cudaMemcpy(host.data(), result.get(), n * sizeof(float), cudaMemcpyDeviceToHost),
          "cudaMemcpy");
    return host;
}

// ---- timing ---------------------------------------------------------------------------

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Timing {
    double wall = 0.0, cpu = 0.0;
};

// Processor time of the whole process (all threads), in seconds.
inline double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Wall and processor time of `f` and of the device work it queued.
template <typename F>
Timing timed(F&& f) {
    const double cpu = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    f();
    check(cudaDeviceSynchronize(), "query");
    return {seconds_since(start), cpu_seconds() - cpu};
}

// ---- shapes and queries ---------------------------------------------------------------

using Soup = std::vector<float>;  // 9 floats per triangle

// A UV sphere of `rings` x `segments` cells (fans at the poles), radius
// 1 + bumps(theta, phi), counter-clockwise seen from outside: closed and scan-like.
inline Soup bumpy_sphere(int rings, int segments) {
    auto vertex = [&](int i, int j) {
        const double theta = M_PI * double(i) / double(rings);
        const double phi = 2.0 * M_PI * double(j % segments) / double(segments);
        const double r = 1.0 + 0.08 * std::sin(3 * theta) * std::cos(5 * phi) +
                         0.03 * std::sin(11 * theta) * std::sin(13 * phi) +
                         0.01 * std::cos(29 * theta) * std::sin(31 * phi);
        return std::array<float, 3>{float(r * std::sin(theta) * std::cos(phi)),
                                    float(r * std::sin(theta) * std::sin(phi)),
                                    float(r * std::cos(theta))};
    };
    Soup soup;
    auto add = [&](std::array<float, 3> a, std::array<float, 3> b, std::array<float, 3> c) {
        for (const auto* p : {&a, &b, &c}) soup.insert(soup.end(), p->begin(), p->end());
    };
    for (int i = 0; i < rings; ++i) {
        for (int j = 0; j < segments; ++j) {
            const auto a = vertex(i, j), b = vertex(i + 1, j), c = vertex(i + 1, j + 1),
                       d = vertex(i, j + 1);
            if (i != rings - 1) add(a, b, c);
            if (i != 0) add(a, c, d);
        }
    }
    return soup;
}

inline constexpr double kMajor = 0.6, kMinor = 0.25;

// A point of the torus at angle u around its axis and v around its tube, `radius` from the
// tube's centre circle.
inline std::array<float, 3> torus_point(double u, double v, double radius = kMinor) {
    const double ring = kMajor + radius * std::cos(v);
    return {float(ring * std::cos(u)), float(ring * std::sin(u)), float(radius * std::sin(v))};
}

// Torus of rings x sides quads split in two, counter-clockwise seen from outside, swept
// over `sweep` radians around its axis: closed at 2 pi, a surface with a boundary below.
inline Soup torus(std::size_t rings, std::size_t sides, double sweep = 2.0 * M_PI) {
    const bool closed = sweep >= 2.0 * M_PI;
    auto vertex = [&](std::size_t i, std::size_t j) {
        const std::size_t ring = closed ? i % rings : i;
        return torus_point(sweep * double(ring) / double(rings),
                           2.0 * M_PI * double(j % sides) / double(sides));
    };
    Soup soup;
    soup.reserve(rings * sides * 18);
    for (std::size_t i = 0; i < rings; ++i) {
        for (std::size_t j = 0; j < sides; ++j) {
            const auto a = vertex(i, j), b = vertex(i + 1, j), c = vertex(i + 1, j + 1),
                       d = vertex(i, j + 1);
            for (const auto* p : {&a, &b, &c, &a, &c, &d}) soup.insert(soup.end(), p->begin(), p->end());
        }
    }
    return soup;
}

// Points at the cell centres of the same parametrisation, normals scaled by cell area.
inline void torus_points(std::size_t rings, std::size_t sides, std::vector<float>& points,
                         std::vector<float>& normals, double sweep = 2.0 * M_PI) {
    const double du = sweep / double(rings), dv = 2.0 * M_PI / double(sides);
    for (std::size_t i = 0; i < rings; ++i) {
        for (std::size_t j = 0; j < sides; ++j) {
            const double u = du * (double(i) + 0.5), v = dv * (double(j) + 0.5);
            const double area = (kMajor + kMinor * std::cos(v)) * kMinor * du * dv;
            const auto p = torus_point(u, v);
            points.insert(points.end(), p.begin(), p.end());
            normals.insert(normals.end(), {float(std::cos(v) * std::cos(u) * area),
                                           float(std::cos(v) * std::sin(u) * area),
                                           float(std::sin(v) * area)});
        }
    }
}

inline std::vector<float> uniform_in_box(std::size_t count, const float* lo, const float* hi, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<float> q(3 * count);
    for (std::size_t i = 0; i < 3 * count; ++i) q[i] = float(lo[i % 3] + (hi[i % 3] - lo[i % 3]) * unit(rng));
    return q;
}

// A third uniform in the torus' box, a third near its surface, a third far.
inline std::vector<float> torus_queries(std::size_t count) {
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

// ---- double-precision references ------------------------------------------------------

inline std::vector<double> reference_triangles(const Soup& soup, const std::vector<float>& queries, std::size_t count) {
    const std::size_t n = soup.size() / 9;
    std::vector<double> out(count);
#if defined(_OPENMP)  // the cuda target builds the benchmarks without OpenMP
#pragma omp parallel for schedule(dynamic, 4)
#endif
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

inline std::vector<double> reference_points(const std::vector<float>& points, const std::vector<float>& normals,
                                     const std::vector<float>& queries, std::size_t count, double eps) {
    const std::size_t n = points.size() / 3;
    std::vector<double> out(count);
#if defined(_OPENMP)  // the cuda target builds the benchmarks without OpenMP
#pragma omp parallel for schedule(dynamic, 4)
#endif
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

inline Errors errors(const std::vector<float>& values, const std::vector<double>& reference) {
    Errors e;
    for (std::size_t k = 0; k < reference.size(); ++k) {
        const double d = std::fabs(double(values[k]) - reference[k]);
        e.max = std::max(e.max, std::isfinite(d) ? d : INFINITY);
        e.mean += d / double(reference.size());
    }
    return e;
}

}  // namespace bench
