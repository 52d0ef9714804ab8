// Closest points on the engine's primitives: the per-item functions and the per-query
// search that the kernel (one thread per query) and the native loop both run.
//
// Everything is computed in engine units (the stored primitives' unit), so that the
// search behaves the same at every scale of the caller's; results are divided back by the
// engine scale, a power of two, which is exact.
//
// The search walks the eight-wide tree depth first, nearest child first, and skips every
// child whose box lies farther than the best distance found so far. Boxes are stored in
// half precision rounded to nearest, so each corner is widened outwards by more than half
// a half-precision step before it bounds anything, and a box is only skipped when its
// distance exceeds the best one by a slack (2^-16 of it plus 2^-16 engine units, far
// above float rounding in a scene 8 to 16 units wide): the answer never depends on the
// order the tree is searched in, nor on the starting guess.
//
// Ties: among primitives at the same (float) distance the one with the lowest index in
// the caller's input wins. The closest point is formed so that the same geometric point
// gets the same bits from every primitive that has it (a shared vertex is the vertex
// itself, a shared edge is taken in one canonical direction), so a query nearest a shared
// vertex or edge sees an exact tie.
#pragma once

#include "aabb.h"
#include "engine_units.h"
#include "bvh8.h"
#include "geometry.h"
#include "platform.h"
#include "vec3.h"
#include "ops/traversal_op.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace vortan {

