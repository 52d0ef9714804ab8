// The exact query's parameters: every query sums the exact contributions of all
// primitives (geometry.h), in the kernel and in the native loop alike.
#pragma once

#include "geometry.h"
#include "vec3.h"

#include <cstdint>

namespace vortan {

// Exact winding numbers: every query sums all primitives.
template <typename T>
struct BruteForceParams {
    Vec3 const* queries;  // caller's units
    SoAView<T> geometry;
    uint32_t num_queries;
    uint32_t num_primitives;
    float* output;       // one value per query
    float epsilon;       // resolved, caller's units
    float engine_scale;  // s: queries and epsilon enter times s
};

}  // namespace vortan
