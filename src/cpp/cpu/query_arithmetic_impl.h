// The body of the native query arithmetic, written once over GCC vector types of
// kWidth floats. Included by one source per instruction set, inside its own namespace,
// after it has defined:
//   constexpr int kWidth;                      lanes per vector
//   vf vector_sqrt(vf), vector_atan2(vf, vf), vector_erf(vf), vector_exp2(vf)
//   vf vector_fma(vf a, vf b, vf c)            a b + c rounded once, per lane
//   vf vector_mul_add(vf a, vf b, vf c)        a b + c, fused where the machine has it
//   float vector_lane_sum(vf v)                the lanes' sum, pairwise in a fixed order
//   bool vector_any(vi mask)                   some lane set (one instruction, not a loop)
//   uint32_t vector_mask_bits(vi mask)         bit k set where lane k is (lanes all 0 or ~0)
//   vf load_low4(float const* p)               p[0 .. 3], zeros above (kWidth >= 4)
//   vf load_two4(float const* p, float const* q)  p[0 .. 3] then q[0 .. 3] (kWidth = 8)
// with vf = float __attribute__((vector_size(4 * kWidth))). Deliberately includes
// nothing from the project (see query_arithmetic.h). The operation order is fixed and
// nothing is contracted (-ffp-contract=off), so a machine gives the same bits every run.


static_assert(8 % kWidth == 0, "a sub-group of a leaf is a whole number of vectors");

// Terms are summed per lane over a call's slots, then across the lanes: a call covers at
// most kMaxSlots (see query_arithmetic.h), so each lane sums few terms in float.