// Plain products and sums, and selects for the minimum and maximum: the device contracts
// them into fused operations on its own, and on the host they stay instructions (fmaf,
// fminf and fmaxf are library calls there without FMA hardware, and NaN-aware).
__host__ __device__ __forceinline__ float dot3(Vec3 const& a, Vec3 const& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
__host__ __device__ __forceinline__ float norm2(Vec3 const& a) { return dot3(a, a); }
__host__ __device__ __forceinline__ float min2(float a, float b) { return b < a ? b : a; }
__host__ __device__ __forceinline__ float max2(float a, float b) { return b > a ? b : a; }

// A box in float, widened outwards so that it holds every point its stored record stands
// for.
struct DistanceBounds {
    Vec3 lo;
    Vec3 hi;
};

// The smallest float a stored lower corner may stand for. A half h rounded to nearest
// stands for values within half a step of h; |h| 2^-10 is at least a whole step, and
// 2^-24 covers the subnormal halves. +inf means the value was at least 65520 (the half
// range's top is 65504), -inf bounds nothing.
__host__ __device__ __forceinline__ float lower_corner(__half stored) {
    float const h = widen_half(stored);
    if (h > 65504.0f) {
        return 65504.0f;
    }
    return h - (fabsf(h) * 0.0009765625f + 5.9604645e-08f);
}

__host__ __device__ __forceinline__ float upper_corner(__half stored) {
    float const h = widen_half(stored);
    if (h < -65504.0f) {
        return -65504.0f;
    }
    return h + (fabsf(h) * 0.0009765625f + 5.9604645e-08f);
}

__host__ __device__ __forceinline__ DistanceBounds widened_bounds(Vec3_f16 const& min,
                                                                  Vec3_f16 const& max) {
    return {{lower_corner(min.x), lower_corner(min.y), lower_corner(min.z)},
            {upper_corner(max.x), upper_corner(max.y), upper_corner(max.z)}};
}

// Squared distance from q to the box (0 inside it).
__host__ __device__ __forceinline__ float box_distance2(Vec3 const& q, Vec3 const& lo,
                                                        Vec3 const& hi) {
    float const dx = max2(max2(lo.x - q.x, q.x - hi.x), 0.0f);
    float const dy = max2(max2(lo.y - q.y, q.y - hi.y), 0.0f);
    float const dz = max2(max2(lo.z - q.z, q.z - hi.z), 0.0f);
    return dx * dx + dy * dy + dz * dz;
}

// Boxes farther (squared) than this from a query cannot hold a primitive as near as the
// best so far, `best2` (see the slack above). +inf while nothing has been found.
__host__ __device__ __forceinline__ float search_limit2(float best2) {
    float const reach = sqrtf(best2) * 1.0000153f + 1.5258789e-05f;  // 2^-16
    return reach * reach;
}

// Lexicographic order of two points: the canonical direction of an edge.
__host__ __device__ __forceinline__ bool precedes(Vec3 const& a, Vec3 const& b) {
    return a.x < b.x || (a.x == b.x && (a.y < b.y || (a.y == b.y && a.z < b.z)));
}

// The point of segment [a, b] nearest q. The ends are returned as they are, and the
// segment is parametrised from its lexicographically smaller end, so an edge shared by
// two triangles gives the same bits from both. A segment of zero length is its end.
__host__ __device__ __forceinline__ Vec3 closest_point_on_segment(Vec3 const& q, Vec3 const& a,
                                                                  Vec3 const& b) {
    bool const swap = precedes(b, a);
    Vec3 const s = swap ? b : a;
    Vec3 const e = swap ? a : b;
    Vec3 const d = e - s;
    float const t = dot3(q - s, d);
    float const length2 = norm2(d);
    if (!(t > 0.0f)) {
        return s;
    }
    if (t >= length2) {
        return e;
    }
    return s + d * (t / length2);
}

// The point of triangle (v0, v1, v2) nearest q, edges and vertices included, for any
// triangle (a degenerate one is its edges). The projection onto the plane is taken when it
// falls inside (all three edge tests agree with the normal); otherwise, and always as a
// check against a projection rounded across an edge, the nearest of the three edges.
__host__ __device__ __forceinline__ Vec3 closest_point_on_triangle(Vec3 const& q, Vec3 const& v0,
                                                                   Vec3 const& v1,
                                                                   Vec3 const& v2) {
    Vec3 best = closest_point_on_segment(q, v0, v1);
    float best2 = norm2(q - best);
    Vec3 const p12 = closest_point_on_segment(q, v1, v2);
    float const d12 = norm2(q - p12);
    if (d12 < best2) {
        best = p12;
        best2 = d12;
    }
    Vec3 const p20 = closest_point_on_segment(q, v2, v0);
    float const d20 = norm2(q - p20);
    if (d20 < best2) {
        best = p20;
        best2 = d20;
    }
    Vec3 const n = Vec3::cross(v1 - v0, v2 - v0);
    float const n2 = norm2(n);
    bool const inside = n2 > 0.0f && dot3(Vec3::cross(v1 - v0, q - v0), n) >= 0.0f &&
                        dot3(Vec3::cross(v2 - v1, q - v1), n) >= 0.0f &&
                        dot3(Vec3::cross(v0 - v2, q - v2), n) >= 0.0f;
    if (inside) {
        Vec3 const projected = q - n * (dot3(q - v0, n) / n2);
        float const dp = norm2(q - projected);
        if (dp < best2) {
            best = projected;
        }
    }
    return best;
}

// Squared distance from q to triangle (v0, v1, v2), with the closest point's own
// arithmetic where it matters for ties (an edge's or a vertex's point as
// closest_point_on_segment forms it), but only the edges that can hold it: where the
// projection onto the plane falls outside an edge, the nearest point lies on an edge whose
// test failed; where it falls inside, it is the projection. A degenerate triangle (no
// normal) is its three edges. The search ranks primitives by this; the closest point of
// the winner is formed by closest_point_on_triangle.
__host__ __device__ __forceinline__ float triangle_distance2(Vec3 const& q, Vec3 const& v0,
                                                            Vec3 const& v1, Vec3 const& v2) {
    Vec3 const n = Vec3::cross(v1 - v0, v2 - v0);
    float const n2 = norm2(n);
    bool const degenerate = !(n2 > 0.0f);
    bool const out01 = degenerate || dot3(Vec3::cross(v1 - v0, q - v0), n) < 0.0f;
    bool const out12 = degenerate || dot3(Vec3::cross(v2 - v1, q - v1), n) < 0.0f;
    bool const out20 = degenerate || dot3(Vec3::cross(v0 - v2, q - v2), n) < 0.0f;
    if (!(out01 || out12 || out20)) {
        float const h = dot3(q - v0, n);
        return (h * h) / n2;
    }
    float best2 = INFINITY;
    if (out01) {
        best2 = norm2(q - closest_point_on_segment(q, v0, v1));
    }
    if (out12) {
        best2 = min2(best2, norm2(q - closest_point_on_segment(q, v1, v2)));
    }
    if (out20) {
        best2 = min2(best2, norm2(q - closest_point_on_segment(q, v2, v0)));
    }
    return best2;
}

__host__ __device__ __forceinline__ float distance2_to(Triangle const& t, Vec3 const& q) {
    return triangle_distance2(q, t.v0, t.v1, t.v2);
}
__host__ __device__ __forceinline__ float distance2_to(PointNormal const& p, Vec3 const& q) {
    return norm2(q - p.position);
}

// A primitive's point nearest q: on the triangle, or the point itself for point clouds.
__host__ __device__ __forceinline__ Vec3 closest_point_on(Triangle const& t, Vec3 const& q) {
    return closest_point_on_triangle(q, t.v0, t.v1, t.v2);
}
__host__ __device__ __forceinline__ Vec3 closest_point_on(PointNormal const& p, Vec3 const&) {
    return p.position;
}

// A primitive's own box, for skipping it before its closest point is formed.
__host__ __device__ __forceinline__ float primitive_box_distance2(Triangle const& t,
                                                                  Vec3 const& q) {
    Vec3 const lo{min2(t.v0.x, min2(t.v1.x, t.v2.x)), min2(t.v0.y, min2(t.v1.y, t.v2.y)),
                  min2(t.v0.z, min2(t.v1.z, t.v2.z))};
    Vec3 const hi{max2(t.v0.x, max2(t.v1.x, t.v2.x)), max2(t.v0.y, max2(t.v1.y, t.v2.y)),
                  max2(t.v0.z, max2(t.v1.z, t.v2.z))};
    return box_distance2(q, lo, hi);
}
__host__ __device__ __forceinline__ float primitive_box_distance2(PointNormal const&,
                                                                  Vec3 const&) {
    return 0.0f;  // the point's distance itself is as cheap
}

// Everything a closest-point query reads and writes.
template <typename T>
struct ClosestPointParams {
    Vec3 const* queries;            // caller's units
    uint32_t const* query_order;    // optional: the kernel's threads take queries in this order
    BVH8Node const* nodes;          // root at 0 (no tree for at most one leaf)
    LeafPointers const* leaf_pointers;
    AABB const* leaf_aabbs;         // by leaf number
    SoAView<T> geometry;            // Morton-ordered primitives in engine units
    uint32_t const* sorted_indices; // Morton position -> caller's index
    uint32_t num_queries;
    uint32_t num_primitives;
    float engine_scale;
    // Caller's units: primitives farther than this need not be found (+inf: none); a query
    // with none within it gets this distance, no point and index -1.
    float max_distance;
    float* distance;    // out: Q distances (caller's units)
    float* points;      // out, optional: Q x 3 closest points (caller's units)
    int64_t* indices;   // out, optional: Q caller's indices of the nearest primitive
    uint32_t* visited;  // out, optional: Q counts of nodes and leaves searched
};

// The nearest primitive found so far: its squared distance (engine units), Morton
// position and caller's index. `none()` is farther than everything.
struct ClosestHit {
    float distance2;
    uint32_t position;
    uint32_t index;

    __host__ __device__ __forceinline__ static ClosestHit none() {
        return {INFINITY, 0xFFFFFFFFu, 0xFFFFFFFFu};
    }
    // Nearer, or as near with a lower caller's index.
    __host__ __device__ __forceinline__ bool beaten_by(float d2, uint32_t caller_index) const {
        return d2 < distance2 || (d2 == distance2 && caller_index < index);
    }
};

// The boxes as the tree stores them (the kernel reads them so).
struct StoredDistanceBoxes {
    static constexpr bool kMeasuresTriangleBoxes = false;
    BVH8Node const* nodes;
    AABB const* leaf_aabbs;
    // Not called (kMeasuresTriangleBoxes).
    __host__ __device__ void triangle_box_distances(float const*, uint64_t, float, float, float,
                                                    float*) const {}

    __host__ __device__ __forceinline__ DistanceBounds node(uint32_t i) const {
#if defined(__CUDA_ARCH__)
        // A node's corners are bytes 4 to 15 of its 32-byte record: one 16-byte load.
        static_assert(offsetof(BVH8Node, min) == 4 && offsetof(BVH8Node, max) == 10 &&
                      sizeof(BVH8Node) % 16 == 0);
        uint4 const w = __ldg(reinterpret_cast<uint4 const*>(nodes + i));
        return widened_bounds(corners_of(w.y, w.z), corners_of(w.z >> 16 | w.w << 16, w.w >> 16));
#else
        return widened_bounds(nodes[i].min, nodes[i].max);
#endif
    }
    __host__ __device__ __forceinline__ DistanceBounds leaf(uint32_t i) const {
#if defined(__CUDA_ARCH__)
        // A leaf's corners are the first 12 bytes of its (4-byte aligned) record: three
        // 4-byte loads in place of six 2-byte ones.
        static_assert(offsetof(AABB, min) == 0 && offsetof(AABB, max) == 6 &&
                      sizeof(AABB) % 4 == 0);
        unsigned const* words = reinterpret_cast<unsigned const*>(leaf_aabbs + i);
        unsigned const a = __ldg(words);
        unsigned const b = __ldg(words + 1);
        unsigned const c = __ldg(words + 2);
        return widened_bounds(corners_of(a, b), corners_of(b >> 16 | c << 16, c >> 16));
#else
        return widened_bounds(leaf_aabbs[i].min, leaf_aabbs[i].max);
#endif
    }

private:
    // Three halves from two words: x and y in `xy`'s low and high halves, z in `z`'s low.
    __host__ __device__ __forceinline__ static Vec3_f16 corners_of(unsigned xy, unsigned z) {
        return {__ushort_as_half(static_cast<unsigned short>(xy & 0xFFFFu)),
                __ushort_as_half(static_cast<unsigned short>(xy >> 16)),
                __ushort_as_half(static_cast<unsigned short>(z & 0xFFFFu))};
    }
};

// The same boxes widened once into float arrays (the native search's copy).
struct WidenedDistanceBoxes {
    static constexpr bool kMeasuresTriangleBoxes = true;
    DistanceBounds const* nodes;
    DistanceBounds const* leaves;
    // Squared distances to the boxes of 32 consecutive triangles (the native arithmetic).
    void (*triangle_box_distances)(float const* rows, uint64_t stride, float qx, float qy,
                                   float qz, float* out);

    __host__ __device__ __forceinline__ DistanceBounds node(uint32_t i) const { return nodes[i]; }
    __host__ __device__ __forceinline__ DistanceBounds leaf(uint32_t i) const { return leaves[i]; }
};

// One level of the search's stack: a node and its children still to visit, nearest first:
// 3 bits of slot each from the low end, their count in the top 4 bits.
struct SearchLevel {
    uint32_t node;
    uint32_t pending;
};

// Tests primitive `position` against the best so far.
template <typename T>
__host__ __device__ __forceinline__ void consider(ClosestPointParams<T> const& params,
                                                  uint32_t position, T const& primitive,
                                                  Vec3 const& q, ClosestHit& hit, float& limit2) {
    float const d2 = distance2_to(primitive, q);
    if (d2 <= hit.distance2) {
        uint32_t const index = params.sorted_indices[position];
        if (hit.beaten_by(d2, index)) {
            hit = {d2, position, index};
            limit2 = search_limit2(d2);
        }
    }
}

// Searches leaf `leaf`'s primitives for ones nearer than `hit` (engine units), each
// triangle's own box first. Boxes that measure a leaf's triangle boxes at once (the native
// search's, vectorised) have them measured before any exact distance.
template <typename T, typename Boxes>
__host__ __device__ __forceinline__ void search_leaf(ClosestPointParams<T> const& params,
                                                     Boxes const& boxes, uint32_t leaf,
                                                     Vec3 const& q,
                                                     ClosestHit& hit, float& limit2) {
    uint32_t const first = leaf * 32u;
    uint32_t const last = params.num_primitives - first < 32u ? params.num_primitives : first + 32u;
    if constexpr (std::is_same_v<T, Triangle> && Boxes::kMeasuresTriangleBoxes) {
        if (last - first == 32u) {  // a full leaf (a partial one takes the loop below)
            float reach2[32];
            boxes.triangle_box_distances(params.geometry.data + first, params.geometry.stride,
                                         q.x, q.y, q.z, reach2);
            uint32_t pending = 0;
            for (uint32_t k = 0; k < 32u; ++k) {
                pending |= (reach2[k] <= limit2 ? 1u : 0u) << k;
            }
            // Nearest box first: the best distance falls soonest, and once the nearest box
            // left is beyond it, so are the rest.
            while (pending != 0u) {
                uint32_t k = static_cast<uint32_t>(__builtin_ctz(pending));
                for (uint32_t rest = pending & (pending - 1u); rest != 0u; rest &= rest - 1u) {
                    uint32_t const j = static_cast<uint32_t>(__builtin_ctz(rest));
                    if (reach2[j] < reach2[k]) k = j;
                }
                if (reach2[k] > limit2) {
                    break;
                }
                pending &= ~(1u << k);
                consider(params, first + k,
                         T::load(params.geometry, first + k, params.num_primitives), q, hit,
                         limit2);
            }
            return;
        }
    }
    for (uint32_t position = first; position < last; ++position) {
        T const primitive = T::load(params.geometry, position, params.num_primitives);
        if (primitive_box_distance2(primitive, q) > limit2) {
            continue;
        }
        consider(params, position, primitive, q, hit, limit2);
    }
}

// The child in `slot` of `node`: internal children are numbered consecutively from
// child_base in slot order, leaves come from the node's leaf pointers.
template <typename Boxes>
__host__ __device__ __forceinline__ float child_distance2(BVH8Node const* nodes,
                                                          LeafPointers const* leaf_pointers,
                                                          Boxes const& boxes, uint32_t node,
                                                          uint32_t slot, Vec3 const& q,
                                                          uint32_t& child, bool& is_leaf) {
    uint32_t const meta = nodes[node].child_meta;
    is_leaf = ((meta >> (2u * slot)) & 3u) == static_cast<uint32_t>(ChildType::Leaf);
    DistanceBounds b;
    if (is_leaf) {
        child = static_cast<uint32_t>(leaf_pointers[node].leaf_index[slot]);
        b = boxes.leaf(child);
    } else {
        uint32_t const internal_before = meta & 0x5555u & ((1u << (2u * slot)) - 1u);
#if defined(__CUDA_ARCH__)
        child = nodes[node].child_base + static_cast<uint32_t>(__popc(internal_before));
#else
        child = nodes[node].child_base + static_cast<uint32_t>(__builtin_popcount(internal_before));
#endif
        b = boxes.node(child);
    }
    return box_distance2(q, b.lo, b.hi);
}

// The nearest primitive to q (engine units), starting from `hit` (ClosestHit::none(),
// or a primitive already known, which only speeds the search up). `visited`, when given,
// counts the nodes and leaves searched. A tree deeper than the stack leaves the answer
// unknown: distance NaN.
template <typename T, typename Boxes>
__host__ __device__ __forceinline__ ClosestHit nearest_primitive(ClosestPointParams<T> const& params,
                                                                 Boxes const& boxes, Vec3 const& q,
                                                                 ClosestHit hit,
                                                                 uint32_t* visited) {
    uint32_t searched = 0;
    float limit2 = search_limit2(hit.distance2);
    if (params.num_primitives <= 32u) {  // one leaf (or none) and no tree
        if (params.num_primitives != 0) {
            search_leaf(params, boxes, 0u, q, hit, limit2);
            searched = 1;
        }
        if (visited != nullptr) {
            *visited = searched;
        }
        return hit;
    }
    SearchLevel stack[TRAVERSAL_MAX_LEVELS];
    uint32_t size = 0;
    uint32_t node = 0;  // the root, searched whatever its box
    for (;;) {
        // Children of `node` within reach, nearest first (insertion into at most 8).
        ++searched;
        float near2[8];
        uint32_t slots[8];
        uint32_t count = 0;
        uint32_t const meta = params.nodes[node].child_meta;
        for (uint32_t slot = 0; slot < 8; ++slot) {
            if (((meta >> (2u * slot)) & 3u) == 0u) {
                continue;
            }
            uint32_t child;
            bool is_leaf;
            float const d2 = child_distance2(params.nodes, params.leaf_pointers, boxes, node,
                                             slot, q, child, is_leaf);
            if (d2 > limit2) {
                continue;
            }
            uint32_t k = count++;
            while (k > 0 && near2[k - 1] > d2) {
                near2[k] = near2[k - 1];
                slots[k] = slots[k - 1];
                --k;
            }
            near2[k] = d2;
            slots[k] = slot;
        }
        if (count != 0) {
            if (size == TRAVERSAL_MAX_LEVELS) {
                hit.distance2 = NAN;  // only a tree deeper than construction allows
                break;
            }
            uint32_t order = 0;
            for (uint32_t k = count; k-- > 0;) {
                order = order << 3 | slots[k];
            }
            stack[size++] = {node, count << 28 | order};
        }
        // The next child within reach: leaves are searched at once, a node descended into.
        bool descend = false;
        while (size != 0 && !descend) {
            SearchLevel& level = stack[size - 1];
            uint32_t const remaining = level.pending >> 28;
            if (remaining == 0) {
                --size;
                continue;
            }
            uint32_t const slot = level.pending & 7u;
            level.pending = (remaining - 1) << 28 | ((level.pending & 0x0FFFFFFFu) >> 3);
            uint32_t child;
            bool is_leaf;
            float const d2 = child_distance2(params.nodes, params.leaf_pointers, boxes,
                                             level.node, slot, q, child, is_leaf);
            if (d2 > limit2) {
                --size;  // the rest of this level is farther still
                continue;
            }
            if (is_leaf) {
                ++searched;
                search_leaf(params, boxes, child, q, hit, limit2);
            } else {
                node = child;
                descend = true;
            }
        }
        if (!descend) {
            break;
        }
    }
    if (visited != nullptr) {
        *visited = searched;
    }
    return hit;
}

// Where a search starts: nothing found yet, and nothing farther than max_distance wanted.
template <typename T>
__host__ __device__ __forceinline__ ClosestHit search_start(ClosestPointParams<T> const& params) {
    ClosestHit hit = ClosestHit::none();
    float const reach = to_engine_length(params.max_distance, params.engine_scale);
    if (reach < INFINITY) {
        hit.distance2 = reach * reach;
    }
    return hit;
}

// The hit at primitive `position` itself (the native search's starting guess).
template <typename T>
__host__ __device__ __forceinline__ ClosestHit hit_at(ClosestPointParams<T> const& params,
                                                      uint32_t position, Vec3 const& q) {
    T const primitive = T::load(params.geometry, position, params.num_primitives);
    return {distance2_to(primitive, q), position, params.sorted_indices[position]};
}

// Writes query i's results from its hit (q in engine units). No primitive within
// max_distance (an empty engine: +inf): max_distance, a NaN point and index -1; a query that is not finite (or a search that could not finish):
// NaN, a NaN point and -1.
template <typename T>
__host__ __device__ __forceinline__ void write_closest(ClosestPointParams<T> const& params,
                                                       uint32_t i, Vec3 const& q, bool finite,
                                                       ClosestHit const& hit) {
    float distance = NAN;
    Vec3 point{NAN, NAN, NAN};
    int64_t index = -1;
    if (finite && hit.position == 0xFFFFFFFFu && hit.distance2 == hit.distance2) {
        distance = params.max_distance;  // nothing within it (+inf for an empty engine)
    } else if (finite && hit.distance2 == hit.distance2) {
        T const primitive = T::load(params.geometry, hit.position, params.num_primitives);
        Vec3 const p = closest_point_on(primitive, q);
        // Divided by the engine scale, a power of two, as an exponent shift: exact (its
        // reciprocal may not be a normal float).
        int const shift = -ilogbf(params.engine_scale);
        distance = ldexpf(sqrtf(norm2(q - p)), shift);
        point = {ldexpf(p.x, shift), ldexpf(p.y, shift), ldexpf(p.z, shift)};
        index = static_cast<int64_t>(hit.index);
    }
    params.distance[i] = distance;
    if (params.points != nullptr) {
        params.points[3 * static_cast<uint64_t>(i) + 0] = point.x;
        params.points[3 * static_cast<uint64_t>(i) + 1] = point.y;
        params.points[3 * static_cast<uint64_t>(i) + 2] = point.z;
    }
    if (params.indices != nullptr) {
        params.indices[i] = index;
    }
}

// ---------------------------------------------------------------------------------------
// Signed distances: the distance, negative where w > 1/2 (inside).
//
// The sign needs only w's side of 1/2. w is first evaluated with the coarse accuracy
// SIGN_COARSE_BETA (much cheaper than the default beta); only where it lies within
// SIGN_MARGIN of 1/2 is w evaluated again at the caller's beta, and the sign taken from
// that. The margin bounds how far the coarse value may lie from the value at the caller's
// beta (at least the default): measured by bench/bench_signed_distance on a closed
// 52,000-triangle scan, a 1,000,000-triangle torus and a 1,000,000-point torus cloud, with
// queries in their boxes and near their surfaces, the largest difference is 1.4e-2,
// 2.0e-2 and 2.5e-2 (single groups at the coarse test's edge); the margin is four times
// the largest. (A guaranteed bound exists, the remainder of the expansion's series over
// each accepted group's absolute area, but it is too loose to decide anything at a
// useful beta: near a surface it exceeds 1/2.)
// Where the coarse value lies farther than the margin from 1/2, it is on the same side as
// the value at the caller's beta, so the sign is compute's wherever compute's w is not
// within the margin's slack of 1/2. A caller's beta at or below the coarse one is used
// directly.
inline constexpr float SIGN_COARSE_BETA = 1.5f;
inline constexpr float SIGN_MARGIN = 0.1f;

// Everything a signed-distance query reads and writes: the closest-point search (its
// distance output is the execution's own scratch) and compute's walk at the caller's
// beta (resolved; its output unset), over the same queries.
template <typename T>
struct SignedDistanceParams {
    ClosestPointParams<T> closest;
    ComputeWindingNumbersParams<T> winding;
    float* output;  // one signed distance per query
};

// Whether a coarse w leaves the side of 1/2 open (false for NaN: a non-finite query,
// whose distance is NaN anyway).
__host__ __device__ __forceinline__ bool sign_needs_refinement(float coarse_w) {
    return fabsf(coarse_w - 0.5f) <= SIGN_MARGIN;
}

// The distance clamped to `max_distance`, negative where w > 1/2.
__host__ __device__ __forceinline__ float signed_distance_value(float distance, float w,
                                                               float max_distance) {
    float const clamped = distance > max_distance ? max_distance : distance;
    return w > 0.5f ? -clamped : clamped;
}

}  // namespace vortan
