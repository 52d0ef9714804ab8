// Small helpers shared by the C++ suites: owning device buffers with synchronous copies,
// and closed test shapes.
#pragma once

#include "geometry.h"
#include "platform.h"

#include <hostcuda/testing.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace vortan_test {

struct DeviceFree {
    void operator()(void* p) const {
        if (p != nullptr) {
            EXPECT_EQ(cudaFree(p), cudaSuccess);
        }
    }
};

// Owning device array, freed synchronously. Empty input gives a null pointer.
template <typename T>
using DeviceBuffer = std::unique_ptr<T[], DeviceFree>;

template <typename T>
DeviceBuffer<T> device_alloc(std::size_t n) {
    if (n == 0) {
        return DeviceBuffer<T>(nullptr);
    }
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, n * sizeof(T)), cudaSuccess);
    return DeviceBuffer<T>(static_cast<T*>(p));
}

template <typename T>
DeviceBuffer<T> to_device(std::vector<T> const& host) {
    DeviceBuffer<T> buffer = device_alloc<T>(host.size());
    if (!host.empty()) {
        EXPECT_EQ(cudaMemcpy(buffer.get(), host.data(), host.size() * sizeof(T),
                             cudaMemcpyHostToDevice),
                  cudaSuccess);
    }
    return buffer;
}

// Waits for the device (all streams) before copying, so results of work enqueued on any
// stream are visible.
template <typename T>
std::vector<T> to_host(T const* device, std::size_t n) {
    std::vector<T> host(n);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    if (n != 0) {
        EXPECT_EQ(cudaMemcpy(host.data(), device, n * sizeof(T), cudaMemcpyDeviceToHost),
                  cudaSuccess);
    }
    return host;
}

