// The arithmetic inner loops of native queries: the exact contributions of one query over
// the primitives of one leaf (vectorised over the leaf's slots, with SLEEF's vector atan2,
// erf and exp2) and the far-field test and expansions of a node's children or a leaf's
// sub-groups. Both come in one build per instruction set; query_arithmetic() hands out
// the table of the machine's.
//
// The per-instruction-set sources see only plain types (floats): nothing inline from a
// shared header is compiled for AVX2, where the linker could pick that copy for code
// that must run on any x86-64.
#pragma once

#include "leaf_size.h"

#include <cstdint>

namespace vortan::cpu {

// Slots one exact sum covers at most: few enough terms per vector lane that summing them in
// float loses nothing that matters (the callers add such sums in double or per leaf).
inline constexpr uint32_t kMaxSlots = 128;

struct QueryArithmetic {
    // The sum of the exact contributions at (qx, qy, qz) of the first `present` of `slots`
    // consecutive triangles (slots a multiple of 8, at most kMaxSlots; present at most
    // slots): component k of slot i at rows[i + k * stride], all `slots` readable (a
    // partial leaf is passed as a padded copy).
    float (*triangle_total)(float const* rows, uint64_t stride, uint32_t slots, uint32_t present,
                            float qx, float qy, float qz);
    // The same for oriented points, regularised with lambda = 1 / epsilon.
    float (*point_total)(float const* rows, uint64_t stride, uint32_t slots, uint32_t present,
                         float qx, float qy, float qz, float lambda);
    // Far-field test and expansions of the first `count` groups of a block of `lanes`
    // lanes, 1, 4 or 8 (query_tree.h: field f of lane k at block[f * lanes + k]): bit k
    // of the result is set when group k is far from q (|q - c|^2 > beta2 r^2 and, with a
    // clearance of 0 or more, |q - c|^2 > (r + clearance)^2, as the kernel decides) and
    // its expansion's value at q, evaluated in float, is finite. *total receives the sum
    // of those values (in a fixed order).
    uint32_t (*far_groups)(float const* block, uint32_t lanes, uint32_t count, float qx,
                           float qy, float qz, float beta2, float clearance, float* total);
    // Squared distances from (qx, qy, qz) to the boxes of 32 consecutive triangles (each
    // its vertices' box), laid out as for triangle_total, into out[0 .. 31]: the
    // closest-point search's test before a triangle's exact distance.
    void (*triangle_box_distances)(float const* rows, uint64_t stride, float qx, float qy,
                                   float qz, float* out);
    // The same for two blocks of 4 lanes at once (bits 0 .. 3 the first's groups, 4 .. 7
    // the second's): the sub-groups of two near leaves in one vector of the AVX2 build.
    uint32_t (*far_group_pair)(float const* first_block, uint32_t first_count,
                               float const* second_block, uint32_t second_count, float qx,
                               float qy, float qz, float beta2, float clearance, float* total);

    // The same four for the winding number's gradient in q (three floats out, x y z): the
    // exact terms' closed forms, and far groups accepted where the test passes and all
    // three components of the expansion's gradient are finite.
    void (*triangle_gradient_total)(float const* rows, uint64_t stride, uint32_t slots,
                                    uint32_t present, float qx, float qy, float qz, float* out);
    void (*point_gradient_total)(float const* rows, uint64_t stride, uint32_t slots,
                                 uint32_t present, float qx, float qy, float qz, float lambda,
                                 float* out);
    uint32_t (*far_gradients)(float const* block, uint32_t lanes, uint32_t count, float qx,
                              float qy, float qz, float beta2, float clearance, float* total);
    uint32_t (*far_gradient_pair)(float const* first_block, uint32_t first_count,
                                  float const* second_block, uint32_t second_count, float qx,
                                  float qy, float qz, float beta2, float clearance,
                                  float* total);
    // far_groups over the lanes set in `mask` (bit k: lane k) instead of the first `count`.
    uint32_t (*far_groups_in)(float const* block, uint32_t lanes, uint32_t mask, float qx,
                              float qy, float qz, float beta2, float clearance, float* total);
    // The local expansions of 8 groups about a tile centre (cpu/grid.cpp): groups[8 f + k]
    // is field f of group k (query_tree.h's rows, rows 0 .. 2 its centre minus the tile's,
    // over the tile's scale s), local[8 b + k] receives coefficient b of group k's
    // expansion in the tile's units (ops/local_expansion.h); inv_s = 1 / s.
    void (*tile_local)(float const* groups, float inv_s, float* local);
    // far_groups_in over a leaf's sub-groups (its block of 4 lanes, those in `mask`) at 8
    // points at once (cpu/grid.cpp: a row of a tile's cells), point c at (qx[c], qy[c],
    // qz[c]): totals[c] and accepted[c] receive, bit for bit, what far_groups_in writes
    // and returns for point c.
    void (*subgroups_at_cells)(float const* block, uint32_t mask, float const* qx,
                               float const* qy, float const* qz, float beta2, float clearance,
                               float* totals, uint32_t* accepted);
    // triangle_total and point_total over one sub-group of a leaf (8 slots, the first
    // `present` of them) at the points c of 8 (as above) with bit c of `cells` set: out[c]
    // receives, bit for bit, what one call for point c returns (lambda: points only).
    void (*triangle_subgroup_totals)(float const* rows, uint64_t stride, uint32_t present,
                                     float const* qx, float const* qy, float const* qz,
                                     uint32_t cells, float lambda, float* out);
    void (*point_subgroup_totals)(float const* rows, uint64_t stride, uint32_t present,
                                  float const* qx, float const* qy, float const* qz,
                                  uint32_t cells, float lambda, float* out);
};

// The table for simd_level().
QueryArithmetic const& query_arithmetic();

// One table per instruction set (each defined in its own source).
QueryArithmetic const& query_arithmetic_sse2();
QueryArithmetic const& query_arithmetic_avx2();

}  // namespace vortan::cpu
