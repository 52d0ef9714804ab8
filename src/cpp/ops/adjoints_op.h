// Vector-Jacobian products of the winding numbers with respect to the sources: for a loss
// with gradient g_q at query q, every source receives sum_q g_q dw(q)/d(its parameters).
//
// A source's sum over the queries is itself an N-body sum: the charges g_q at the queries
// make the field F(x) = sum_q g_q (x - q) / (4 pi |x - q|^3) (minus the gradient of their
// potential), and since a point's contribution n . (p - q) / (4 pi |p - q|^3) is linear in
// its scaled normal n,
//     dL/dn = F(p),            dL/dp = J_F(p)^T n      (J_F the Jacobian of F, symmetric),
// and a triangle's sum is the flux of F through it. The charges are grouped in a tree over
// the queries (ChargeNode): a node far enough from a source is replaced by its moments up
// to second order about its centre, nearer queries are summed exactly with the derivatives
// of the very terms compute sums. Each source walks the tree on its own and writes only its
// own result, so the sums do not depend on the thread count or order.
//
// Everything here is in engine units (engine_units.h); the callers bring the results back.
#pragma once

#include "binary_node.h"
#include "engine_units.h"
#include "geometry.h"
#include "platform.h"
#include "vec3.h"
#include "ops/common.h"
#include "ops/traversal_op.h"

#include <cmath>
#include <cstdint>
#include <type_traits>

