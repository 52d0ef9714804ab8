// Shapes, queries and double-precision references of the approximate-query suites: a
// closed and an open icosphere mesh, a Fibonacci sphere cloud, queries in a box and near
// the sphere, and the winding numbers of each in double precision.
#pragma once

#include "test_support.h"
#include "vortan_cuda.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace vortan_test::queries {

using vortan_test::make_icosphere;
using vortan_test::to_device;
using vortan_test::to_host;

inline constexpr double kPi = 3.14159265358979323846;
inline constexpr float kInf = std::numeric_limits<float>::infinity();

// The backend calls take the stream as an integer; a null stream becomes 0, the value other
// callers pass literally.
inline uint64_t handle(cudaStream_t stream) { return reinterpret_cast<uint64_t>(stream); }

// Uploads the queries, runs compute and downloads one float per query. Queries are packed xyz, so
// q is a third of the float count. The tests use a negative beta to select the default.
template <typename Backend>
inline std::vector<float> approximate(const Backend& backend, const std::vector<float>& queries,
                               float beta = -1.0f, float epsilon = -1.0f,
                               cudaStream_t stream = nullptr) {
    auto d_queries = to_device(queries);
    const std::size_t q = queries.size() / 3;
    DeviceArray<float> result =
        backend.compute(d_queries.get(), q, beta, epsilon, handle(stream));
    return to_host(result.get(), q);
}

// The brute-force counterpart of approximate: it takes no beta, and its stream argument is fixed
// at 0.
template <typename Backend>
inline std::vector<float> exact(const Backend& backend, const std::vector<float>& queries,
                         float epsilon = -1.0f) {
    auto d_queries = to_device(queries);
    const std::size_t q = queries.size() / 3;
    DeviceArray<float> result = backend.brute_force(d_queries.get(), q, epsilon, 0);
    return to_host(result.get(), q);
}

// ---------------------------------------------------------------------------------------
// Shapes and double-precision references.

struct Soup {
    // Vertex k of triangle t is the triple with index 3 * t + k, which is how at() reads it.
    std::vector<float> triangles;  // 9 floats each
    std::size_t count() const { return triangles.size() / 9; }
};

struct Cloud {
    // Parallel arrays of equal length; count() looks at the points only.
    std::vector<float> points, normals;
    std::size_t count() const { return points.size() / 3; }
};

inline Soup closed_mesh(double scale = 1.0, int subdivisions = 4) {
    Soup soup{make_icosphere(subdivisions).triangle_soup()};
    // The product is formed in double and rounded to float once, so a power-of-two scale adds no
    // error while the results stay normal floats.
    for (float& x : soup.triangles) x = static_cast<float>(x * scale);
    return soup;
}

// The upper part of the sphere: an open surface with a boundary circle.
inline Soup open_mesh(double scale = 1.0) {
    const std::vector<float> all = make_icosphere(4).triangle_soup();
    Soup soup;
    for (std::size_t t = 0; t < all.size() / 9; ++t) {
        const float* v = &all[9 * t];
        // Keeps a triangle when its centroid lies above z = -0.2. The test reads the unscaled
        // vertices, so every scale selects the same triangles.
        if (v[2] + v[5] + v[8] > -0.6f) {
            for (int k = 0; k < 9; ++k) soup.triangles.push_back(static_cast<float>(v[k] * scale));
        }
    }
    return soup;
}

// Fibonacci sphere with outward normals scaled by the area each point represents.
inline Cloud sphere_cloud(std::size_t n, double scale = 1.0) {
    Cloud cloud;
    const double area = 4.0 * kPi * scale * scale / static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Heights are the midpoints of n equal slabs, which cut equal areas from a sphere, so one
        // area serves every point. For n = 4 they are 0.75, 0.25, -0.25 and -0.75; the poles are
        // never hit.
        const double z = 1.0 - (2.0 * static_cast<double>(i) + 1.0) / static_cast<double>(n);
        const double r = std::sqrt(1.0 - z * z);
        const double phi = 2.399963229728653 * static_cast<double>(i);
        const double p[3] = {r * std::cos(phi), r * std::sin(phi), z};
        for (int k = 0; k < 3; ++k) {
            cloud.points.push_back(static_cast<float>(p[k] * scale));
            // The area already carries scale squared, so the unit direction is used here, not the
            // scaled point.
            cloud.normals.push_back(static_cast<float>(p[k] * area));
        }
    }
    return cloud;
}

