// Builds an engine from an oriented point cloud (default 1,000,000 points on the unit
// sphere, normals scaled by the area each point represents) and answers exact queries
// (default 1,000) with brute force. Prints construction and query times, and the mean
// winding number of the queries inside and outside as a sanity check.
//
//   bench_exact_queries [points] [queries]
#include "vortan_cuda.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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

}  // namespace

int main(int argc, char** argv) {
    const std::size_t num_points = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const std::size_t num_queries = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;

    // Fibonacci sphere: nearly uniform points, each standing for 4*pi/N of area.
    std::vector<float> points(3 * num_points);
    std::vector<float> normals(3 * num_points);
    const double golden_angle = M_PI * (3.0 - std::sqrt(5.0));
    const double area = 4.0 * M_PI / static_cast<double>(num_points);
    for (std::size_t i = 0; i < num_points; ++i) {
        const double z = 1.0 - (2.0 * static_cast<double>(i) + 1.0) / static_cast<double>(num_points);
        const double r = std::sqrt(1.0 - z * z);
        const double phi = golden_angle * static_cast<double>(i);
        const double p[3] = {r * std::cos(phi), r * std::sin(phi), z};
        for (int k = 0; k < 3; ++k) {
            points[3 * i + k] = static_cast<float>(p[k]);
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
        do {
            for (double& c : d) c = direction(rng);
            length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        } while (length < 1e-3 || length > 1.0);
        const double radius = q % 2 == 0 ? 0.5 : 1.5;
        for (int k = 0; k < 3; ++k) {
            queries[3 * q + k] = static_cast<float>(d[k] / length * radius);
        }
    }

    float* d_points = upload(points);
    float* d_normals = upload(normals);
    float* d_queries = upload(queries);
    if (!check(cudaDeviceSynchronize(), "cudaDeviceSynchronize")) return 1;

    auto start = std::chrono::steady_clock::now();
    auto backend = VortanBackend<PointNormal>::CreateFromPoints(d_points, d_normals, num_points, 0);
    if (!check(cudaDeviceSynchronize(), "construction")) return 1;
    const double construction_seconds = seconds_since(start);

    cudaStream_t stream = nullptr;
    if (!check(cudaStreamCreate(&stream), "cudaStreamCreate")) return 1;
    start = std::chrono::steady_clock::now();
    DeviceArray<float> result = backend->brute_force(
        d_queries, num_queries, -1.0f, reinterpret_cast<uint64_t>(stream));
    if (!check(cudaStreamSynchronize(stream), "brute_force")) return 1;
    const double query_seconds = seconds_since(start);

    std::vector<float> winding(num_queries);
    if (num_queries > 0 &&
        !check(cudaMemcpy(winding.data(), result.get(), num_queries * sizeof(float),
                          cudaMemcpyDeviceToHost),
               "cudaMemcpy")) {
        return 1;
    }
    double inside = 0.0;
    double outside = 0.0;
    for (std::size_t q = 0; q < num_queries; ++q) {
        (q % 2 == 0 ? inside : outside) += winding[q];
    }
    const double half = static_cast<double>(std::max<std::size_t>(num_queries / 2, 1));

    std::printf("points            %zu\n", num_points);
    std::printf("queries           %zu\n", num_queries);
    std::printf("construction      %.3f s\n", construction_seconds);
    std::printf("exact queries     %.3f s (%.3g contributions/s)\n", query_seconds,
                static_cast<double>(num_points) * static_cast<double>(num_queries) /
                    std::max(query_seconds, 1e-9));
    std::printf("mean inside       %.6f (expected 1)\n", inside / half);
    std::printf("mean outside      %.6f (expected 0)\n", outside / half);

    result.reset();
    backend.reset();
    check(cudaStreamDestroy(stream), "cudaStreamDestroy");
    check(cudaFree(d_points), "cudaFree");
    check(cudaFree(d_normals), "cudaFree");
    check(cudaFree(d_queries), "cudaFree");
    return 0;
}