namespace vortan {

// A node of at most this many queries is summed exactly when it is near.
inline constexpr uint32_t CHARGE_LEAF_SIZE = 16;

// One query of the tree: its position (engine units) and its charge g_q.
struct Charge {
    float x, y, z, g;
};

// A node of the tree over the queries: the binary radix tree over the charges in Morton
// order (binary_node.h's numbering, one leaf per charge), whose nodes of at most
// CHARGE_LEAF_SIZE charges end the walk. It holds the charges first .. first + count - 1.
// Moments about `centre` (the mean of its queries), with s = q - centre: m0 = sum g,
// m1 = sum g s, m2 = sum g s s^T (entries xx xy xz yy yz zz).
struct ChargeNode {
    Vec3 centre;
    float radius;  // at least the largest |q - centre| over its queries
    float m0;
    Vec3 m1;
    float m2[6];
    uint32_t first;
    uint32_t count;
    Vec3 lo, hi;  // the box of its queries
};

// What a product differentiates with respect to.
enum class AdjointKind : uint32_t { normals = 0, positions = 1 };

// A charge node may replace its queries for a source at `x` of radius `source_radius`
// (0 for a point, the largest vertex distance from the centroid for a triangle) when the
// source lies farther than beta times the two radii together from its centre, and, for
// points, no query of it comes within the regularisation's clearance (-1 for none): the
// moments carry the undamped kernel. `Node`: a ChargeNode, or any record of its centre and
// radius (the native walk's compact copy).
template <typename Node>
__host__ __device__ __forceinline__ bool charge_node_is_far(Node const& node, Vec3 const& x,
                                                            float source_radius, float beta,
                                                            float clearance) {
    float const d2 = (x - node.centre).length2();
    float const reach = beta * (node.radius + source_radius);
    float const near_edge = node.radius + clearance;
    return d2 > reach * reach && (clearance < 0.0f || d2 > near_edge * near_edge);
}

// The terms below (a far node's, a pair's) are written once over a lane type S: float on
// both executions, a vector of floats in the native AVX2 walk (cpu/adjoints_avx2.cpp),
// where each lane holds another node or query. `L` supplies the operations that differ: sqrt, erf,
// exp2, select(mask, a, b) and any(mask) (FloatLanes for float). Branches become selects,
// so a lane's value is the same as the branch it would have taken.
struct FloatLanes {
    __host__ __device__ __forceinline__ static float sqrt(float x) { return sqrtf(x); }
    __host__ __device__ __forceinline__ static float erf(float x) { return erff(x); }
    __host__ __device__ __forceinline__ static float exp2(float x) { return exp2f(x); }
    __host__ __device__ __forceinline__ static float select(bool m, float a, float b) {
        return m ? a : b;
    }
    __host__ __device__ __forceinline__ static bool any(bool m) { return m; }
};

// A Vec3 per lane, with plain products and sums, for the vector lanes; one lane is a Vec3
// itself (vec3.h), whose operations these repeat.
template <typename S>
struct LaneVec3 {
    S x, y, z;
    __host__ __device__ __forceinline__ LaneVec3 operator+(LaneVec3 const& o) const {
        return {x + o.x, y + o.y, z + o.z};
    }
    __host__ __device__ __forceinline__ LaneVec3 operator-(LaneVec3 const& o) const {
        return {x - o.x, y - o.y, z - o.z};
    }
    __host__ __device__ __forceinline__ LaneVec3 operator*(S const& s) const {
        return {x * s, y * s, z * s};
    }
    __host__ __device__ __forceinline__ S dot(LaneVec3 const& o) const {
        return x * o.x + y * o.y + z * o.z;
    }
    __host__ __device__ __forceinline__ static LaneVec3 cross(LaneVec3 const& a,
                                                              LaneVec3 const& b) {
        return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
    }
};

template <typename S>
struct Lane3Of {
    using type = LaneVec3<S>;
};
template <>
struct Lane3Of<float> {
    using type = Vec3;
};
template <typename S>
using Lane3 = typename Lane3Of<S>::type;

template <typename S>
__host__ __device__ __forceinline__ Lane3<S> broadcast(Vec3 const& v) {
    return {S{} + v.x, S{} + v.y, S{} + v.z};
}

// A charge node's moments (ChargeNode), one node per lane.
template <typename S>
struct LaneMoments {
    Lane3<S> centre;
    S m0;
    Lane3<S> m1;
    S m2[6];
};

__host__ __device__ __forceinline__ LaneMoments<float> moments_of(ChargeNode const& node) {
    return {node.centre,
            node.m0,
            node.m1,
            {node.m2[0], node.m2[1], node.m2[2], node.m2[3], node.m2[4], node.m2[5]}};
}

// F(x) from a node's moments: the monopole, dipole and quadrupole terms of
// sum_q g_q (x - q) / |x - q|^3 about the centre, times 1 / (4 pi). With r = x - centre:
//   m0 r / r^3 + (3 (m1 . r) r - r^2 m1) / r^5
//   + (15 (r . m2 r) r / r^2 - 3 (2 m2 r + tr(m2) r)) / (2 r^5)
// When `n` is given, also J_F(x) n (J_F symmetric) from the same moments, into `jn`.
template <typename L, typename S>
__host__ __device__ __forceinline__ void charge_node_field(LaneMoments<S> const& node,
                                                           Lane3<S> const& x, Vec3 const* n,
                                                           Lane3<S>& field, Lane3<S>& jn) {
    Lane3<S> const r = x - node.centre;
    S const rho2 = r.dot(r);
    S const inv2 = 1.0f / rho2;
    S const inv1 = L::sqrt(inv2);
    S const inv3 = inv1 * inv2;
    S const inv5 = inv3 * inv2;
    S const inv7 = inv5 * inv2;
    float const k = 0.07957747f;  // 1 / (4 pi)
    S const* m2 = node.m2;
    Lane3<S> const m2r{m2[0] * r.x + m2[1] * r.y + m2[2] * r.z,
                       m2[1] * r.x + m2[3] * r.y + m2[4] * r.z,
                       m2[2] * r.x + m2[4] * r.y + m2[5] * r.z};
    S const trace = m2[0] + m2[3] + m2[5];
    S const rm1 = r.dot(node.m1);
    S const rm2r = r.dot(m2r);
    // Coefficients of r and of m1, m2 r in F.
    S const along_r = node.m0 * inv3 + 3.0f * rm1 * inv5 + 7.5f * rm2r * inv7 - 1.5f * trace * inv5;
    field = (r * along_r - node.m1 * inv3 - m2r * (3.0f * inv5)) * (S{} + k);
    if (n == nullptr) {
        return;
    }
    // J_F n = -H n, H the Hessian of sum g / |x - q|, from the derivative tensors of 1/r:
    //   m0: (3 (r.n) r - r^2 n) / r^5
    //   m1: 15 (r.m1)(r.n) r / r^7 - 3 ((r.m1) n + (m1.n) r + (r.n) m1) / r^5
    //   m2: [105 R2 rn r / r^9 - 15 (R2 n + 2 (r.m2 n) r + 2 rn m2 r + tr rn r) / r^7
    //        + 3 (tr n + 2 m2 n) / r^5] / 2,  R2 = r.m2 r, rn = r.n
    Vec3 const nn = *n;
    S const rn = r.x * nn.x + r.y * nn.y + r.z * nn.z;
    S const m1n = node.m1.x * nn.x + node.m1.y * nn.y + node.m1.z * nn.z;
    Lane3<S> const m2n{m2[0] * nn.x + m2[1] * nn.y + m2[2] * nn.z,
                       m2[1] * nn.x + m2[3] * nn.y + m2[4] * nn.z,
                       m2[2] * nn.x + m2[4] * nn.y + m2[5] * nn.z};
    S const rm2n = r.dot(m2n);
    S const inv9 = inv7 * inv2;
    S const c_r = node.m0 * 3.0f * rn * inv5 + 15.0f * rm1 * rn * inv7 - 3.0f * m1n * inv5 +
                  52.5f * rm2r * rn * inv9 - 15.0f * rm2n * inv7 - 7.5f * trace * rn * inv7;
    S const c_n = S{} - along_r;
    S const c_m1 = -3.0f * rn * inv5;
    S const c_m2r = -15.0f * rn * inv7;
    S const c_m2n = 3.0f * inv5;
    // H n (with the sign of the Hessian), then J_F n = -H n.
    Lane3<S> const hn = r * c_r + Lane3<S>{nn.x * c_n, nn.y * c_n, nn.z * c_n} +
                        node.m1 * c_m1 + m2r * c_m2r + m2n * c_m2n;
    jn = hn * (S{} - k);
}

// Radial factor of the regularised point kernel and its derivative in r divided by r, with
// the branches of PointNormal::contributionToQuery: f = 1/r^3 from t = r/eps >= 2 on,
// S(t)/r^3 below, the constant K below t = 0.1. One square root and one division give
// both: everything else is products of 1/r.
template <typename L, typename S>
__host__ __device__ __forceinline__ void point_radial_factor(S r2, float lambda, S& f,
                                                             S& df_dr_over_r) {
    S const r = L::sqrt(r2);
    S const inv_r = 1.0f / r;
    S const inv_r2 = inv_r * inv_r;
    S const inv_cube = inv_r * inv_r2;
    f = inv_cube;
    df_dr_over_r = (-3.0f * inv_cube) * inv_r2;
    S const t = r * lambda;
    auto const damped = t < 2.0f;  // false for a NaN t
    if (L::any(damped)) {
        S const e = L::exp2((t * t) * -1.442695f);
        S const s = L::erf(t) + (t * -1.1283792f) * e;
        S const ds_dt = 2.2567583f * (t * t) * e;  // 4 / sqrt(pi) t^2 exp(-t^2)
        S const fd = s * inv_cube;
        f = L::select(damped, fd, f);
        df_dr_over_r = L::select(damped, ((ds_dt * lambda) * inv_cube - 3.0f * fd * inv_r) * inv_r,
                                 df_dr_over_r);
        auto const limit = t < 0.1f;
        f = L::select(limit, S{} + (lambda * (lambda * lambda)) * 0.75225276f, f);
        df_dr_over_r = L::select(limit, S{}, df_dr_over_r);
    }
}

// d = p - q for a point p and the lanes' queries q: d/dn of its contribution,
// f(r) d / (4 pi), for AdjointKind::normals; d/dp, (f n + (d . n) f'(r) d / r) / (4 pi),
// for positions. Zero where the contribution is (the point at the query).
template <typename L, typename S>
__host__ __device__ __forceinline__ Lane3<S> point_pair_derivative(Lane3<S> const& d,
                                                                   Vec3 const& normal,
                                                                   float lambda,
                                                                   AdjointKind kind) {
    S const r2 = d.dot(d);
    S f, df_dr_over_r;
    point_radial_factor<L>(r2, lambda, f, df_dr_over_r);
    Lane3<S> out;
    if (kind == AdjointKind::normals) {
        out = d * (f * 0.07957747f);
    } else {
        S const radial = (d.x * normal.x + d.y * normal.y + d.z * normal.z) * df_dr_over_r;
        out = Lane3<S>{f * normal.x, f * normal.y, f * normal.z} + d * radial;
        out = out * (S{} + 0.07957747f);
    }
    auto const at_point = r2 < 1e-18f;
    return {L::select(at_point, S{}, out.x), L::select(at_point, S{}, out.y),
            L::select(at_point, S{}, out.z)};
}

// d/dv0, d/dv1, d/dv2 of a triangle's contribution atan2(N, D) / (2 pi) at the lanes'
// queries q, with a = v0 - q, b = v1 - q, c = v2 - q, N = a . (b x c),
// D = |a||b||c| + (a.b)|c| + (a.c)|b| + (b.c)|a|: (D dN - N dD) / (N^2 + D^2) / (2 pi).
// Zero where the triangle subtends no solid angle (N and D both 0), as its contribution
// is held there.
template <typename L, typename S>
__host__ __device__ __forceinline__ void triangle_pair_derivatives(Lane3<S> const& a,
                                                                   Lane3<S> const& b,
                                                                   Lane3<S> const& c,
                                                                   Lane3<S> d[3]) {
    S const la = L::sqrt(a.dot(a));
    S const lb = L::sqrt(b.dot(b));
    S const lc = L::sqrt(c.dot(c));
    Lane3<S> const bxc = Lane3<S>::cross(b, c);
    S const numerator = a.dot(bxc);
    S const ab = a.dot(b);
    S const ac = a.dot(c);
    S const bc = b.dot(c);
    S const denominator = la * lb * lc + ab * lc + ac * lb + bc * la;
    S const norm2 = numerator * numerator + denominator * denominator;
    auto const subtends = norm2 > 0.0f;
    S const scale = L::select(subtends, 0.15915494f / norm2, S{});
    S const dn = denominator * scale;
    S const nn = -numerator * scale;
    // dD/da = a/|a| (|b||c| + b.c) + |c| b + |b| c, and cyclically.
    Lane3<S> const dda = a * ((lb * lc + bc) / la) + b * lc + c * lb;
    Lane3<S> const ddb = b * ((la * lc + ac) / lb) + a * lc + c * la;
    Lane3<S> const ddc = c * ((la * lb + ab) / lc) + a * lb + b * la;
    d[0] = bxc * dn + dda * nn;
    d[1] = Lane3<S>::cross(c, a) * dn + ddb * nn;
    d[2] = Lane3<S>::cross(a, b) * dn + ddc * nn;
    for (int v = 0; v < 3; ++v) {
        d[v] = {L::select(subtends, d[v].x, S{}), L::select(subtends, d[v].y, S{}),
                L::select(subtends, d[v].z, S{})};
    }
}

// A triangle's far-field sum from one charge node: its winding-number contributions are the
// flux of F through it, taken by the edge-midpoint rule (exact for a quadratic field),
// L = n . (F(m01) + F(m12) + F(m02)) / 3 with n the scaled normal; its derivatives:
//   dL/dv_k = (v_{k+1} - v_{k+2}) x Fbar / 2 + (J_F(m) n over the two edges at v_k) / 6.
template <typename L, typename S>
__host__ __device__ __forceinline__ void triangle_far_derivatives(LaneMoments<S> const& node,
                                                                 Triangle const& t,
                                                                 Lane3<S> d[3]) {
    Vec3 const n = t.get_scaled_normal();
    Lane3<S> f01, j01, f12, j12, f02, j02;
    charge_node_field<L>(node, broadcast<S>((t.v0 + t.v1) * 0.5f), &n, f01, j01);
    charge_node_field<L>(node, broadcast<S>((t.v1 + t.v2) * 0.5f), &n, f12, j12);
    charge_node_field<L>(node, broadcast<S>((t.v0 + t.v2) * 0.5f), &n, f02, j02);
    Lane3<S> const half_mean = (f01 + f12 + f02) * (S{} + 0.5f / 3.0f);
    S const sixth = S{} + 1.0f / 6.0f;
    d[0] = Lane3<S>::cross(broadcast<S>(t.v1 - t.v2), half_mean) + (j01 + j02) * sixth;
    d[1] = Lane3<S>::cross(broadcast<S>(t.v2 - t.v0), half_mean) + (j01 + j12) * sixth;
    d[2] = Lane3<S>::cross(broadcast<S>(t.v0 - t.v1), half_mean) + (j12 + j02) * sixth;
}

// A source's terms from one far node (per lane): a point's d/dn (F) or d/dp (J_F n) into
// d[0], a triangle's d/dv0 .. d/dv2 into d[0 .. 2].
template <typename L, typename T, typename S>
__host__ __device__ __forceinline__ void far_adjoint_terms(LaneMoments<S> const& node,
                                                           T const& source, AdjointKind kind,
                                                           Lane3<S>* d) {
    if constexpr (std::is_same_v<T, PointNormal>) {
        Lane3<S> field, jn;
        bool const normals = kind == AdjointKind::normals;
        charge_node_field<L>(node, broadcast<S>(source.position),
                             normals ? nullptr : &source.normal, field, jn);
        d[0] = normals ? field : jn;
    } else {
        triangle_far_derivatives<L>(node, source, d);
    }
}

// ---------------------------------------------------------------------------------------
// The tree over the queries, built the same way by both executions: the charges of the
// finite queries with a non-zero gradient, in query order, stably sorted by the Morton codes
// of their positions inside their own box; the binary radix tree over them
// (build_binary_topology, one leaf per charge), so that every node splits where its codes
// do and stays compact; the moments of a node of at most CHARGE_LEAF_SIZE charges from its
// charges (charge_node_of), larger ones translated from their two children.

// Grows a radius by a few float steps, so that every charge stays inside the rounded one.
__host__ __device__ __forceinline__ float charge_radius(float r2) {
    return sqrtf(r2) * 1.000002f;
}

// The Morton code of a charge inside the box from `lo` with `cells` cells per unit (2^21
// cells over the box's largest side).
struct ChargeCode {
    Vec3 lo;
    float cells;
    __host__ __device__ __forceinline__ uint64_t operator()(Charge const& c) const {
        auto cell = [this](float v, float low) {
            return static_cast<uint32_t>(fminf((v - low) * cells, 2097151.0f));
        };
        return morton3D_63bit(cell(c.x, lo.x), cell(c.y, lo.y), cell(c.z, lo.z));
    }
};

// Query i's charge in engine units; `keep` is false for a query that takes no part: a
// NaN or infinite coordinate (its winding number is NaN, and it is in no walk) or a zero
// gradient (it adds nothing).
__host__ __device__ __forceinline__ Charge charge_of_query(Vec3 const& q, float g,
                                                           float engine_scale, bool& keep) {
    keep = is_finite_point(q) && g != 0.0f;
    Vec3 const p = to_engine_units(q, engine_scale);
    return {p.x, p.y, p.z, g};
}

// A leaf of charges first .. first + count - 1.
__host__ __device__ __forceinline__ ChargeNode charge_leaf_node(Charge const* charges,
                                                                uint32_t first, uint32_t count) {
    ChargeNode node{};
    Vec3 sum{0.0f, 0.0f, 0.0f};
    for (uint32_t i = 0; i < count; ++i) {
        Charge const c = charges[first + i];
        sum = sum + Vec3{c.x, c.y, c.z};
    }
    node.centre = sum * (1.0f / float(count));
    node.first = first;
    node.count = count;
    node.lo = node.hi = Vec3{charges[first].x, charges[first].y, charges[first].z};
    float radius2 = 0.0f;
    for (uint32_t i = 0; i < count; ++i) {
        Charge const c = charges[first + i];
        node.lo = {fminf(node.lo.x, c.x), fminf(node.lo.y, c.y), fminf(node.lo.z, c.z)};
        node.hi = {fmaxf(node.hi.x, c.x), fmaxf(node.hi.y, c.y), fmaxf(node.hi.z, c.z)};
        Vec3 const s = Vec3{c.x, c.y, c.z} - node.centre;
        node.m0 += c.g;
        node.m1 = node.m1 + s * c.g;
        node.m2[0] += c.g * (s.x * s.x);
        node.m2[1] += c.g * (s.x * s.y);
        node.m2[2] += c.g * (s.x * s.z);
        node.m2[3] += c.g * (s.y * s.y);
        node.m2[4] += c.g * (s.y * s.z);
        node.m2[5] += c.g * (s.z * s.z);
        radius2 = fmaxf(radius2, s.length2());
    }
    node.radius = charge_radius(radius2);
    return node;
}

// Adds `child`'s moments, translated to `parent`'s centre, to `parent`'s.
__host__ __device__ __forceinline__ void add_translated(ChargeNode& parent, ChargeNode const& child) {
    Vec3 const d = child.centre - parent.centre;
    parent.m0 += child.m0;
    parent.m1 = parent.m1 + child.m1 + d * child.m0;
    float const dv[3] = {d.x, d.y, d.z};
    float const m1[3] = {child.m1.x, child.m1.y, child.m1.z};
    int const pair_a[6] = {0, 0, 0, 1, 1, 2};
    int const pair_b[6] = {0, 1, 2, 1, 2, 2};
    for (int p = 0; p < 6; ++p) {
        int const a = pair_a[p];
        int const b = pair_b[p];
        parent.m2[p] += child.m2[p] + (m1[a] * dv[b] + dv[a] * m1[b]) + child.m0 * (dv[a] * dv[b]);
    }
    parent.radius = fmaxf(parent.radius, (d.length() + child.radius) * 1.000002f);
}

// The largest squared distance from `centre` of the charges first + lane, first + lane +
// lanes, ... of first .. first + count - 1: the exact radius of a node, taken by one thread
// (lanes = 1) or shared among a warp's lanes. A node's bounds from its children can be far
// looser, and the walk's near work grows with the cube of the radius.
__host__ __device__ __forceinline__ float charge_radius2(Charge const* charges, uint32_t first,
                                                         uint32_t count, Vec3 const& centre,
                                                         uint32_t lane, uint32_t lanes) {
    float radius2 = 0.0f;
    for (uint32_t i = lane; i < count; i += lanes) {
        Charge const c = charges[first + i];
        radius2 = fmaxf(radius2, (Vec3{c.x, c.y, c.z} - centre).length2());
    }
    return radius2;
}

// Node `index`'s record from its children's (both set): from its charges when the walk
// ends at it, else translated.
__host__ __device__ __forceinline__ ChargeNode charge_node_of(Charge const* charges,
                                                              ChargeNode const& left,
                                                              ChargeNode const& right);

// An internal node from its two children (left first, whatever order they were made in).
__host__ __device__ __forceinline__ ChargeNode merge_charge_nodes(ChargeNode const& left,
                                                                  ChargeNode const& right) {
    ChargeNode node{};
    node.first = left.first;
    node.count = left.count + right.count;
    node.centre = (left.centre * float(left.count) + right.centre * float(right.count)) *
                  (1.0f / float(node.count));
    add_translated(node, left);
    add_translated(node, right);
    // The children's spheres bound the node's queries, and so does its box: the nearer
    // bound of the two (each alone can be far looser than the other).
    node.lo = {fminf(left.lo.x, right.lo.x), fminf(left.lo.y, right.lo.y), fminf(left.lo.z, right.lo.z)};
    node.hi = {fmaxf(left.hi.x, right.hi.x), fmaxf(left.hi.y, right.hi.y), fmaxf(left.hi.z, right.hi.z)};
    Vec3 const far_corner{fmaxf(node.centre.x - node.lo.x, node.hi.x - node.centre.x),
                          fmaxf(node.centre.y - node.lo.y, node.hi.y - node.centre.y),
                          fmaxf(node.centre.z - node.lo.z, node.hi.z - node.centre.z)};
    node.radius = fminf(node.radius, charge_radius(far_corner.length2()));
    return node;
}

__host__ __device__ __forceinline__ ChargeNode charge_node_of(Charge const* charges,
                                                              ChargeNode const& left,
                                                              ChargeNode const& right) {
    uint32_t const count = left.count + right.count;
    if (count <= CHARGE_LEAF_SIZE) {
        return charge_leaf_node(charges, left.first, count);
    }
    return merge_charge_nodes(left, right);
}

// ---------------------------------------------------------------------------------------
// The walk of one source.

// Values per source: a point's three, a triangle's nine (v0, v1, v2).
template <typename T>
inline constexpr uint32_t ADJOINT_VALUES = std::is_same_v<T, Triangle> ? 9 : 3;

// Everything one product reads and writes.
template <typename T>
struct SourceAdjointParams {
    SoAView<T> geometry;             // Morton-ordered primitives (engine units)
    uint32_t num_primitives;
    uint32_t const* sorted_indices;  // Morton position -> caller's index
    // The tree (the fast form): C charges in Morton order, nodes 2C - 1 and topology C - 1
    // in the binary numbering (only the nodes the walk can reach are filled); none when
    // num_charges is 0.
    Charge const* charges;
    ChargeNode const* nodes;
    BinaryNode const* topology;
    uint32_t num_charges;
    // The queries as given (the exact form): caller's units, one gradient each.
    Vec3 const* queries;
    float const* grad_output;
    uint32_t num_queries;
    float beta;          // resolved
    float lambda;        // 1 / epsilon, engine units
    float clearance;     // regularisation_clearance, engine units
    float engine_scale;
    AdjointKind kind;
    float* output;       // ADJOINT_VALUES<T> per source, caller's order and units
};

// The deepest tree the walk follows (a binary radix tree over 63-bit codes and at most
// 2^32 leaves is shallower); a source whose walk would need more gets NaN.
inline constexpr uint32_t CHARGE_STACK_DEPTH = 128;

// A pair's terms times the query's charge g, added to a source's sums.
template <typename T>
__host__ __device__ __forceinline__ void add_exact_adjoint(float* sums, T const& source,
                                                           Vec3 const& q, float g, float lambda,
                                                           AdjointKind kind) {
    if constexpr (std::is_same_v<T, PointNormal>) {
        Vec3 const d = point_pair_derivative<FloatLanes, float>(source.position - q,
                                                                source.normal, lambda, kind);
        sums[0] += g * d.x;
        sums[1] += g * d.y;
        sums[2] += g * d.z;
    } else {
        Vec3 d[3];
        triangle_pair_derivatives<FloatLanes, float>(source.v0 - q, source.v1 - q,
                                                     source.v2 - q, d);
        for (int v = 0; v < 3; ++v) {
            sums[3 * v + 0] += g * d[v].x;
            sums[3 * v + 1] += g * d[v].y;
            sums[3 * v + 2] += g * d[v].z;
        }
    }
}

template <typename T>
__host__ __device__ __forceinline__ void add_far_adjoint(float* sums, T const& source,
                                                         ChargeNode const& node, AdjointKind kind) {
    Vec3 d[ADJOINT_VALUES<T> / 3];
    far_adjoint_terms<FloatLanes>(moments_of(node), source, kind, d);
    for (uint32_t v = 0; v < ADJOINT_VALUES<T> / 3; ++v) {
        sums[3 * v + 0] += d[v].x;
        sums[3 * v + 1] += d[v].y;
        sums[3 * v + 2] += d[v].z;
    }
}

// Writes a source's sums at its caller's index, in the caller's units: d/dn carries s^2
// of the engine's value, d/dp s (engine_units.h).
template <typename T, typename Sum>
__host__ __device__ __forceinline__ void store_adjoint(SourceAdjointParams<T> const& p,
                                                       uint32_t position, Sum const* sums) {
    float* out = p.output + static_cast<uint64_t>(p.sorted_indices[position]) * ADJOINT_VALUES<T>;
    float const s = p.engine_scale;
    for (uint32_t k = 0; k < ADJOINT_VALUES<T>; ++k) {
        float const value = static_cast<float>(sums[k]);
        out[k] = p.kind == AdjointKind::normals ? (value * s) * s : value * s;
    }
}

// The fast form for the source at Morton position `position`: its walk of the tree,
// depth first, far nodes by their moments, the charges of near leaves exactly.
template <typename T>
__host__ __device__ __forceinline__ void source_adjoint(SourceAdjointParams<T> const& p,
                                                        uint32_t position) {
    T const source = T::load(p.geometry, position, p.num_primitives);
    Vec3 const centre = source.centroid();
    float radius = 0.0f;
    if constexpr (std::is_same_v<T, Triangle>) {
        radius = source.max_distance_to(centre);
    }
    float sums[ADJOINT_VALUES<T>] = {};
    uint32_t stack[CHARGE_STACK_DEPTH];
    uint32_t depth = 0;
    if (p.num_charges != 0) {
        stack[depth++] = 0;
    }
    bool overflow = false;
    while (depth > 0) {
        uint32_t const index = stack[--depth];
        ChargeNode const node = p.nodes[index];
        if (charge_node_is_far(node, centre, radius, p.beta, p.clearance)) {
            add_far_adjoint(sums, source, node, p.kind);
        } else if (node.count <= CHARGE_LEAF_SIZE) {
            for (uint32_t i = 0; i < node.count; ++i) {
                Charge const c = p.charges[node.first + i];
                add_exact_adjoint(sums, source, Vec3{c.x, c.y, c.z}, c.g, p.lambda, p.kind);
            }
        } else if (depth + 2 > CHARGE_STACK_DEPTH) {
            overflow = true;
            break;
        } else {
            BinaryNode const children = p.topology[index];
            stack[depth++] = children.right;
            stack[depth++] = children.left;
        }
    }
    if (overflow) {
        for (uint32_t k = 0; k < ADJOINT_VALUES<T>; ++k) {
            sums[k] = NAN;
        }
    }
    store_adjoint(p, position, sums);
}

// The exact form for one source: every finite query in query order, each pair's terms in
// float, their sum in double.
template <typename T>
__host__ __device__ __forceinline__ void source_adjoint_exact(SourceAdjointParams<T> const& p,
                                                              uint32_t position) {
    T const source = T::load(p.geometry, position, p.num_primitives);
    double totals[ADJOINT_VALUES<T>] = {};
    for (uint32_t q = 0; q < p.num_queries; ++q) {
        Vec3 const query = p.queries[q];
        if (!is_finite_point(query)) {
            continue;
        }
        float pair[ADJOINT_VALUES<T>] = {};
        add_exact_adjoint(pair, source, to_engine_units(query, p.engine_scale), p.grad_output[q],
                          p.lambda, p.kind);
        for (uint32_t k = 0; k < ADJOINT_VALUES<T>; ++k) {
            totals[k] += pair[k];
        }
    }
    store_adjoint(p, position, totals);
}

// An indexed mesh's vertex v: the sum of its corners' adjoints (3 floats per corner,
// corner c = 3 triangle + k), taken over by_vertex[starts[v] .. starts[v + 1]) in
// ascending corner order.
__host__ __device__ __forceinline__ void sum_vertex_adjoint(float const* corner_adjoints,
                                                            uint32_t const* starts,
                                                            uint32_t const* by_vertex, uint32_t v,
                                                            float* vertex_adjoints) {
    float sum[3] = {0.0f, 0.0f, 0.0f};
    for (uint32_t k = starts[v]; k < starts[v + 1]; ++k) {
        float const* corner = corner_adjoints + static_cast<uint64_t>(by_vertex[k]) * 3;
        sum[0] += corner[0];
        sum[1] += corner[1];
        sum[2] += corner[2];
    }
    vertex_adjoints[3 * static_cast<uint64_t>(v) + 0] = sum[0];
    vertex_adjoints[3 * static_cast<uint64_t>(v) + 1] = sum[1];
    vertex_adjoints[3 * static_cast<uint64_t>(v) + 2] = sum[2];
}

// What one product asks for, in the caller's terms; both executions take it.
template <typename T>
struct SourceAdjointRequest {
    SoAView<T> geometry;              // Morton-ordered primitives (engine units)
    uint32_t num_primitives;
    uint32_t const* sorted_indices;
    Vec3 const* queries;              // caller's units
    float const* grad_output;         // one value per query
    uint32_t num_queries;
    float beta;                       // resolved; unused by the exact form
    float epsilon;                    // resolved, caller's units (points only)
    float engine_scale;
    AdjointKind kind;                 // normals: points only
    bool exact;
    // An indexed mesh's grad_points: N x 3 indices (caller's triangle order) and the
    // vertex count; the output then holds 3 floats per vertex.
    bool per_vertex;
    uint32_t const* mesh_indices;
    uint32_t num_vertices;
    float* output;                    // caller's order and units
};

// The walk parameters of a request (the tree's arrays left for the caller to set).
template <typename T>
inline SourceAdjointParams<T> adjoint_params(SourceAdjointRequest<T> const& r, float* output) {
    SourceAdjointParams<T> p{};
    p.geometry = r.geometry;
    p.num_primitives = r.num_primitives;
    p.sorted_indices = r.sorted_indices;
    p.queries = r.queries;
    p.grad_output = r.grad_output;
    p.num_queries = r.num_queries;
    p.beta = r.beta;
    float const epsilon = to_engine_length(r.epsilon, r.engine_scale);
    p.lambda = 1.0f / epsilon;
    p.clearance = regularisation_clearance<T>(epsilon);
    p.engine_scale = r.engine_scale;
    p.kind = r.kind;
    p.output = output;
    return p;
}

}  // namespace vortan
