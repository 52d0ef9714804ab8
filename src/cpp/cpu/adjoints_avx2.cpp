// The native walk of the sources for processors with AVX2, FMA and F16C (compiled with
// -mavx2 -mfma -mf16c; only called after simd_level() found them): the walk of
// kernels/adjoints.cuh with its fmaf as instructions and the charges of a near leaf eight
// at a time, through the same per-pair terms (instantiated over eight-float vectors).
//
// Everything this source takes from the shared headers is force-inlined: no copy of a
// shared inline function compiled for AVX2 is left for the linker to pick for code that
// must run on any x86-64 (scripts/check: `nm -C` of this object lists no weak symbols).
#include "cpu/adjoints.h"

#include <immintrin.h>
#include <sleef.h>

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

// The lane operations of the per-pair terms (kernels/adjoints.cuh's FloatLanes).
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
};

// Adds the staged nodes' terms to `acc`, per lane, and empties the stage. The lanes past
// the staged ones repeat the first node and are left out of the sum.
template <typename T>
inline void add_staged(vf* acc, T const& source, StagedNodes& stage, AdjointKind kind) {
    vi lane_index;
    for (int i = 0; i < kWidth; ++i) lane_index[i] = i;
    for (uint32_t k = stage.count; k < static_cast<uint32_t>(kWidth); ++k) {
        for (int f = 0; f < 13; ++f) stage.rows[f][k] = stage.rows[f][0];
    }
    vf row[13];
    for (int f = 0; f < 13; ++f) row[f] = load(stage.rows[f]);
    LaneMoments<vf> const node{{row[0], row[1], row[2]},
                               row[3],
                               {row[4], row[5], row[6]},
                               {row[7], row[8], row[9], row[10], row[11], row[12]}};
    Lane3<vf> d[kAdjointValues<T> / 3];
    far_adjoint_terms<VectorLanes>(node, source, kind, d);
    vi const live = lane_index < static_cast<int>(stage.count);
    for (uint32_t v = 0; v < kAdjointValues<T> / 3; ++v) {
        acc[3 * v + 0] += live ? d[v].x : vf{};
        acc[3 * v + 1] += live ? d[v].y : vf{};
        acc[3 * v + 2] += live ? d[v].z : vf{};
    }
    stage.count = 0;
}

// source_adjoint (kernels/adjoints.cuh) with the far nodes taken eight at a time, the near
// leaves' charges eight at a time, and the lanes summed at the end.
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
        StagedNodes stage;
        vf acc[kAdjointValues<T>] = {};
        uint32_t stack[kChargeStackDepth];
        uint32_t depth = 0;
        if (p.num_charges != 0) {
            stack[depth++] = 0;
        }
        // Near leaves found one after the other are often neighbours in Morton order: their
        // charges are summed as one run, in full vectors.
        uint32_t run_first = 0, run_count = 0;
        bool overflow = false;
        while (depth > 0) {
            uint32_t const index = stack[--depth];
            ChargeNode const& node = p.nodes[index];
            if (charge_node_is_far(node, centre, radius, p.beta, p.clearance)) {
                stage.add(node);
                if (stage.count == static_cast<uint32_t>(kWidth)) {
                    add_staged(acc, source, stage, p.kind);
                }
            } else if (node.count <= kChargeLeafSize) {
                if (node.first != run_first + run_count) {
                    add_near_leaf(acc, source, lanes, run_first, run_count, p.lambda, p.kind);
                    run_first = node.first;
                    run_count = 0;
                }
                run_count += node.count;
            } else if (depth + 2 > kChargeStackDepth) {
                overflow = true;
                break;
            } else {
                BinaryNode const children = p.topology[index];
                stack[depth++] = children.right;
                stack[depth++] = children.left;
            }
        }
        add_near_leaf(acc, source, lanes, run_first, run_count, p.lambda, p.kind);
        if (stage.count != 0) {
            add_staged(acc, source, stage, p.kind);
        }
        float sums[kAdjointValues<T>];
        for (uint32_t k = 0; k < kAdjointValues<T>; ++k) {
            sums[k] = overflow ? NAN : lane_sum(acc[k]);
        }
        store_adjoint(p, position, sums);
    }
}

}  // namespace

void walk_sources_avx2(SourceAdjointParams<PointNormal> const& p, ChargeLanes const& lanes,
                       uint32_t begin, uint32_t end) {
    walk(p, lanes, begin, end);
}

void walk_sources_avx2(SourceAdjointParams<Triangle> const& p, ChargeLanes const& lanes,
                       uint32_t begin, uint32_t end) {
    walk(p, lanes, begin, end);
}

}  // namespace vortan::cpu
