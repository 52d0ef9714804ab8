// The benchmarks' shapes: a closed scan-like bumpy sphere, a torus of triangles or of
// oriented points, and uniform queries in a box.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace bench {

using Soup = std::vector<float>;  // 9 floats per triangle

// A UV sphere of `rings` x `segments` cells (fans at the poles), radius
// 1 + bumps(theta, phi), counter-clockwise seen from outside: closed and scan-like.
inline Soup bumpy_sphere(int rings, int segments) {
    // Row i runs from the +z pole at 0 to the -z pole at `rings`. The column is wrapped before the
    // angle is computed, so column `segments` gives exactly the same floats as column 0 and the
    // seam has no crack.
    auto vertex = [&](int i, int j) {
        const double theta = M_PI * double(i) / double(rings);
        const double phi = 2.0 * M_PI * double(j % segments) / double(segments);
        // The amplitudes add up to 0.12, so r stays within 0.88 to 1.12. It is always positive,
        // with one radius per direction, so the bumps cannot fold the surface over itself.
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
            // Each pole row keeps one triangle per cell and other rows keep two, giving 2 *
            // segments * (rings - 1) in all: 4 rings of 8 segments make 48 triangles, or 432
            // floats.
            if (i != rings - 1) add(a, b, c);
            if (i != 0) add(a, c, d);
        }
    }
    return soup;
}

// kMajor must stay above kMinor: the distance from the z axis then runs from 0.35 to 0.85, which
// keeps the hole open and the area weights in torus_points positive.
inline constexpr double kMajor = 0.6, kMinor = 0.25;

// Both indices wrap, so the last row and column reuse the exact vertices of the first. The result
// has 2 * rings * sides triangles, and is empty if either count is zero.
inline Soup torus(std::size_t rings, std::size_t sides) {
    auto vertex = [&](std::size_t i, std::size_t j) {
        const double u = 2.0 * M_PI * double(i % rings) / double(rings);
        const double v = 2.0 * M_PI * double(j % sides) / double(sides);
        const double ring = kMajor + kMinor * std::cos(v);
        return std::array<float, 3>{float(ring * std::cos(u)), float(ring * std::sin(u)),
                                    float(kMinor * std::sin(v))};
    };
    Soup soup;
    for (std::size_t i = 0; i < rings; ++i) {
        for (std::size_t j = 0; j < sides; ++j) {
            const auto a = vertex(i, j), b = vertex(i + 1, j), c = vertex(i + 1, j + 1),
                       d = vertex(i, j + 1);
            // Both triangles share the diagonal a-c and wind counter-clockwise seen from outside.
            for (const auto* p : {&a, &b, &c, &a, &c, &d}) soup.insert(soup.end(), p->begin(), p->end());
        }
    }
    return soup;
}

// Appends rings * sides samples, taken at cell centres, without clearing either vector. Entry k of
// one matches entry k of the other only if both had equal length on entry.
inline void torus_points(std::size_t rings, std::size_t sides, std::vector<float>& points,
                  std::vector<float>& normals) {
    const double du = 2.0 * M_PI / double(rings), dv = 2.0 * M_PI / double(sides);
    for (std::size_t i = 0; i < rings; ++i) {
        for (std::size_t j = 0; j < sides; ++j) {
            const double u = du * (double(i) + 0.5), v = dv * (double(j) + 0.5);
            const double ring = kMajor + kMinor * std::cos(v);
            // Area element of the torus at this sample. It becomes the length of the stored
            // normal, so normals are not unit vectors: outer samples weigh up to 0.85 / 0.35 times
            // inner ones.
            const double area = ring * kMinor * du * dv;
            const double n[3] = {std::cos(v) * std::cos(u), std::cos(v) * std::sin(u), std::sin(v)};
            points.insert(points.end(), {float(ring * std::cos(u)), float(ring * std::sin(u)), float(kMinor * std::sin(v))});
            normals.insert(normals.end(), {float(n[0] * area), float(n[1] * area), float(n[2] * area)});
        }
    }
}

inline std::vector<float> uniform_in_box(std::size_t count, const float* lo, const float* hi, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<float> q(3 * count);
    // Coordinates are interleaved xyz, so i % 3 selects the axis: with bounds -1 and 3, a draw of
    // 0.25 gives 0. The same seed repeats the same queries within one standard library.
    for (std::size_t i = 0; i < 3 * count; ++i) q[i] = float(lo[i % 3] + (hi[i % 3] - lo[i % 3]) * unit(rng));
    return q;
}

}  // namespace bench
