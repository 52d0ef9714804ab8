// The engine unit. Every engine works in a unit of its own: the caller's coordinates
// times one power of two s, chosen once per engine from the float range of the caller's
// coordinates so that the scene's largest extent lies in [8, 16). The stored primitives
// are in engine units (vertices and point positions times s, a point's area-scaled normal
// times s^2), and everything computed from them (Morton codes, half-precision boxes,
// centres, radii, expansions, distance bounds, the conversion's ordering) is therefore in
// engine units too: half-precision records neither overflow nor underflow, and no cube
// or fourth power of a distance leaves the float range, whatever the caller's scale.
// Queries enter times s and the regularisation scale epsilon times s; winding numbers
// are dimensionless and come out unchanged. Multiplying by a power of two is exact while
// nothing over- or underflows, which the choice of s rules out, so at ordinary scales the
// engine computes exactly what it would in the caller's units. Read-outs for people (the
// dump) divide by s again.
//
// Normals are taken to be areas, as their meaning says. Normals far from the areas their
// spacing implies (1e30 times smaller, say) still give exact brute-force sums, but their
// expansions may underflow half precision, where compute cannot see it.
#pragma once

#include "geometry.h"
#include "platform.h"
#include "vec3.h"

#include <cmath>

namespace vortan {

// Per-axis float minimum and maximum of the caller's coordinates: exact, and the same
// whatever order a parallel reduction combines them in.
struct CoordinateRange {
    Vec3 lo;
    Vec3 hi;

    __host__ __device__ __forceinline__ static CoordinateRange empty() {
        float const inf = INFINITY;
        return {{inf, inf, inf}, {-inf, -inf, -inf}};
    }
    __host__ __device__ __forceinline__ static CoordinateRange of(Vec3 const& p) { return {p, p}; }
    __host__ __device__ __forceinline__ static CoordinateRange merge(CoordinateRange const& a,
                                                                     CoordinateRange const& b) {
        return {{fminf(a.lo.x, b.lo.x), fminf(a.lo.y, b.lo.y), fminf(a.lo.z, b.lo.z)},
                {fmaxf(a.hi.x, b.hi.x), fmaxf(a.hi.y, b.hi.y), fmaxf(a.hi.z, b.hi.z)}};
    }
};

// Transform of the range reduction: the coordinates of one primitive (T = Triangle, its
// three vertices; T = Vec3, a point).
template <typename T>
struct CoordinateRangeOf;

template <>
struct CoordinateRangeOf<Vec3> {
    __host__ __device__ __forceinline__ CoordinateRange operator()(Vec3 const& p) const {
        return CoordinateRange::of(p);
    }
};

template <>
struct CoordinateRangeOf<Triangle> {
    __host__ __device__ __forceinline__ CoordinateRange operator()(Triangle const& t) const {
        return CoordinateRange::merge(CoordinateRange::merge(CoordinateRange::of(t.v0),
                                                             CoordinateRange::of(t.v1)),
                                      CoordinateRange::of(t.v2));
    }
};

struct MergeCoordinateRange {
    __host__ __device__ __forceinline__ CoordinateRange operator()(CoordinateRange const& a,
                                                                   CoordinateRange const& b) const {
        return CoordinateRange::merge(a, b);
    }
};

// The engine unit s = 2^k of finite coordinates spanning `range`: the largest extent
// (taken in double, so that it exists even where the float difference overflows) times
// s lies in [8, 16). When every coordinate is equal along every axis, the largest
// coordinate magnitude takes the extent's place; s = 1 when that is 0 too (or the range
// is empty). s stays a normal float, 2^-126 .. 2^127: extents below 2^-123 end below 8.
inline float engine_scale(CoordinateRange const& range) {
    double const extent_x = double(range.hi.x) - double(range.lo.x);
    double const extent_y = double(range.hi.y) - double(range.lo.y);
    double const extent_z = double(range.hi.z) - double(range.lo.z);
    double extent = std::fmax(extent_x, std::fmax(extent_y, extent_z));
    if (!(extent > 0.0)) {
        extent = std::fmax(std::fmax(std::fabs(double(range.lo.x)), std::fabs(double(range.lo.y))),
                           std::fabs(double(range.lo.z)));
    }
    if (!(extent > 0.0) || !std::isfinite(extent)) {
        return 1.0f;
    }
    int exponent = 0;
    (void)std::frexp(extent, &exponent);  // extent = m 2^exponent, m in [0.5, 1)
    int power = 4 - exponent;             // extent 2^power = 16 m, in [8, 16)
    power = power < -126 ? -126 : (power > 127 ? 127 : power);
    return std::ldexp(1.0f, power);
}

// Caller's units to engine units: lengths times s, a point's area-scaled normal (an
// area) times s^2, one exact factor at a time.
__host__ __device__ __forceinline__ float to_engine_length(float x, float s) { return x * s; }
__host__ __device__ __forceinline__ float to_engine_area(float x, float s) { return (x * s) * s; }

__host__ __device__ __forceinline__ Vec3 to_engine_units(Vec3 const& p, float s) { return p * s; }
__host__ __device__ __forceinline__ Triangle to_engine_units(Triangle const& t, float s) {
    return {t.v0 * s, t.v1 * s, t.v2 * s};
}
__host__ __device__ __forceinline__ PointNormal to_engine_units(PointNormal const& p, float s) {
    return {p.position * s, (p.normal * s) * s};
}

// Engine units back to the caller's, in double (exact: s^-4 and every stored value times
// it stay inside the double range): a quantity carrying s^power divided by s^power.
inline double to_user_units(double engine_value, float s, int power) {
    return std::ldexp(engine_value, -power * std::ilogb(s));
}

}  // namespace vortan
