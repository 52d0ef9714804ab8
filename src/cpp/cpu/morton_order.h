// Native staging into Morton order: the scene box, one code per primitive and the stable
// sort of the codes, giving the same box corners, codes and order as the device steps.
#pragma once

#include "aabb.h"
#include "engine_units.h"
#include "geometry.h"
#include "scene_bounds.h"
#include "vec3.h"

#include <cstddef>
#include <cstdint>

namespace vortan::cpu {

// Per-axis float range of the coordinates of `count` primitives (Triangle, or Vec3 for the
// positions of a point cloud): the device reduction's value, which float minimum and
// maximum give exactly in any order.
template <typename Primitive>
CoordinateRange coordinate_range(const Primitive* primitives, std::size_t count);

// codes[i] = the Morton code of primitives[i] (in the caller's units) inside `scene` (in
// the engine units of engine_scale).
template <typename Primitive>
void morton_codes(const Primitive* primitives, std::size_t count, const SceneParams& scene,
                  float engine_scale, uint64_t* codes);

// Sorts `count` codes ascending and permutes `values` with them; equal codes keep their
// order (a stable sort by key: with an identity permutation as values, equal codes keep
// ascending input index).
void stable_sort_by_key(uint64_t* codes, uint32_t* values, std::size_t count);

}  // namespace vortan::cpu