// Uniform in the box [-1.3, 1.3]^3, plus points just inside and outside the unit sphere.
inline std::vector<float> test_queries(double scale, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> coord(-1.3, 1.3);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<float> out;
    for (int i = 0; i < 300; ++i) {
        // Scale is applied after the draw: one seed gives the same queries at each scale. These
        // fill indices 0 to 299, so tests that keep only the first 300 or fewer see box queries
        // alone.
        for (int k = 0; k < 3; ++k) out.push_back(static_cast<float>(coord(rng) * scale));
    }
    for (int i = 0; i < 300; ++i) {
        // A normalised Gaussian triple has a uniformly distributed direction.
        double d[3] = {gauss(rng), gauss(rng), gauss(rng)};
        const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        const double radius = i % 2 == 0 ? 0.97 : 1.03;
        for (double c : d) out.push_back(static_cast<float>(c / len * radius * scale));
    }
    return out;
}

using DVec = std::array<double, 3>;
// The index counts xyz triples, not floats.
inline DVec at(const std::vector<float>& v, std::size_t i) { return {v[3 * i], v[3 * i + 1], v[3 * i + 2]}; }
inline DVec sub(DVec a, DVec b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline double dot(DVec a, DVec b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline DVec cross(DVec a, DVec b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

inline double reference(const Soup& soup, DVec q) {
    double sum = 0.0;
    for (std::size_t t = 0; t < soup.count(); ++t) {
        const DVec a = sub(at(soup.triangles, 3 * t), q);
        const DVec b = sub(at(soup.triangles, 3 * t + 1), q);
        const DVec c = sub(at(soup.triangles, 3 * t + 2), q);
        const double la = std::sqrt(dot(a, a)), lb = std::sqrt(dot(b, b)), lc = std::sqrt(dot(c, c));
        // The triple product over this denominator is the tangent of half the signed solid angle.
        // atan2 keeps the right branch when the denominator is negative, and dividing by 2 pi
        // gives the fraction of the full sphere. For the three unit axes both terms are 1, giving
        // (pi / 4) / (2 pi) = 1/8.
        const double den = la * lb * lc + dot(a, b) * lc + dot(a, c) * lb + dot(b, c) * la;
        sum += std::atan2(dot(a, cross(b, c)), den) / (2.0 * kPi);
    }
    return sum;
}

// The regularised dipole sum: plain from 2 epsilon on, damped by S(r / epsilon) below.
inline double reference(const Cloud& cloud, DVec q, double epsilon) {
    double sum = 0.0;
    for (std::size_t i = 0; i < cloud.count(); ++i) {
        const DVec d = sub(at(cloud.points, i), q);
        const double r = std::sqrt(dot(d, d));
        // A point at the query would divide by zero; its damped term tends to zero, so it is left
        // out.
        if (r == 0.0) continue;
        const double t = r / epsilon;
        double f = 1.0 / (r * r * r);
        if (t < 2.0) {
            // The damping falls off as t cubed near zero, cancelling the growth of 1 / r^3. At t =
            // 1 the factor is about 0.843 - 0.415 = 0.428.
            f *= std::erf(t) - 2.0 / std::sqrt(kPi) * t * std::exp(-t * t);
        }
        sum += f * dot(d, at(cloud.normals, i)) / (4.0 * kPi);
    }
    return sum;
}

// Overloaded on the shape, so templated checks can build either kind of engine with the same call.
inline std::unique_ptr<VortanBackend<Triangle>> build(const Soup& soup) {
    auto d_soup = to_device(soup.triangles);
    return VortanBackend<Triangle>::CreateFromTriangles(d_soup.get(), soup.count(), 0);
}

inline std::unique_ptr<VortanBackend<PointNormal>> build(const Cloud& cloud) {
    auto d_points = to_device(cloud.points);
    auto d_normals = to_device(cloud.normals);
    return VortanBackend<PointNormal>::CreateFromPoints(d_points.get(), d_normals.get(),
                                                        cloud.count(), 0);
}

struct Errors {
    double max = 0.0, mean = 0.0;
};

inline Errors errors(const std::vector<float>& values, const std::vector<double>& expected) {
    Errors e;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double d = std::fabs(values[i] - expected[i]);
        // std::max would drop a NaN, since comparisons with it are false; counting any non-finite
        // value as infinite makes the bound on max fail.
        e.max = std::max(e.max, std::isfinite(values[i]) ? d : INFINITY);
        e.mean += d;
    }
    e.mean /= static_cast<double>(values.size());
    return e;
}

}  // namespace vortan_test::queries
