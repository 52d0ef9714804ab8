// Scene box and Morton coding of primitives and query points, in engine units. The scene
// box of the most recent construction on a device lives in the constant block
// d_scene_params; every code, of a primitive or of a query point, quantises against it.
#pragma once

#include "aabb.h"
#include "engine_units.h"
#include "geometry.h"
#include "ops/common.h"
#include "platform.h"
#include "vec3.h"

#include <cmath>
#include <cstdint>

struct SceneParams {
    float inv_extent;  // 1 / largest extent of the box, or 0 for a flat or unbounded scene
    AABB bounds;       // the scene box; coding reads only its lower corner
};

// Kept in the translation unit that codes (whole-program device compilation gives each
// unit its own constant bank): the backend uploads it and codes in the same unit.
[[maybe_unused]] static __constant__ SceneParams d_scene_params;

namespace vortan {

// Uploads the scene box that Morton codes quantise against (d_scene_params) on `stream`:
// the coding of primitives (morton_codes) and of approximate queries' points reads it.
// `scene` must outlive the copy (the caller synchronises `stream` before releasing it).
void upload_scene_params(SceneParams const& scene, cudaStream_t stream);

}  // namespace vortan

// The scene box in engine units: the caller's coordinate range times s, corners rounded
// to the nearest half (centre the corners' midpoint, radius 0: nothing reads them).
inline AABB scene_box(vortan::CoordinateRange const& range, float s) {
    Vec3 const lo = vortan::to_engine_units(range.lo, s);
    Vec3 const hi = vortan::to_engine_units(range.hi, s);
    return {Vec3_f16::from_float(lo), Vec3_f16::from_float(hi), (lo + hi) * 0.5f,
            __float2half_rn(0.0f)};
}

// Largest extent of a reduced scene box, each taken as the half-precision difference of
// the corners; NaN extents (both corners infinite) are ignored. Infinite when a corner
// lies beyond the half range.
inline float scene_extent(const AABB& bounds) {
    const Vec3 lo = Vec3::from_f16(bounds.min);
    const Vec3 hi = Vec3::from_f16(bounds.max);
    const Vec3 extent = Vec3::from_f16(Vec3_f16::from_float(hi - lo));
    return std::fmax(extent.x, std::fmax(extent.y, extent.z));
}

// The scene parameters of a reduced scene box. A largest extent that is not above 1e-9
// (all primitives at one point) or infinite (a corner beyond the half range) gives
// inv_extent = 0, which codes everything as 0.
inline SceneParams make_scene_params(const AABB& bounds) {
    const float largest = scene_extent(bounds);
    const float inv_extent = largest > 1e-9f ? 1.0f / largest : 0.0f;
    return SceneParams{inv_extent, bounds};
}

// Quantises one coordinate, already scaled into [0, 1], to 21 bits. The clamp sends NaN
// (an infinite or unbounded scene) to 0 and keeps points outside the box on its faces.
__host__ __device__ inline uint32_t quantize_21bit(float unit) {
    return static_cast<uint32_t>(fminf(fmaxf(unit * 2097151.0f, 0.0f), 2097151.0f));
}

// Morton code of one primitive (T = Triangle) or point (T = Vec3), given in the caller's
// units, inside the scene box `scene` (in engine units): its centroid in engine units
// (engine_scale, the engine's s) quantised against the box's lower corner and largest
// extent. Shared by the device functor below and the native CPU construction, which
// passes the parameters it computed rather than reading the device's constant block.
template <typename T>
__host__ __device__ inline uint64_t morton_code(T const& primitive, SceneParams const& scene,
                                                float engine_scale) {
    const Vec3 lo = Vec3::from_f16(scene.bounds.min);
    const float inv_extent = scene.inv_extent;
    const Vec3 c = vortan::to_engine_units(primitive, engine_scale).centroid();
    return morton3D_63bit(quantize_21bit((c.x - lo.x) * inv_extent),
                          quantize_21bit((c.y - lo.y) * inv_extent),
                          quantize_21bit((c.z - lo.z) * inv_extent));
}

// Morton code of one primitive or point inside the scene box held in d_scene_params.
template <typename T>
struct GeometryToMorton {
    float engine_scale;

    __device__ uint64_t operator()(const T& primitive) const {
        return morton_code(primitive, d_scene_params, engine_scale);
    }
};

// The top 30 bits of that code (10 per axis), enough to order query points for locality:
// a radix sort of them takes half the passes of the full 63 bits.
struct QueryToMortonKey {
    float engine_scale;

    __device__ uint32_t operator()(const Vec3& point) const {
        return static_cast<uint32_t>(morton_code(point, d_scene_params, engine_scale) >> 33);
    }
};