static inline vf load(float const* p) {
    vf v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

static inline vf splat(float s) { return vf{} + s; }

static inline vi lane_indices() {
    vi v;
    for (int i = 0; i < kWidth; ++i) v[i] = i;
    return v;
}

static inline bool any(vi mask) { return vector_any(mask); }

static inline float lane_sum(vf v) { return vector_lane_sum(v); }

// Signed solid angle over 4 pi of each slot's triangle seen from q: 2 atan2(N, D) with
// N = a . (b x c), D = |a||b||c| + (a.b)|c| + (a.c)|b| + (b.c)|a|; 0 where N and D both
// vanish (q on the triangle's boundary, or a degenerate triangle through q).
__attribute__((always_inline)) static inline float triangle_total_of(
    float const* leaf, uint64_t stride, uint32_t slots, uint32_t present, float qx, float qy,
    float qz) {
    vf total{};
    vi const lanes = lane_indices();
    for (uint32_t first = 0; first < slots; first += kWidth) {
        float const* p = leaf + first;
        vf const ax = load(p) - qx, ay = load(p + stride) - qy, az = load(p + 2 * stride) - qz;
        vf const bx = load(p + 3 * stride) - qx, by = load(p + 4 * stride) - qy,
                 bz = load(p + 5 * stride) - qz;
        vf const cx = load(p + 6 * stride) - qx, cy = load(p + 7 * stride) - qy,
                 cz = load(p + 8 * stride) - qz;
        vf const la = vector_sqrt(ax * ax + ay * ay + az * az);
        vf const lb = vector_sqrt(bx * bx + by * by + bz * bz);
        vf const lc = vector_sqrt(cx * cx + cy * cy + cz * cz);
        vf const numerator =
            ax * (by * cz - bz * cy) + ay * (bz * cx - bx * cz) + az * (bx * cy - by * cx);
        vf const ab = ax * bx + ay * by + az * bz;
        vf const ac = ax * cx + ay * cy + az * cz;
        vf const bc = bx * cx + by * cy + bz * cz;
        vf const denominator = la * lb * lc + ab * lc + lb * ac + la * bc;
        vf const w = vector_atan2(numerator, denominator) * 0.15915494f;  // 1 / (2 pi)
        vi const keep = ((numerator != 0.0f) | (denominator != 0.0f)) &
                        ((lanes + static_cast<int>(first)) < static_cast<int>(present));
        total += keep ? w : vf{};
    }
    return lane_sum(total);
}

// Regularised dipoles: 1/r^3 from t = lambda r = 2 on, S(t)/r^3 below with
// S(t) = erf(t) - (2/sqrt(pi)) t exp(-t^2), the r -> 0 limit below t = 0.1; 0 for a point
// within 1e-9 of q.
__attribute__((always_inline)) static inline float point_total_of(
    float const* leaf, uint64_t stride, uint32_t slots, uint32_t present, float qx, float qy,
    float qz, float lambda) {
    vf total{};
    vi const lanes = lane_indices();
    vf const limit = splat((lambda * (lambda * lambda)) * 0.75225276f);  // 4 / (3 sqrt(pi))
    for (uint32_t first = 0; first < slots; first += kWidth) {
        float const* p = leaf + first;
        vf const dx = load(p) - qx, dy = load(p + stride) - qy, dz = load(p + 2 * stride) - qz;
        vf const nx = load(p + 3 * stride), ny = load(p + 4 * stride), nz = load(p + 5 * stride);
        vf const r2 = dx * dx + dy * dy + dz * dz;
        vf const r = vector_sqrt(r2);
        vf const t = r * lambda;
        vf const cube = r2 * r;
        vf f = 1.0f / cube;
        vi const damped = t < 2.0f;  // false for a NaN t
        if (any(damped)) {
            vf const s = vector_erf(t) + (t * -1.1283792f) * vector_exp2((t * t) * -1.442695f);
            f = damped ? s / cube : f;
            f = t < 0.1f ? limit : f;
        }
        vf const c = f * ((dx * nx + dy * ny + dz * nz) * 0.07957747f);  // 1 / (4 pi)
        vi const keep = (r2 >= 1e-18f) & ((lanes + static_cast<int>(first)) < static_cast<int>(present));
        total += keep ? c : vf{};
    }
    return lane_sum(total);
}

static float triangle_total(float const* leaf, uint64_t stride, uint32_t slots, uint32_t present,
                            float qx, float qy, float qz) {
    return triangle_total_of(leaf, stride, slots, present, qx, qy, qz);
}

static float point_total(float const* leaf, uint64_t stride, uint32_t slots, uint32_t present,
                         float qx, float qy, float qz, float lambda) {
    return point_total_of(leaf, stride, slots, present, qx, qy, qz, lambda);
}

// The gradients in q of the slots' solid angles over 4 pi: the boundary's line integral,
// per edge from a to b (relative to q) (a x b)(|a| + |b|) / (|a||b|(|a||b| + a . b)) over
// 4 pi; an edge through q (zero denominator) adds 0. out[0 .. 2] receives the sum.
static void triangle_gradient_total(float const* leaf, uint64_t stride, uint32_t slots,
                                    uint32_t present, float qx, float qy, float qz, float* out) {
    vf gx{}, gy{}, gz{};
    vi const lanes = lane_indices();
    for (uint32_t first = 0; first < slots; first += kWidth) {
        float const* p = leaf + first;
        vf const x[3] = {load(p) - qx, load(p + 3 * stride) - qx, load(p + 6 * stride) - qx};
        vf const y[3] = {load(p + stride) - qy, load(p + 4 * stride) - qy, load(p + 7 * stride) - qy};
        vf const z[3] = {load(p + 2 * stride) - qz, load(p + 5 * stride) - qz,
                         load(p + 8 * stride) - qz};
        vf l[3];
        for (int k = 0; k < 3; ++k) l[k] = vector_sqrt(x[k] * x[k] + y[k] * y[k] + z[k] * z[k]);
        vf ex{}, ey{}, ez{};
#pragma GCC unroll 3
        for (int k = 0; k < 3; ++k) {
            int const m = k == 2 ? 0 : k + 1;
            vf const lab = l[k] * l[m];
            vf const denominator = lab * (lab + (x[k] * x[m] + y[k] * y[m] + z[k] * z[m]));
            vi const edge = denominator != 0.0f;
            vf const factor = edge ? (l[k] + l[m]) / denominator : vf{};
            ex += (y[k] * z[m] - z[k] * y[m]) * factor;
            ey += (z[k] * x[m] - x[k] * z[m]) * factor;
            ez += (x[k] * y[m] - y[k] * x[m]) * factor;
        }
        vi const keep = (lanes + static_cast<int>(first)) < static_cast<int>(present);
        gx += keep ? ex : vf{};
        gy += keep ? ey : vf{};
        gz += keep ? ez : vf{};
    }
    out[0] = lane_sum(gx) * 0.07957747f;  // 1 / (4 pi)
    out[1] = lane_sum(gy) * 0.07957747f;
    out[2] = lane_sum(gz) * 0.07957747f;
}

// The gradients in q of the regularised dipoles, branch by branch: with d = p - q and the
// radial factor f of point_total, -(f n + (f'(r) / r)(d . n) d) / (4 pi), where f'(r) / r
// is -3 / r^5 undamped, (4 / sqrt(pi)) lambda^3 exp(-t^2) / r^2 - 3 S(t) / r^5 damped and 0
// at the limit; 0 for a point within 1e-9 of q. out[0 .. 2] receives the sum.
static void point_gradient_total(float const* leaf, uint64_t stride, uint32_t slots,
                                 uint32_t present, float qx, float qy, float qz, float lambda,
                                 float* out) {
    vf gx{}, gy{}, gz{};
    vi const lanes = lane_indices();
    float const lambda3 = lambda * (lambda * lambda);
    vf const limit = splat(lambda3 * 0.75225276f);  // 4 / (3 sqrt(pi))
    for (uint32_t first = 0; first < slots; first += kWidth) {
        float const* p = leaf + first;
        vf const dx = load(p) - qx, dy = load(p + stride) - qy, dz = load(p + 2 * stride) - qz;
        vf const nx = load(p + 3 * stride), ny = load(p + 4 * stride), nz = load(p + 5 * stride);
        vf const r2 = dx * dx + dy * dy + dz * dz;
        vf const r = vector_sqrt(r2);
        vf const t = r * lambda;
        vf const inverse_cube = 1.0f / (r2 * r);
        vf f = inverse_cube;
        vf g = -3.0f * inverse_cube / r2;  // f'(r) / r
        vi const damped = t < 2.0f;        // false for a NaN t
        if (any(damped)) {
            vf const e = vector_exp2((t * t) * -1.442695f);
            vf const s = vector_erf(t) + (t * -1.1283792f) * e;
            vf const damped_f = s * inverse_cube;
            vf const damped_g = (2.2567583f * lambda3) * e / r2 - 3.0f * damped_f / r2;
            vi const limited = t < 0.1f;
            f = damped ? (limited ? limit : damped_f) : f;
            g = damped ? (limited ? vf{} : damped_g) : g;
        }
        vf const radial = g * (dx * nx + dy * ny + dz * nz);
        vi const keep = (r2 >= 1e-18f) & ((lanes + static_cast<int>(first)) < static_cast<int>(present));
        gx += keep ? f * nx + radial * dx : vf{};
        gy += keep ? f * ny + radial * dy : vf{};
        gz += keep ? f * nz + radial * dz : vf{};
    }
    out[0] = lane_sum(gx) * -0.07957747f;  // -1 / (4 pi)
    out[1] = lane_sum(gy) * -0.07957747f;
    out[2] = lane_sum(gz) * -0.07957747f;
}

// A . u / (4 pi r^2) + (tr B - 3 u^T B u) / (4 pi r^3) + (15 C - 6 V - 3 W) / (4 pi r^4)
// with u = d / r: C = sum S(a,b,j) u_a u_b u_j over all index triples (the mixed pairs,
// stored once, count twice), V = sum S(j,a,a) u_j, W = sum S(a,a,j) u_j. Entry S(p, j)
// of pair p (xx, xy, xz, yy, yz, zz) and normal component j is s[3p + j]. The terms come
// regrouped (query_tree.h): u^T B u from B's symmetric part bs, -(6 V + 3 W) as g . u.
// row(f) is field f of the groups (query_tree.h), read where it is used: copies of the
// terms into arrays went through the stack, in loops the compiler did not unroll.
template <typename Row>
__attribute__((always_inline)) static inline vf expansion_value(Row const& row, vf dx, vf dy,
                                                                vf dz) {
    vf const r2 = dx * dx + dy * dy + dz * dz;
    vf const ir = 1.0f / vector_sqrt(r2);
    vf const ux = dx * ir, uy = dy * ir, uz = dz * ir;

    vf const zero = row(4) * ux + row(5) * uy + row(6) * uz;
    vf const trace = row(7);
    vf const m[6] = {ux * ux, 2.0f * ux * uy, 2.0f * ux * uz,
                     uy * uy, 2.0f * uy * uz, uz * uz};
    vf quad{}, px{}, py{}, pz{};
#pragma GCC unroll 6
    for (int p = 0; p < 6; ++p) {
        quad = quad + row(8 + p) * m[p];
        px = px + row(14 + 3 * p) * m[p];
        py = py + row(15 + 3 * p) * m[p];
        pz = pz + row(16 + 3 * p) * m[p];
    }
    vf const first_order = trace - 3.0f * quad;
    vf const c = px * ux + py * uy + pz * uz;
    vf const second_order = 15.0f * c + (row(32) * ux + row(33) * uy + row(34) * uz);

    vf const k2 = (ir * ir) * 0.07957747f;  // 1 / (4 pi)
    vf const k3 = k2 * ir;
    vf const k4 = k3 * ir;
    return k2 * zero + k3 * first_order + k4 * second_order;
}

// The gradient in q of expansion_value, d = centre - q, u = d / r: with P_p = sum_j S(p,j) u_j
// and the monomials m_p, grad C(u) = sum_p P_p dm_p/du + sum_p S(p, .) m_p; with h the
// coefficients of u in -(6 V + 3 W) and Bs the symmetric part of B, it is the negative over
// 4 pi of
//   (A - 3 (A . u) u) / r^3 + (-6 Bs u + (15 u^T Bs u - 3 tr B) u) / r^4
//   + (15 grad C(u) + h - (105 C(u) + 5 h . u) u) / r^5.
template <typename Row>
__attribute__((always_inline)) static inline void expansion_gradient(Row const& row, vf dx, vf dy,
                                                                     vf dz, vf* out) {
    vf const r2 = dx * dx + dy * dy + dz * dz;
    vf const ir = 1.0f / vector_sqrt(r2);
    vf const ux = dx * ir, uy = dy * ir, uz = dz * ir;

    vf const ax = row(4), ay = row(5), az = row(6);
    vf const zero = ax * ux + ay * uy + az * uz;
    vf const trace = row(7);
    vf const bx = row(8) * ux + row(9) * uy + row(10) * uz;   // Bs u
    vf const by = row(9) * ux + row(11) * uy + row(12) * uz;
    vf const bz = row(10) * ux + row(12) * uy + row(13) * uz;
    vf const quad = bx * ux + by * uy + bz * uz;
    vf const m[6] = {ux * ux, 2.0f * ux * uy, 2.0f * ux * uz,
                     uy * uy, 2.0f * uy * uz, uz * uz};
    vf pu[6];
    vf px{}, py{}, pz{};
#pragma GCC unroll 6
    for (int p = 0; p < 6; ++p) {
        vf const sx = row(14 + 3 * p), sy = row(15 + 3 * p), sz = row(16 + 3 * p);
        pu[p] = sx * ux + sy * uy + sz * uz;
        px = px + sx * m[p];
        py = py + sy * m[p];
        pz = pz + sz * m[p];
    }
    vf const cubic = px * ux + py * uy + pz * uz;
    vf const gcx = 2.0f * (pu[0] * ux + pu[1] * uy + pu[2] * uz) + px;
    vf const gcy = 2.0f * (pu[1] * ux + pu[3] * uy + pu[4] * uz) + py;
    vf const gcz = 2.0f * (pu[2] * ux + pu[4] * uy + pu[5] * uz) + pz;
    vf const hx = row(32), hy = row(33), hz = row(34);
    vf const hu = hx * ux + hy * uy + hz * uz;

    vf const k3 = (ir * ir) * ir * -0.07957747f;  // -1 / (4 pi): the gradient in q
    vf const k4 = k3 * ir;
    vf const k5 = k4 * ir;
    vf const radial = -3.0f * k3 * zero + k4 * (15.0f * quad - 3.0f * trace) -
                      k5 * (105.0f * cubic + 5.0f * hu);
    out[0] = k3 * ax - 6.0f * k4 * bx + k5 * (15.0f * gcx + hx) + radial * ux;
    out[1] = k3 * ay - 6.0f * k4 * by + k5 * (15.0f * gcy + hy) + radial * uy;
    out[2] = k3 * az - 6.0f * k4 * bz + k5 * (15.0f * gcz + hz) + radial * uz;
}

// What a far group adds: its expansion's value (kOut = 1) or the value's gradient in q
// (kOut = 3).
template <int kOut, typename Row>
__attribute__((always_inline)) static inline void expansion_terms(Row const& row, vf dx, vf dy,
                                                                  vf dz, vf* out) {
    if constexpr (kOut == 1) {
        out[0] = expansion_value(row, dx, dy, dz);
    } else {
        expansion_gradient(row, dx, dy, dz, out);
    }
}

// `lanes` consecutive floats of a block row from p, zeros past the row's end.
// (Copies of constant size, which compile to plain loads: a leaf's 4 sub-groups, the root.)
static inline vf load_row(float const* p, uint32_t lanes) {
    if (lanes >= static_cast<uint32_t>(kWidth)) return load(p);
    if (lanes >= 4) return load_low4(p);
    vf v{};
    v[0] = p[0];
    return v;
}

// The far-field test of the kernel (node_approx.cuh) per lane, in the same operations:
// |q - c|^2 as fma(z, z, fma(x, x, y y)) against beta^2 r^2 and, with a clearance, against
// (r + clearance)^2; the far lanes' terms (expansion_terms) evaluated at centre - q and
// accepted where all kOut are finite, added to sum[0 .. kOut - 1] lane by lane. row(f) is
// field f of the vector's groups; bit k of the result stands for lane k.
// The query is one point (Q = float) or one per lane (Q = vf, groups' rows broadcast):
// each lane goes through the same operations either way.
template <int kOut, typename Row, typename Q>
__attribute__((always_inline)) static inline uint32_t far_vector(Row const& row, vi valid,
                                                                 Q qx, Q qy, Q qz,
                                                                 float beta2, float clearance,
                                                                 vf* sum) {
    vf const cx = row(0), cy = row(1), cz = row(2), r = row(3);
    vf const qcx = qx - cx, qcy = qy - cy, qcz = qz - cz;
    vf const d2 = vector_fma(qcz, qcz, vector_fma(qcx, qcx, qcy * qcy));
    vi passes = (d2 > beta2 * (r * r)) & valid;
    if (clearance >= 0.0f) {
        vf const reach = r + clearance;
        passes &= d2 > reach * reach;
    }
    if (!any(passes)) return 0;
    vf terms[kOut];
    expansion_terms<kOut>(row, cx - qx, cy - qy, cz - qz, terms);
    for (int k = 0; k < kOut; ++k) {
        passes &= (terms[k] >= -3.40282347e38f) & (terms[k] <= 3.40282347e38f);  // false for NaN
    }
    for (int k = 0; k < kOut; ++k) {
        sum[k] += passes ? terms[k] : vf{};
    }
    return vector_mask_bits(passes);
}

// One body per block width, so that every loop has a constant count. Lane k takes part
// where bit k of `mask` is set.
template <uint32_t kLanes, int kOut>
static uint32_t far_groups_of(float const* block, uint32_t mask, float qx, float qy, float qz,
                              float beta2, float clearance, float* total) {
    uint32_t accepted = 0;
    vf sum[kOut] = {};
    vi const lane_ids = lane_indices();
    for (uint32_t first = 0; first < kLanes; first += kWidth) {
        float const* p = block + first;
        uint32_t const width = kLanes - first;
        auto const row = [&](int f) { return load_row(p + f * kLanes, width); };
        vi const valid = ((static_cast<int>(mask >> first) >> lane_ids) & 1) != 0;
        accepted |= far_vector<kOut>(row, valid, qx, qy, qz, beta2, clearance, sum) << first;
    }
    for (int k = 0; k < kOut; ++k) total[k] = lane_sum(sum[k]);
    return accepted;
}

template <int kOut>
static uint32_t far_groups_in(float const* block, uint32_t lanes, uint32_t mask, float qx,
                              float qy, float qz, float beta2, float clearance, float* total) {
    switch (lanes) {
        case 8: return far_groups_of<8, kOut>(block, mask, qx, qy, qz, beta2, clearance, total);
        case 4: return far_groups_of<4, kOut>(block, mask, qx, qy, qz, beta2, clearance, total);
        default: return far_groups_of<1, kOut>(block, mask, qx, qy, qz, beta2, clearance, total);
    }
}

template <int kOut>
static uint32_t far_groups(float const* block, uint32_t lanes, uint32_t count, float qx,
                           float qy, float qz, float beta2, float clearance, float* total) {
    return far_groups_in<kOut>(block, lanes, (1u << count) - 1u, qx, qy, qz, beta2, clearance, total);
}

// Two blocks of 4 lanes as one of 8: in one vector where it holds 8 lanes.
template <int kOut>
static uint32_t far_group_pair(float const* first_block, uint32_t first_count,
                               float const* second_block, uint32_t second_count, float qx,
                               float qy, float qz, float beta2, float clearance, float* total) {
    if constexpr (kWidth >= 8) {
        vi const lane_ids = lane_indices();
        vi const valid = ((lane_ids < 4) & (lane_ids < static_cast<int>(first_count))) |
                         ((lane_ids >= 4) & ((lane_ids - 4) < static_cast<int>(second_count)));
        auto const row = [&](int f) { return load_two4(first_block + 4 * f, second_block + 4 * f); };
        vf sum[kOut] = {};
        uint32_t const accepted = far_vector<kOut>(row, valid, qx, qy, qz, beta2, clearance, sum);
        for (int k = 0; k < kOut; ++k) total[k] = lane_sum(sum[k]);
        return accepted;
    } else {
        float first_total[kOut], second_total[kOut];
        uint32_t const accepted =
            far_groups_of<4, kOut>(first_block, (1u << first_count) - 1u, qx, qy, qz, beta2,
                                   clearance, first_total) |
            far_groups_of<4, kOut>(second_block, (1u << second_count) - 1u, qx, qy, qz, beta2,
                                   clearance, second_total) << 4;
        for (int k = 0; k < kOut; ++k) total[k] = first_total[k] + second_total[k];
        return accepted;
    }
}

// far_groups_in over the sub-groups of one leaf (a block of 4 lanes, those in `mask`) for
// 8 cells at once, vectorised across the cells (cell c at qx[c], qy[c], qz[c]): totals[c]
// and accepted[c] are what far_groups_in(block, 4, mask, cell c, ...) writes and returns,
// the same tests and terms in the same operations, summed in the same order (a 4-lane
// block's lane sum, (s0 + s2) + (s1 + s3), in both builds).
static void subgroups_at_cells(float const* block, uint32_t mask, float const* qx,
                               float const* qy, float const* qz, float beta2, float clearance,
                               float* totals, uint32_t* accepted) {
    vi const all = lane_indices() >= 0;
    for (uint32_t first = 0; first < 8; first += kWidth) {
        vf const x = load(qx + first), y = load(qy + first), z = load(qz + first);
        vf s[4];  // a leaf's 4 sub-groups
        uint32_t bits[kWidth] = {};
        for (uint32_t k = 0; k < 4; ++k) {
            s[k] = vf{};
            if (((mask >> k) & 1u) == 0) continue;
            auto const row = [&](int f) { return splat(block[f * 4 + k]); };
            vf sum{};
            uint32_t const passed = far_vector<1>(row, all, x, y, z, beta2, clearance, &sum);
            s[k] = sum;  // 0 + the accepted term, as a lane of far_groups_of sums it
            for (int c = 0; c < kWidth; ++c) bits[c] |= ((passed >> c) & 1u) << k;
        }
        vf const total = (s[0] + s[2]) + (s[1] + s[3]);
        __builtin_memcpy(totals + first, &total, sizeof total);
        for (int c = 0; c < kWidth; ++c) accepted[first + c] = bits[c];
    }
}

// triangle_total (lambda unused) or point_total over one sub-group (8 slots, the first
// `present` of them) at the points c with bit c of `cells` set: out[c], bit for bit what
// one call per point returns, without a call and the slots' set-up per point.
template <bool kPoints>
static void subgroup_totals(float const* __restrict rows, uint64_t stride, uint32_t present,
                            float const* qx, float const* qy, float const* qz, uint32_t cells,
                            float lambda, float* __restrict out) {
    for (uint32_t c = 0; c < 8; ++c) {
        if (((cells >> c) & 1u) == 0) continue;
        if constexpr (kPoints) {
            out[c] = point_total_of(rows, stride, 8, present, qx[c], qy[c], qz[c], lambda);
        } else {
            out[c] = triangle_total_of(rows, stride, 8, present, qx[c], qy[c], qz[c]);
        }
    }
}

static inline vf vector_min(vf a, vf b) { return b < a ? b : a; }
static inline vf vector_max(vf a, vf b) { return b > a ? b : a; }

static void triangle_box_distances(float const* leaf, uint64_t stride, float qx, float qy,
                                   float qz, float* out) {
    vf const zero{};
    for (uint32_t first = 0; first < 32; first += kWidth) {
        float const* p = leaf + first;
        vf const x0 = load(p), y0 = load(p + stride), z0 = load(p + 2 * stride);
        vf const x1 = load(p + 3 * stride), y1 = load(p + 4 * stride), z1 = load(p + 5 * stride);
        vf const x2 = load(p + 6 * stride), y2 = load(p + 7 * stride), z2 = load(p + 8 * stride);
        vf const dx = vector_max(vector_max(vector_min(x0, vector_min(x1, x2)) - qx,
                                            qx - vector_max(x0, vector_max(x1, x2))),
                                 zero);
        vf const dy = vector_max(vector_max(vector_min(y0, vector_min(y1, y2)) - qy,
                                            qy - vector_max(y0, vector_max(y1, y2))),
                                 zero);
        vf const dz = vector_max(vector_max(vector_min(z0, vector_min(z1, z2)) - qz,
                                            qz - vector_max(z0, vector_max(z1, z2))),
                                 zero);
        vf const d2 = dx * dx + dy * dy + dz * dz;
        __builtin_memcpy(out + first, &d2, sizeof d2);
    }
}

// Local expansions (ops/local_expansion.h) of 8 groups about one tile centre: lane k
// of `groups` (field f at groups[8 f + k], the rows of query_tree.h, rows 0 .. 2 replaced by
// (c - t) / s) gives lane k of `local` (coefficient b at local[8 b + k]). The translation of
// local_expansion.h regrouped for the vector unit: with w_alpha = alpha! U_alpha and the
// moments times the sign and 1 / (4 pi) of their factor, L_beta = (1 / beta!) sum_gamma
// M'_gamma w_(beta + gamma), one multiply-add per product; the recurrence's missing
// predecessors are left out when it is unrolled.
struct TranslationConstants {
    float alpha_factorial[LOCAL_KERNEL_TERMS];
    float inverse_beta_factorial[LOCAL_TERMS];
    float moment_sign[LOCAL_MOMENTS];
};
constexpr TranslationConstants make_translation_constants() {
    TranslationConstants c{};
    for (int k = 0; k < LOCAL_KERNEL_TERMS; ++k) {
        MultiIndex const m = LOCAL_TABLES.index[k];
        c.alpha_factorial[k] = float(factorial(m.x) * factorial(m.y) * factorial(m.z));
        if (k < LOCAL_TERMS) c.inverse_beta_factorial[k] = float(1.0 / (factorial(m.x) * factorial(m.y) * factorial(m.z)));
    }
    for (int g = 0; g < LOCAL_MOMENTS; ++g) {
        int const order = LOCAL_TABLES.index[g + 1].x + LOCAL_TABLES.index[g + 1].y + LOCAL_TABLES.index[g + 1].z;
        c.moment_sign[g] = float((order % 2 == 1 ? 1.0 : -1.0) * 0.079577471545947667884);
    }
    return c;
}
inline constexpr TranslationConstants kTranslation = make_translation_constants();

static void tile_local(float const* groups, float inv_s, float* local) {
    constexpr Tables const& t = LOCAL_TABLES;
    for (uint32_t first = 0; first < 8; first += kWidth) {
        auto const row = [&](int f) { return load(groups + 8 * f + first); };
        vf const a[3] = {row(4), row(5), row(6)};
        vf const b_sym[6] = {row(8), row(9), row(10), row(11), row(12), row(13)};
        vf s[18];
        for (int e = 0; e < 18; ++e) s[e] = row(14 + e);
        vf moments[LOCAL_MOMENTS];
        scaled_moments(t, a, b_sym, s, splat(inv_s), moments);
#pragma GCC unroll 32
        for (int g = 0; g < LOCAL_MOMENTS; ++g) moments[g] = moments[g] * kTranslation.moment_sign[g];
        vf const r[3] = {row(0), row(1), row(2)};
        vf const r2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
        vf const inv_r2 = 1.0f / r2;
        vf u[LOCAL_KERNEL_TERMS];
        vf w[LOCAL_KERNEL_TERMS];
        u[0] = 1.0f / vector_sqrt(r2);
        w[0] = u[0];
#pragma GCC unroll 128
        for (int k = 1; k < LOCAL_KERNEL_TERMS; ++k) {
            vf one{}, two{};
            bool has_two = false;
#pragma GCC unroll 3
            for (int i = 0; i < 3; ++i) {
                int const m1 = t.minus_one[k][i], m2 = t.minus_two[k][i];
                if (m1 != LOCAL_KERNEL_TERMS) one = vector_mul_add(r[i], u[m1], one);
                if (m2 != LOCAL_KERNEL_TERMS) {
                    two = has_two ? two + u[m2] : u[m2];
                    has_two = true;
                }
            }
            vf const value = has_two ? vector_mul_add(one, splat(t.c1[k]), two * -t.c2[k]) : one * t.c1[k];
            u[k] = value * inv_r2;
            w[k] = u[k] * kTranslation.alpha_factorial[k];
        }
#pragma GCC unroll 64
        for (int b = 0; b < LOCAL_TERMS; ++b) {
            vf sum = moments[0] * w[t.alpha[b][0]];
#pragma GCC unroll 32
            for (int g = 1; g < LOCAL_MOMENTS; ++g) sum = vector_mul_add(moments[g], w[t.alpha[b][g]], sum);
            vf const value = sum * kTranslation.inverse_beta_factorial[b];
            __builtin_memcpy(local + 8 * b + first, &value, sizeof value);
        }
    }
}

static QueryArithmetic const kTable = {triangle_total,          point_total,
                                       far_groups<1>,           triangle_box_distances,
                                       far_group_pair<1>,       triangle_gradient_total,
                                       point_gradient_total,    far_groups<3>,
                                       far_group_pair<3>,       far_groups_in<1>,
                                       tile_local,              subgroups_at_cells,
                                       subgroup_totals<false>,  subgroup_totals<true>};
