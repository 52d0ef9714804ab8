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

// Adds the near leaf's charges first .. first + count - 1 times their terms to `acc`,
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

// source_adjoint (kernels/adjoints.cuh) with the near leaves summed per lane and the lanes
// added to the far nodes' sum at the end.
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
        float sums[kAdjointValues<T>] = {};
        vf acc[kAdjointValues<T>] = {};
        uint32_t stack[kChargeStackDepth];
        uint32_t depth = 0;
        if (p.num_charges != 0) {
            stack[depth++] = 0;
        }
        bool overflow = false;
        while (depth > 0) {
            uint32_t const index = stack[--depth];
            ChargeNode const& node = p.nodes[index];
            if (charge_node_is_far(node, centre, radius, p.beta, p.clearance)) {
                add_far_adjoint(sums, source, node, p.kind);
            } else if (node.count <= kChargeLeafSize) {
                add_near_leaf(acc, source, lanes, node.first, node.count, p.lambda, p.kind);
            } else if (depth + 2 > kChargeStackDepth) {
                overflow = true;
                break;
            } else {
                BinaryNode const children = p.topology[index];
                stack[depth++] = children.right;
                stack[depth++] = children.left;
            }
        }
        for (uint32_t k = 0; k < kAdjointValues<T>; ++k) {
            sums[k] = overflow ? NAN : sums[k] + lane_sum(acc[k]);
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
