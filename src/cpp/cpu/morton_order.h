// Native staging into Morton order: the scene box, one code per primitive and the stable
// sort of the codes, giving the same box corners, codes and order as the device steps.
#pragma once

#include "../aabb.h"
#include "../geometry.h"
#include "../scene_bounds.h"
#include "../vec3.h"

#include <cstddef>
#include <cstdint>

namespace vortan::cpu {

// Scene box of `count` primitives (Triangle, or Vec3 for the positions of a point cloud):
// the half-precision minimum and maximum of their boxes' corners, which the device
// reduction gives in any order (half min and max are exact and follow a total order).
// Only the corners are meaningful: com and radius are 0.
template <typename Primitive>
AABB scene_box(const Primitive* primitives, std::size_t count);

// codes[i] = the Morton code of primitives[i] inside `scene`.
template <typename Primitive>
void morton_codes(const Primitive* primitives, std::size_t count, const SceneParams& scene,
                  uint64_t* codes);

// Sorts `count` codes ascending and permutes `values` with them; equal codes keep their
// order (a stable sort by key: with an identity permutation as values, equal codes keep
// ascending input index).
void stable_sort_by_key(uint64_t* codes, uint32_t* values, std::size_t count);

}  // namespace vortan::cpu
