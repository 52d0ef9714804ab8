// Winding numbers on a regular grid natively (kernels/grid.cuh): the tile hierarchy is
// walked top down against the tree; each tile translates the groups far for all its cells
// into its local expansion (eight groups per vector call of the query arithmetic) and
// hands the rest to its children; the cells of a leaf tile sum the expansion and walk
// only the groups near their tile with the native walk (cpu/traversal.h).
#pragma once

#include "cpu/query_tree.h"
#include "kernels/grid.cuh"

#include <cstdint>

namespace vortan::cpu {

// What a grid evaluation did, summed over the tiles that overlap its block.
struct GridWork {
    uint64_t tiles = 0;         // tiles of every level examined
    uint64_t leaf_tiles = 0;    // of which leaf tiles
    uint64_t translations = 0;  // groups translated into a tile's expansion
    uint64_t cells = 0;         // cells written
    uint64_t walked_cells = 0;  // cells with a near part to walk
    uint64_t expansions = 0;    // expansions the cells' walks evaluated
    uint64_t exact = 0;         // primitives the cells' walks summed exactly
    // CPU seconds of each stage, summed over the threads (measured only when the caller
    // asks for the work): translating far groups into the tiles' expansions (and passing
    // them on), evaluating the expansions at the cells, and the cells' near walks.
    double far_seconds = 0.0;
    double local_seconds = 0.0;
    double near_seconds = 0.0;
};

// Writes params.output (the block's cells, x slowest). The parameters are taken as
// valid (the backend checks them). Runs on thread_count() threads and returns when done;
// every value is the same bits for any thread count and block.
template <typename T>
void compute_grid_native(GridParams<T> const& params, QueryTree const& tree,
                         GridWork* work = nullptr);

extern template void compute_grid_native<Triangle>(GridParams<Triangle> const&, QueryTree const&,
                                                   GridWork*);
extern template void compute_grid_native<PointNormal>(GridParams<PointNormal> const&,
                                                      QueryTree const&, GridWork*);

}  // namespace vortan::cpu
