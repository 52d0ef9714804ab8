// Winding numbers on a regular grid, sharing the far field between neighbouring cells.
//
// Cell (i, j, k) of a grid lies at origin + (i, j, k) * spacing (caller's units, each
// coordinate one correctly rounded fused multiply-add in float), x slowest. Cells are
// grouped into tiles of kTileCells^3 anchored at multiples of kTileCells of the global
// indices, and tiles into a hierarchy (a tile of level l + 1 holds 2 x 2 x 2 tiles of
// level l), cut to the grid's shape. A group of the tree that is far for every cell of a
// tile at the query's beta, and far enough from the tile for its local expansion
// (local_expansion.cuh), is translated into one Taylor expansion of the far field about
// the tile's centre; a tile passes its expansion on to its children. Each cell sums its
// tile's expansion and walks only the groups near its tile. Every tile and cell value
// depends on the grid's definition, the parameters and the geometry only: a block of the
// grid computes the tiles that overlap it and writes its own cells, bit for bit the
// values of the whole grid.
#pragma once

#include "ops/local_expansion.h"
#include "ops/traversal_op.h"

#include <cmath>
#include <cstdint>

namespace vortan {

// Cells along a leaf tile's side.
inline constexpr uint32_t GRID_TILE_CELLS = 8;
// Cells along an axis of a grid: positions take the index as a float exactly.
inline constexpr uint64_t GRID_MAX_AXIS_CELLS = uint64_t{1} << 24;

// Everything one grid evaluation reads and writes.
template <typename T>
struct GridParams {
    // The tree, beta (resolved), epsilon (resolved, caller's units) and the engine scale;
    // its queries, query order, output and counts of queries are not read. When
    // exact_terms is set, the kernel writes there each cell's count of primitives summed
    // exactly (block_shape cells, like output); the native evaluation leaves it alone.
    ComputeWindingNumbersParams<T> tree;
    float origin[3];    // caller's units
    float spacing[3];   // caller's units, positive
    uint32_t shape[3];  // the whole grid
    uint32_t block_start[3];
    uint32_t block_shape[3];
    float* output;  // block_shape cells, x slowest
};

// Coordinate of cell index i along an axis, in the caller's units.
__host__ __device__ __forceinline__ float grid_coordinate(float origin, float spacing, uint32_t i) {
    return fmaf(static_cast<float>(i), spacing, origin);
}

// A tile: its cells [lo, hi) along each axis (global indices), its centre and radius
// (every cell within radius of the centre) and its scale (the unit of its expansion), in
// engine units.
struct GridTile {
    uint32_t lo[3];
    uint32_t hi[3];
    double centre[3];
    double radius;
    double scale;
};

// Tile (tx, ty, tz) of `level` (side GRID_TILE_CELLS << level cells), cut to the grid.
// Empty (some hi <= lo) when it lies outside the grid.
template <typename T>
__host__ __device__ inline GridTile grid_tile(GridParams<T> const& p, uint32_t level,
                                              uint32_t const tile[3]) {
    GridTile t{};
    uint64_t const side = uint64_t{GRID_TILE_CELLS} << level;
    double r2 = 0.0;
    for (int d = 0; d < 3; ++d) {
        uint64_t const lo = uint64_t(tile[d]) * side;
        uint64_t const hi = lo + side < p.shape[d] ? lo + side : p.shape[d];
        t.lo[d] = static_cast<uint32_t>(lo < p.shape[d] ? lo : p.shape[d]);
        t.hi[d] = static_cast<uint32_t>(hi);
        if (t.hi[d] <= t.lo[d]) {
            return t;
        }
        double const s = p.tree.engine_scale;
        double const a = double(grid_coordinate(p.origin[d], p.spacing[d], t.lo[d])) * s;
        double const b = double(grid_coordinate(p.origin[d], p.spacing[d], t.hi[d] - 1)) * s;
        t.centre[d] = 0.5 * (a + b);
        r2 += 0.25 * (b - a) * (b - a);
    }
    // A hair beyond the half diagonal, so that rounding never leaves a cell outside.
    t.radius = sqrt(r2) * (1.0 + 1e-12);
    // The expansion's unit: the radius, or a tiny length for a tile of one cell (whose
    // expansion is only evaluated at its centre).
    t.scale = t.radius > 9.5367431640625e-07 ? t.radius : 9.5367431640625e-07;  // 2^-20
    return t;
}

// True when a group (centre c, far-field radius r, engine units) may be translated into
// the tile's expansion: every cell of the tile passes the query's own far-field test
// (|q - c| > beta r, and for points the regularisation clearance), and the group lies
// LOCAL_TILE_SEPARATION tile radii away so that the expansion converges quickly.
__host__ __device__ __forceinline__ bool is_far_for_tile(GridTile const& t, float cx, float cy,
                                                        float cz, float r, float beta,
                                                        float clearance) {
    double const dx = double(cx) - t.centre[0];
    double const dy = double(cy) - t.centre[1];
    double const dz = double(cz) - t.centre[2];
    double const d = sqrt(dx * dx + dy * dy + dz * dz);
    bool far = d > double(beta) * double(r) + t.radius &&
               d > double(vortan::LOCAL_TILE_SEPARATION) * t.radius;
    if (clearance >= 0.0f) {
        far = far && d > double(r) + double(clearance) + t.radius;
    }
    return far;  // false for NaN
}

}  // namespace vortan
