// The tree dump: an engine's finished eight-wide tree as one Graphviz DOT document with
// HTML-like labels (node tables with centre, box and expansion up to second order; leaf
// tables with centre, box, the first two orders and their primitives; grey points for
// empty child slots). The backend reads its arrays back into a TreeDumpSource and formats
// that; the formatting is host code only.
#pragma once

#include "aabb.h"
#include "bvh8.h"
#include "tailor_coefficients.h"

#include <cstddef>
#include <string>
#include <vector>

namespace vortan {

// Host copies of everything the dump shows.
struct TreeDumpSource {
    std::size_t primitive_count = 0;  // N
    // components x N floats, component-major, in Morton order (the engine's layout).
    std::vector<float> geometry;
    // Box record of leaf m at position m: L records (the one root leaf's when N <= 32).
    std::vector<AABB> leaf_boxes;
    // The eight-wide nodes with their leaf pointers and stored expansions (none when the
    // whole geometry is one leaf), and the stored leaf expansions (unused then).
    std::vector<BVH8Node> nodes;
    std::vector<LeafPointers> leaf_pointers;
    std::vector<TailorCoefficientsF16> node_coefficients;
    std::vector<TailorCoefficientsF16> leaf_coefficients;
    // The engine unit s every record above is in (engine_units.h); the dump divides it
    // out again and shows the caller's units.
    float engine_scale = 1.0f;
};

// The DOT document of `source` for primitives of kind T (Triangle or PointNormal). Every
// index the records hold (child bases, leaf numbers) is checked before it is used: a tree
// that names a node or leaf that is not there, or reaches one twice, raises
// std::runtime_error ("Damaged tree: ...") instead of reading past an array.
template <typename T>
std::string format_tree_dump(const TreeDumpSource& source);

}  // namespace vortan
