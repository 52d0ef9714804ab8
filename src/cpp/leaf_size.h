// The one leaf size of the hierarchy, in a header of its own: the native arithmetic's
// per-instruction-set sources include it without any inline function of the geometry.
#pragma once

#include <cstdint>

// Primitives per leaf of the hierarchy: leaf k holds the Morton-ordered primitives
// LEAF_SIZE k .. LEAF_SIZE k + LEAF_SIZE - 1; one warp handles one leaf, one primitive a lane.
inline constexpr uint32_t LEAF_SIZE = 32;