// Double-precision vectors for references computed independently of the float code.
struct DVec {
    double x, y, z;
};
inline DVec to_d(Vec3 v) { return {v.x, v.y, v.z}; }
inline DVec sub(DVec a, DVec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline double dot(DVec a, DVec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline double norm(DVec a) { return std::sqrt(dot(a, a)); }
inline DVec cross(DVec a, DVec b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Signed solid angle of a triangle seen from q, over 4 pi, in double precision. Only for
// queries off the triangle's boundary, where the arc tangent is defined.
inline double reference_triangle(Triangle const& t, Vec3 q) {
    DVec const a = sub(to_d(t.v0), to_d(q));
    DVec const b = sub(to_d(t.v1), to_d(q));
    DVec const c = sub(to_d(t.v2), to_d(q));
    double const la = norm(a), lb = norm(b), lc = norm(c);
    double const numerator = dot(a, cross(b, c));
    double const denominator = la * lb * lc + dot(a, b) * lc + dot(a, c) * lb + dot(b, c) * la;
    return std::atan2(numerator, denominator) / (2.0 * 3.14159265358979323846);
}

// Sets device 0's emulated multiprocessor count for as long as it lives.
class ScopedMultiprocessorCount {
public:
    explicit ScopedMultiprocessorCount(int count) {
        EXPECT_EQ(cudaDeviceGetAttribute(&previous_, cudaDevAttrMultiProcessorCount, 0),
                  cudaSuccess);
        hostcuda::testing::set_multiprocessor_count(0, count);
    }
    ~ScopedMultiprocessorCount() { hostcuda::testing::set_multiprocessor_count(0, previous_); }
    ScopedMultiprocessorCount(const ScopedMultiprocessorCount&) = delete;
    ScopedMultiprocessorCount& operator=(const ScopedMultiprocessorCount&) = delete;

private:
    int previous_ = 0;
};

// Nearest value of x with `precision` significant bits and the smallest normal exponent
// `min_exponent`, ties to even (the default rounding mode), rounded magnitudes above
// `max_finite` becoming infinite. Written from the formats' definitions, independent of
// the conversions under test.
inline double reference_round(double x, int precision, int min_exponent, double max_finite) {
    if (std::isnan(x) || std::isinf(x) || x == 0.0) {
        return x;
    }
    double const magnitude = std::fabs(x);
    int const exponent = std::max(std::ilogb(magnitude), min_exponent);
    double const ulp = std::ldexp(1.0, exponent - (precision - 1));
    double rounded = std::nearbyint(magnitude / ulp) * ulp;
    if (rounded > max_finite) {
        rounded = INFINITY;
    }
    return std::copysign(rounded, x);
}
// IEEE binary16: 11 significant bits, subnormals below 2^-14, largest finite 65504.
inline double reference_round_to_half(double x) { return reference_round(x, 11, -14, 65504.0); }
// bfloat16: 8 significant bits, float's exponent range.
inline double reference_round_to_bfloat16(double x) {
    return reference_round(x, 8, -126, std::ldexp(255.0, 120));
}

// Indexed triangle mesh: vertices as x, y, z triples, indices as triples.
struct IndexedMesh {
    std::vector<float> vertices;
    std::vector<uint32_t> indices;

    std::size_t num_vertices() const { return vertices.size() / 3; }
    std::size_t num_triangles() const { return indices.size() / 3; }

    // N x 9 floats: v0, v1, v2 of every triangle in order.
    std::vector<float> triangle_soup() const {
        std::vector<float> soup;
        soup.reserve(indices.size() * 3);
        for (uint32_t index : indices) {
            soup.insert(soup.end(), vertices.begin() + 3 * index,
                        vertices.begin() + 3 * index + 3);
        }
        return soup;
    }
};

// Unit icosphere: an icosahedron whose faces are split in four `subdivisions` times,
// new vertices pushed onto the sphere. Faces are counter-clockwise seen from outside
// (outward normals): 20 * 4^subdivisions triangles.
inline IndexedMesh make_icosphere(int subdivisions) {
    double const phi = (1.0 + std::sqrt(5.0)) / 2.0;
    std::vector<std::array<double, 3>> points = {
        {-1, phi, 0}, {1, phi, 0}, {-1, -phi, 0}, {1, -phi, 0},
        {0, -1, phi}, {0, 1, phi}, {0, -1, -phi}, {0, 1, -phi},
        {phi, 0, -1}, {phi, 0, 1}, {-phi, 0, -1}, {-phi, 0, 1}};
    std::vector<std::array<uint32_t, 3>> faces = {
        {0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
        {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
        {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
        {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
    auto normalise = [](std::array<double, 3> p) {
        double const len = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        return std::array<double, 3>{p[0] / len, p[1] / len, p[2] / len};
    };
    for (auto& p : points) {
        p = normalise(p);
    }
    for (int level = 0; level < subdivisions; ++level) {
        std::map<std::pair<uint32_t, uint32_t>, uint32_t> midpoints;
        auto midpoint = [&](uint32_t a, uint32_t b) {
            auto const key = std::minmax(a, b);
            auto const found = midpoints.find(key);
            if (found != midpoints.end()) {
                return found->second;
            }
            auto const& pa = points[a];
            auto const& pb = points[b];
            points.push_back(normalise({pa[0] + pb[0], pa[1] + pb[1], pa[2] + pb[2]}));
            uint32_t const index = static_cast<uint32_t>(points.size() - 1);
            midpoints.emplace(key, index);
            return index;
        };
        std::vector<std::array<uint32_t, 3>> refined;
        refined.reserve(faces.size() * 4);
        for (auto const& f : faces) {
            uint32_t const ab = midpoint(f[0], f[1]);
            uint32_t const bc = midpoint(f[1], f[2]);
            uint32_t const ca = midpoint(f[2], f[0]);
            refined.push_back({f[0], ab, ca});
            refined.push_back({f[1], bc, ab});
            refined.push_back({f[2], ca, bc});
            refined.push_back({ab, bc, ca});
        }
        faces = std::move(refined);
    }
    IndexedMesh mesh;
    for (auto const& p : points) {
        mesh.vertices.insert(mesh.vertices.end(), {static_cast<float>(p[0]),
                                                   static_cast<float>(p[1]),
                                                   static_cast<float>(p[2])});
    }
    for (auto const& f : faces) {
        mesh.indices.insert(mesh.indices.end(), {f[0], f[1], f[2]});
    }
    return mesh;
}

}  // namespace vortan_test
