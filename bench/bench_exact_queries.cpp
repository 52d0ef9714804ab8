// Builds an engine from an oriented point cloud (default 1,000,000 points on the unit
// sphere, normals scaled by the area each point represents) and answers exact queries
// (default 1,000) with brute force. Prints construction and query times, and as a sanity
// check the largest deviation from 1 inside the sphere and from 0 outside.
//
//   bench_exact_queries [points] [queries]
#include "bench_support.h"
#include "vortan_cuda.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

using namespace bench;

// Generates a point-sampled unit sphere whose winding number is known, about 1 inside and 0
// outside, so the answers can be judged without a reference solution. Data goes from host vectors
// to device buffers, through the engine's brute-force query and back to the host for the error
// scan. Each timed phase ends with a wait for the device before its clock is read, and a failed
// wait, stream creation or result copy ends the run with exit code 1 before anything is printed.
int main(int argc, char** argv) {
    const std::vector<std::size_t> counts = bench::positional_counts(
        argc, argv,
        "usage: bench_exact_queries [points] [queries]\n"
        "  points   points on the unit sphere (default 1000000)\n"
        "  queries  exact queries (default 1000)\n",
        2);
    const std::size_t num_points = counts.size() > 0 ? counts[0] : 1000000;
    const std::size_t num_queries = counts.size() > 1 ? counts[1] : 1000;

    // Fibonacci sphere: nearly uniform points, each standing for 4*pi/N of area.
    std::vector<float> points(3 * num_points);
    std::vector<float> normals(3 * num_points);
    const double golden_angle = M_PI * (3.0 - std::sqrt(5.0));
    const double area = 4.0 * M_PI / static_cast<double>(num_points);
    for (std::size_t i = 0; i < num_points; ++i) {
        // Heights sit at the middles of N equal slices of [-1, 1], and equal slices of a sphere
        // have equal area. For N = 4 they are 0.75, 0.25, -0.25 and -0.75; the poles are never
        // hit, so r stays above zero.
        const double z =
            1.0 - (2.0 * static_cast<double>(i) + 1.0) / static_cast<double>(num_points);
        const double r = std::sqrt(1.0 - z * z);
        const double phi = golden_angle * static_cast<double>(i);
        const double p[3] = {r * std::cos(phi), r * std::sin(phi), z};
        for (int k = 0; k < 3; ++k) {
            points[3 * i + k] = static_cast<float>(p[k]);
            // On the unit sphere a point is its own outward normal; scaled by area, the N normal
            // lengths add up to the full 4*pi, which makes the inside value 1.
            normals[3 * i + k] = static_cast<float>(p[k] * area);
        }
    }
    // Half the queries well inside the sphere, half well outside.
    std::vector<float> queries(3 * num_queries);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> direction(-1.0, 1.0);
    for (std::size_t q = 0; q < num_queries; ++q) {
        double d[3];
        double length = 0.0;
        // Rejecting samples outside the unit ball keeps directions uniform instead of crowding
        // towards the cube's corners; the lower bound keeps the division by length well
        // conditioned.
        do {
            for (double& c : d) c = direction(rng);
            length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        } while (length < 1e-3 || length > 1.0);
        // Even indices lie inside and odd ones outside; the error loop below relies on this same
        // parity.
        const double radius = q % 2 == 0 ? 0.5 : 1.5;
        for (int k = 0; k < 3; ++k) {
            queries[3 * q + k] = static_cast<float>(d[k] / length * radius);
        }
    }

    float* d_points = upload(points);
    float* d_normals = upload(normals);
    float* d_queries = upload(queries);
    // Finishes pending device work so that it is not charged to construction.
    if (!succeeded(cudaDeviceSynchronize(), "cudaDeviceSynchronize")) return 1;

    auto start = std::chrono::steady_clock::now();
    auto backend = VortanBackend<PointNormal>::CreateFromPoints(d_points, d_normals, num_points, 0);
    if (!succeeded(cudaDeviceSynchronize(), "construction")) return 1;
    const double construction_seconds = seconds_since(start);

    cudaStream_t stream = nullptr;
    if (!succeeded(cudaStreamCreate(&stream), "cudaStreamCreate")) return 1;
    start = std::chrono::steady_clock::now();
    // The query runs on its own stream, passed as an integer handle, so the wait below covers that
    // stream.
    DeviceArray<float> result =
        backend->brute_force(d_queries, num_queries, -1.0f, reinterpret_cast<uint64_t>(stream));
    if (!succeeded(cudaStreamSynchronize(stream), "brute_force")) return 1;
    const double query_seconds = seconds_since(start);

    std::vector<float> winding(num_queries);
    if (num_queries > 0 && !succeeded(cudaMemcpy(winding.data(), result.get(),
                                             num_queries * sizeof(float), cudaMemcpyDeviceToHost),
                                  "cudaMemcpy")) {
        return 1;
    }
    double inside_error = 0.0;
    double outside_error = 0.0;
    for (std::size_t q = 0; q < num_queries; ++q) {
        if (q % 2 == 0) {
            inside_error = std::max(inside_error, std::fabs(winding[q] - 1.0));
        } else {
            outside_error = std::max(outside_error, std::fabs(static_cast<double>(winding[q])));
        }
    }

    std::printf("points            %zu\n", num_points);
    std::printf("queries           %zu\n", num_queries);
    std::printf("construction      %.3f s\n", construction_seconds);
    std::printf("exact queries     %.3f s (%.3g contributions/s)\n", query_seconds,
                static_cast<double>(num_points) * static_cast<double>(num_queries) /
                    std::max(query_seconds, 1e-9));
    std::printf("max |w - 1| in    %.3g\n", inside_error);
    std::printf("max |w| out       %.3g\n", outside_error);

    // Released by hand because both would otherwise live until main returns, after the stream is
    // destroyed and the input buffers are freed.
    result.reset();
    backend.reset();
    succeeded(cudaStreamDestroy(stream), "cudaStreamDestroy");
    succeeded(cudaFree(d_points), "cudaFree");
    succeeded(cudaFree(d_normals), "cudaFree");
    succeeded(cudaFree(d_queries), "cudaFree");
    return 0;
}
