// The native walk of the sources for processors with AVX2, FMA and F16C (compiled with
// -mavx2 -mfma -mf16c; only called after simd_level() found them): the walk of
// ops/adjoints_op.h with its fmaf as instructions and the charges of a near leaf eight
// at a time, through the same per-pair terms (instantiated over eight-float vectors).
//
// Everything this source takes from the shared headers is force-inlined, and what it
// instantiates from the standard library is over its own types: no copy of a shared inline
// function compiled for AVX2 is left for the linker to pick for code that must run on any
// x86-64 (`nm -C` of this object lists no weak symbols).
#include "cpu/adjoints.h"

#include <immintrin.h>
#include <sleef.h>

#include <vector>

namespace vortan::cpu {
namespace {

constexpr int kWidth = 8;
typedef float vf __attribute__((vector_size(4 * kWidth)));
typedef int vi __attribute__((vector_size(4 * kWidth)));

// Halves, then quarters, then the last pair, in registers.
inline float lane_sum(vf v) {
    __m128 const halves = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    __m128 const quarters = _mm_add_ps(halves, _mm_movehl_ps(halves, halves));
    return _mm_cvtss_f32(_mm_add_ss(quarters, _mm_shuffle_ps(quarters, quarters, 1)));
}

inline vf load(float const* p) {
    vf v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

// The lane operations of the per-pair terms (ops/adjoints_op.h's FloatLanes).
struct VectorLanes {
    static vf sqrt(vf x) { return _mm256_sqrt_ps(x); }
    static vf erf(vf x) { return Sleef_erff8_u10avx2(x); }
    static vf exp2(vf x) { return Sleef_exp2f8_u10avx2(x); }
    static vf select(vi m, vf a, vf b) { return m ? a : b; }
    static bool any(vi m) { return !_mm256_testz_si256(__m256i(m), __m256i(m)); }
};

// Adds the charges first .. first + count - 1 (near leaves) times their terms to `acc`,
// per lane.
template <typename T>
inline void add_near_leaf(vf* acc, T const& source, ChargeLanes const& lanes, uint32_t first,
                          uint32_t count, float lambda, AdjointKind kind) {
    vi lane_index;
    for (int i = 0; i < kWidth; ++i) lane_index[i] = i;
    for (uint32_t i = 0; i < count; i += kWidth) {
        uint32_t const at = first + i;
        vf const qx = load(lanes.x + at), qy = load(lanes.y + at), qz = load(lanes.z + at);
        vi const live = lane_index < static_cast<int>(count - i);
        vf const g = load(lanes.g + at);
        if constexpr (std::is_same_v<T, PointNormal>) {
            Lane3<vf> const d = point_pair_derivative<VectorLanes, vf>(
                Lane3<vf>{source.position.x - qx, source.position.y - qy,
                          source.position.z - qz},
                source.normal, lambda, kind);
            acc[0] += live ? g * d.x : vf{};
            acc[1] += live ? g * d.y : vf{};
            acc[2] += live ? g * d.z : vf{};
        } else {
            Lane3<vf> d[3];
            triangle_pair_derivatives<VectorLanes, vf>(
                Lane3<vf>{source.v0.x - qx, source.v0.y - qy, source.v0.z - qz},
                Lane3<vf>{source.v1.x - qx, source.v1.y - qy, source.v1.z - qz},
                Lane3<vf>{source.v2.x - qx, source.v2.y - qy, source.v2.z - qz}, d);
            for (int v = 0; v < 3; ++v) {
                acc[3 * v + 0] += live ? g * d[v].x : vf{};
                acc[3 * v + 1] += live ? g * d[v].y : vf{};
                acc[3 * v + 2] += live ? g * d[v].z : vf{};
            }
        }
    }
}

// Far nodes waiting for a vector: their moments (LaneMoments' 13 floats), node k in lane k.
struct StagedNodes {
    float rows[13][kWidth];
    uint32_t count = 0;

    void add(ChargeNode const& node) {
        float const values[13] = {node.centre.x, node.centre.y, node.centre.z, node.m0,
                                  node.m1.x,     node.m1.y,     node.m1.z,     node.m2[0],
                                  node.m2[1],    node.m2[2],    node.m2[3],    node.m2[4],
                                  node.m2[5]};
        for (int f = 0; f < 13; ++f) rows[f][count] = values[f];
        ++count;
    }

    // The lanes past the staged ones repeat the first node (they are left out of sums).
    void pad() {
        for (uint32_t k = count; k < static_cast<uint32_t>(kWidth); ++k) {
            for (int f = 0; f < 13; ++f) rows[f][k] = rows[f][0];
        }
    }
};

// Adds the terms of the padded block's first `count` nodes to `acc`, per lane.
template <typename T>
inline void add_far_block(vf* acc, T const& source, StagedNodes const& block, AdjointKind kind) {
    vi lane_index;
    for (int i = 0; i < kWidth; ++i) lane_index[i] = i;
    vf row[13];
    for (int f = 0; f < 13; ++f) row[f] = load(block.rows[f]);
    LaneMoments<vf> const node{{row[0], row[1], row[2]},
                               row[3],
                               {row[4], row[5], row[6]},
                               {row[7], row[8], row[9], row[10], row[11], row[12]}};
    Lane3<vf> d[ADJOINT_VALUES<T> / 3];
    far_adjoint_terms<VectorLanes>(node, source, kind, d);
    vi const live = lane_index < static_cast<int>(block.count);
    for (uint32_t v = 0; v < ADJOINT_VALUES<T> / 3; ++v) {
        acc[3 * v + 0] += live ? d[v].x : vf{};
        acc[3 * v + 1] += live ? d[v].y : vf{};
        acc[3 * v + 2] += live ? d[v].z : vf{};
    }
}

template <typename T>
inline void add_staged(vf* acc, T const& source, StagedNodes& stage, AdjointKind kind) {
    stage.pad();
    add_far_block(acc, source, stage, kind);
    stage.count = 0;
}

// One source's sums in progress: per lane, with the far nodes waiting for a vector and
// the run of near charges (near leaves found one after the other are often neighbours in
// Morton order: their charges are summed as one run, in full vectors).
template <typename T>
struct SourceSums {
    vf acc[ADJOINT_VALUES<T>] = {};
    StagedNodes stage;
    uint32_t run_first = 0;
    uint32_t run_count = 0;
    bool overflow = false;
};

// source_adjoint's walk (ops/adjoints_op.h) of the subtree under `root` for the source
// at `centre` of radius `radius`: far nodes by their moments eight at a time, the charges
// of near leaves eight at a time.
template <typename T>
inline void descend(SourceSums<T>& sums, SourceAdjointParams<T> const& p,
                    ChargeLanes const& lanes, T const& source, Vec3 const& centre, float radius,
                    uint32_t root) {
    uint32_t stack[CHARGE_STACK_DEPTH];
    uint32_t depth = 0;
    stack[depth++] = root;
    while (depth > 0) {
        uint32_t const index = stack[--depth];
        ChargeWalkNode const& node = lanes.walk_nodes[index];
        if (charge_node_is_far(node, centre, radius, p.beta, p.clearance)) {
            sums.stage.add(p.nodes[index]);
            if (sums.stage.count == static_cast<uint32_t>(kWidth)) {
                add_staged(sums.acc, source, sums.stage, p.kind);
            }
        } else if (node.count <= CHARGE_LEAF_SIZE) {
            if (node.first != sums.run_first + sums.run_count) {
                add_near_leaf(sums.acc, source, lanes, sums.run_first, sums.run_count, p.lambda,
                              p.kind);
                sums.run_first = node.first;
                sums.run_count = 0;
            }
            sums.run_count += node.count;
        } else if (depth + 2 > CHARGE_STACK_DEPTH) {
            sums.overflow = true;
            return;
        } else {
            stack[depth++] = node.right;
            stack[depth++] = node.left;
        }
    }
}

// Adds what is still waiting and writes the source's sums (NaN after an overflow).
template <typename T>
inline void finish(SourceSums<T>& sums, SourceAdjointParams<T> const& p,
                   ChargeLanes const& lanes, T const& source, uint32_t position) {
    add_near_leaf(sums.acc, source, lanes, sums.run_first, sums.run_count, p.lambda, p.kind);
    if (sums.stage.count != 0) {
        add_staged(sums.acc, source, sums.stage, p.kind);
    }
    float out[ADJOINT_VALUES<T>];
    for (uint32_t k = 0; k < ADJOINT_VALUES<T>; ++k) {
        out[k] = sums.overflow ? NAN : lane_sum(sums.acc[k]);
    }
    store_adjoint(p, position, out);
}

// Each source's own walk of the whole tree.
template <typename T>
void walk(SourceAdjointParams<T> const& p, ChargeLanes const& lanes, uint32_t begin,
          uint32_t end) {
    for (uint32_t position = begin; position < end; ++position) {
        T const source = T::load(p.geometry, position, p.num_primitives);
        Vec3 const centre = source.centroid();
        float radius = 0.0f;
        if constexpr (std::is_same_v<T, Triangle>) {
            radius = source.max_distance_to(centre);
        }
        SourceSums<T> sums;
        if (p.num_charges != 0) {
            descend(sums, p, lanes, source, centre, radius, 0);
        }
        finish(sums, p, lanes, source, position);
    }
}

// Sources per group of the group walk: neighbours in Morton order. The larger the group,
// the more walks share a descent, and the more nodes its sources take by their moments
// that their own walks would have taken higher up (or exactly): a triangle's far terms
// cost about three of a point's, hence its smaller groups (measured, bench_adjoints.py).
template <typename T>
inline constexpr uint32_t kGroupSize = std::is_same_v<T, Triangle> ? 8 : 16;

// A node near a group whose radius is at most this many times the group's is left to
// each source's own walk from it: at such sizes the group's test rejects what most of its
// sources would take whole, and its descent would hand them many small nodes instead
// (measured, bench_adjoints.py).
inline constexpr float kSharedDescentRadius = 2.0f;

// A node's number; a type of this source's own, so that the vector below instantiates
// nothing another source shares (see the top of the file).
struct NodeIndex {
    uint32_t value;
};

// What a group's walk leaves for its sources: the nodes far from all of them (their
// moments, in padded blocks of eight) and the nodes near the group that each source
// walks from on its own.
struct GroupLists {
    std::vector<StagedNodes> far;
    std::vector<NodeIndex> roots;
};

// The walks of sources first .. last - 1, their descent shared down to nodes of about
// the group's size: a node far from each of them (the kernel's test, for every source,
// follows from the group's below) goes to every source by its moments without another
// test; a node near the group and no larger than it (or a leaf) is walked from by each
// source on its own, as in source_adjoint. Each source's terms pass the same test as in
// source_adjoint, so the accuracy is that walk's. Returns false, leaving the sources to
// their own walks, when the group's bounds are not finite or its walk would overflow the
// stack.
template <typename T>
bool walk_group(SourceAdjointParams<T> const& p, ChargeLanes const& lanes, uint32_t first,
                uint32_t last, GroupLists& lists) {
    T sources[kGroupSize<T>];
    Vec3 centres[kGroupSize<T>];
    float radii[kGroupSize<T>];
    uint32_t const count = last - first;
    Vec3 lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
    for (uint32_t s = 0; s < count; ++s) {
        sources[s] = T::load(p.geometry, first + s, p.num_primitives);
        centres[s] = sources[s].centroid();
        radii[s] = 0.0f;
        if constexpr (std::is_same_v<T, Triangle>) {
            radii[s] = sources[s].max_distance_to(centres[s]);
        }
        lo = {fminf(lo.x, centres[s].x), fminf(lo.y, centres[s].y), fminf(lo.z, centres[s].z)};
        hi = {fmaxf(hi.x, centres[s].x), fmaxf(hi.y, centres[s].y), fmaxf(hi.z, centres[s].z)};
    }
    Vec3 const group_centre = (lo + hi) * 0.5f;
    // Every source's centre plus its radius lies within group_radius of group_centre.
    float group_radius = 0.0f;
    for (uint32_t s = 0; s < count; ++s) {
        group_radius = fmaxf(group_radius, (centres[s] - group_centre).length() + radii[s]);
    }
    group_radius *= 1.0001f;  // covers the rounding of the distances above
    if (!(group_radius < INFINITY)) {
        return false;
    }
    // With |x - c| + r <= R for each source (centre x, radius r) and d = |centre - c|:
    // d > beta (r_node + R) + R gives |centre - x| > beta (r_node + r), and
    // d > r_node + clearance + R gives |centre - x| > r_node + clearance. The margin
    // covers the rounding of the group's test.
    lists.far.clear();
    lists.roots.clear();
    uint32_t stack[CHARGE_STACK_DEPTH];
    uint32_t depth = 0;
    if (p.num_charges != 0) {
        stack[depth++] = 0;
    }
    float const shared_radius = kSharedDescentRadius * group_radius;
    while (depth > 0) {
        uint32_t const index = stack[--depth];
        ChargeWalkNode const& node = lanes.walk_nodes[index];
        float const d2 = (node.centre - group_centre).length2();
        float const reach = (p.beta * (node.radius + group_radius) + group_radius) * 1.0001f;
        float const edge = (node.radius + p.clearance + group_radius) * 1.0001f;
        if (d2 > reach * reach && (p.clearance < 0.0f || d2 > edge * edge)) {
            if (lists.far.empty() || lists.far.back().count == static_cast<uint32_t>(kWidth)) {
                lists.far.emplace_back();
            }
            lists.far.back().add(p.nodes[index]);
        } else if (node.count <= CHARGE_LEAF_SIZE || node.radius <= shared_radius) {
            lists.roots.push_back({index});
        } else if (depth + 2 > CHARGE_STACK_DEPTH) {
            return false;
        } else {
            stack[depth++] = node.right;
            stack[depth++] = node.left;
        }
    }
    if (!lists.far.empty()) {
        lists.far.back().pad();
    }
    for (uint32_t s = 0; s < count; ++s) {
        T const& source = sources[s];
        SourceSums<T> sums;
        for (StagedNodes const& block : lists.far) {
            add_far_block(sums.acc, source, block, p.kind);
        }
        for (NodeIndex const root : lists.roots) {
            descend(sums, p, lanes, source, centres[s], radii[s], root.value);
        }
        finish(sums, p, lanes, source, first + s);
    }
    return true;
}

// Groups of kGroupSize from `begin` on (the callers' chunks start at multiples of it, so
// the groups, and the sums, do not depend on the thread count).
template <typename T>
void walk_groups(SourceAdjointParams<T> const& p, ChargeLanes const& lanes, uint32_t begin,
                 uint32_t end) {
    thread_local GroupLists lists;
    for (uint32_t first = begin; first < end; first += kGroupSize<T>) {
        uint32_t const last = end - first > kGroupSize<T> ? first + kGroupSize<T> : end;
        if (!walk_group(p, lanes, first, last, lists)) {
            walk(p, lanes, first, last);
        }
    }
}

}  // namespace

void walk_sources_avx2(SourceAdjointParams<PointNormal> const& p, ChargeLanes const& lanes,
                       uint32_t begin, uint32_t end) {
    walk_groups(p, lanes, begin, end);
}

void walk_sources_avx2(SourceAdjointParams<Triangle> const& p, ChargeLanes const& lanes,
                       uint32_t begin, uint32_t end) {
    walk_groups(p, lanes, begin, end);
}

}  // namespace vortan::cpu
