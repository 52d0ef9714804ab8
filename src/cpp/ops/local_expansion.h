// Local (Taylor) expansions of the far field about the centre of a tile of grid cells.
//
// A group's stored expansion (zero order A, first order B, second order S about its
// centre c, see node_approx.cuh) is, as a function of the query q,
//     g(q) = -sum_{1 <= |gamma| <= 3} M_gamma d^gamma Phi(c - q),   Phi(D) = 1 / (4 pi |D|),
// with the moments M_e_j = A_j, M_{e_i + e_j} = sum over (i, j) of B_ij, M_{e_a+e_b+e_j} =
// sum over (a, b, j) of S(a, b, j) (multi-indices gamma; the derivative kernels are fully
// symmetric, so only these 3 + 6 + 10 combinations of the 30 stored numbers matter).
// Near a tile centre t, with q = t + y and R = c - t, g is harmonic and
//     g(t + y) = sum_beta L_beta y^beta,
//     L_beta   = -(1 / 4 pi) sum_gamma (-1)^|gamma| M_gamma U_{beta+gamma} (beta+gamma)! / beta!,
// where U_alpha = (1 / alpha!) d_y^alpha |R - y|^-1 at y = 0 are the Taylor coefficients of
// the Newton kernel, computed by the recurrence (n = |alpha| > 0)
//     n |R|^2 U_alpha = (2n - 1) sum_i R_i U_{alpha - e_i} - (n - 1) sum_i U_{alpha - 2 e_i}.
// Everything is taken in units of the tile's scale s (its bounding radius): R' = R / s,
// y' = y / s (|y'| <= 1 in the tile), M'_gamma = M_gamma / s^(|gamma| + 1), so that no power
// of a distance leaves the float range whatever the spacing of the grid.
//
// Choice of the order (error analysis). The expansion truncated at total degree p is the
// degree-p truncation of the Legendre series of each derivative kernel: for a term of
// derivative order m (m = 1 for A, 2 for B, 3 for S) whose centre lies at distance
// D from t, the remainder at |y| <= rho is at most about
//     C(p + 1 + m, m) (rho / D)^(p + 1) / (1 - rho / D)^(m + 1)
// times the size of that term at distance D - rho. A group is translated into a tile's
// expansion only when it is far for every cell of the tile at the query's own beta
// (|t - c| > beta R + rho, so the multipole error is the one compute makes) and when
// |t - c| > LOCAL_TILE_SEPARATION rho. The dominant term is the zero order (m = 1): with
// rho / D <= 1/3 and p = 4 the bound is 6 (1/3)^5 (3/2)^2 = 0.056 of the group's own
// contribution in the worst direction, against (1/beta)^3 (about 0.08 at beta = 2.3, times
// a constant of the same size) for the multipole truncation compute already makes, and
// the Legendre bound is reached only along the axis of the group: over the cells of a tile
// the error averages an order of magnitude lower. Measured on a 52,000-triangle scan
// (bench/bench_grid): p = 4, separation 3 keep the grid's maximum error within compute's
// at the same beta; p = 3 roughly doubled it, p = 5 cost a third more per tile for no
// visible gain. The tile hierarchy passes each tile's expansion to its children exactly
// (a polynomial re-centred, shift_local), so only the translation adds error.
#pragma once

#include <cstdint>

#if defined(__CUDACC__)
#define VORTAN_LOCAL_INLINE __host__ __device__ __forceinline__
#define VORTAN_LOCAL_UNROLL
#if defined(__CUDA_ARCH__)
#define VORTAN_LOCAL_UNROLL_FIXED _Pragma("unroll")
#else
#define VORTAN_LOCAL_UNROLL_FIXED
#endif
#else
#define VORTAN_LOCAL_INLINE inline __attribute__((always_inline))
// Unrolled on the host, the tables' indices become constants: the vector code then reads
// the kernel's coefficients at fixed offsets instead of through index loads.
#define VORTAN_LOCAL_UNROLL _Pragma("GCC unroll 128")
#endif
#if !defined(VORTAN_LOCAL_UNROLL_FIXED)
// Loops of fixed bounds unrolled on every target, so that their indices are constants.
#define VORTAN_LOCAL_UNROLL_FIXED _Pragma("GCC unroll 128")
#endif

namespace vortan {

// Degree of the local expansion and the highest derivative of the kernel it needs.
inline constexpr int LOCAL_ORDER = 4;
inline constexpr int LOCAL_MAX_DEGREE = LOCAL_ORDER + 3;
// A group is expanded about a tile centre only from LOCAL_TILE_SEPARATION tile radii on.
inline constexpr float LOCAL_TILE_SEPARATION = 3.0f;

// Multi-indices of total degree below n.
constexpr int terms_below(int n) { return n * (n + 1) * (n + 2) / 6; }
inline constexpr int LOCAL_TERMS = terms_below(LOCAL_ORDER + 1);     // 35
inline constexpr int LOCAL_KERNEL_TERMS = terms_below(LOCAL_MAX_DEGREE + 1);  // 120
inline constexpr int LOCAL_MOMENTS = terms_below(4) - 1;              // 19: degrees 1 .. 3

// Multi-indices by degree, then x descending, then y descending.
struct MultiIndex {
    int8_t x, y, z;
};

struct Tables {
    MultiIndex index[LOCAL_KERNEL_TERMS];
    // Recurrence of U: predecessors alpha - e_i and alpha - 2 e_i (LOCAL_KERNEL_TERMS: none,
    // which reads a zero), and the factors (2n - 1) / n, (n - 1) / n.
    int16_t minus_one[LOCAL_KERNEL_TERMS][3];
    int16_t minus_two[LOCAL_KERNEL_TERMS][3];
    float c1[LOCAL_KERNEL_TERMS];
    float c2[LOCAL_KERNEL_TERMS];
    // Translation: L_beta += factor * M_gamma * U_alpha for every (beta, gamma) pair.
    int16_t alpha[LOCAL_TERMS][LOCAL_MOMENTS];
    float factor[LOCAL_TERMS][LOCAL_MOMENTS];
    // Moment k (0 .. 18) is the multi-index k + 1. Stored second-order entry e = 3p + j
    // adds `second_weight` times itself to moment `second_moment` (mixed pairs twice).
    int8_t second_moment[18];
    float second_weight[18];
};

constexpr int index_of(int x, int y, int z) {
    int const n = x + y + z;
    // Within degree n: x descending; for a given x, y descending.
    int offset = 0;
    for (int a = n; a > x; --a) offset += n - a + 1;
    return terms_below(n) + offset + (n - x - y);
}

constexpr double factorial(int n) { return n <= 1 ? 1.0 : n * factorial(n - 1); }

constexpr Tables make_tables() {
    Tables t{};
    for (int n = 0; n <= LOCAL_MAX_DEGREE; ++n) {
        for (int x = n; x >= 0; --x) {
            for (int y = n - x; y >= 0; --y) {
                int const z = n - x - y;
                int const k = index_of(x, y, z);
                t.index[k] = {int8_t(x), int8_t(y), int8_t(z)};
                int const c[3] = {x, y, z};
                for (int i = 0; i < 3; ++i) {
                    int d[3] = {x, y, z};
                    d[i] -= 1;
                    t.minus_one[k][i] = int16_t(c[i] >= 1 ? index_of(d[0], d[1], d[2]) : LOCAL_KERNEL_TERMS);
                    d[i] -= 1;
                    t.minus_two[k][i] = int16_t(c[i] >= 2 ? index_of(d[0], d[1], d[2]) : LOCAL_KERNEL_TERMS);
                }
                t.c1[k] = n == 0 ? 0.0f : float(double(2 * n - 1) / n);
                t.c2[k] = n == 0 ? 0.0f : float(double(n - 1) / n);
            }
        }
    }
    constexpr int kPairs[6][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}};
    for (int p = 0; p < 6; ++p) {
        for (int j = 0; j < 3; ++j) {
            int c[3] = {0, 0, 0};
            c[kPairs[p][0]] += 1;
            c[kPairs[p][1]] += 1;
            c[j] += 1;
            t.second_moment[3 * p + j] = int8_t(index_of(c[0], c[1], c[2]) - 1);
            t.second_weight[3 * p + j] = kPairs[p][0] == kPairs[p][1] ? 1.0f : 2.0f;
        }
    }
    double const inv_4pi = 0.079577471545947667884;
    for (int b = 0; b < LOCAL_TERMS; ++b) {
        for (int g = 0; g < LOCAL_MOMENTS; ++g) {
            MultiIndex const be = t.index[b];
            MultiIndex const ga = t.index[g + 1];
            int const sum[3] = {be.x + ga.x, be.y + ga.y, be.z + ga.z};
            t.alpha[b][g] = int16_t(index_of(sum[0], sum[1], sum[2]));
            double f = (factorial(sum[0]) / factorial(be.x)) * (factorial(sum[1]) / factorial(be.y)) *
                       (factorial(sum[2]) / factorial(be.z));
            int const order = ga.x + ga.y + ga.z;
            f *= (order % 2 == 1 ? 1.0 : -1.0) * inv_4pi;  // -(-1)^|gamma| / (4 pi)
            t.factor[b][g] = float(f);
        }
    }
    return t;
}

inline constexpr Tables LOCAL_TABLES = make_tables();

// The 19 moments of a stored expansion from its terms: A (3), the symmetric part of B
// (xx, xy, xz, yy, yz, zz) and S as stored (S(p, j) at s[3p + j], pairs xx, xy, xz, yy,
// yz, zz), each divided by s^(|gamma| + 1) for a tile of scale s (inv_s = 1 / s).
template <typename V>
VORTAN_LOCAL_INLINE void scaled_moments(Tables const& t, V const* a, V const* b_sym, V const* s,
                                        V inv_s, V* moments) {
    V const inv2 = inv_s * inv_s;
    V const inv3 = inv2 * inv_s;
    V const inv4 = inv3 * inv_s;
    // Degree 1 (multi-indices 1 .. 3): x, y, z.
    moments[0] = a[0] * inv2;
    moments[1] = a[1] * inv2;
    moments[2] = a[2] * inv2;
    // Degree 2 (4 .. 9): xx, xy, xz, yy, yz, zz; B's mixed entries enter twice.
    moments[3] = b_sym[0] * inv3;
    moments[4] = (b_sym[1] + b_sym[1]) * inv3;
    moments[5] = (b_sym[2] + b_sym[2]) * inv3;
    moments[6] = b_sym[3] * inv3;
    moments[7] = (b_sym[4] + b_sym[4]) * inv3;
    moments[8] = b_sym[5] * inv3;
    // Degree 3 (10 .. 19).
    for (int k = 9; k < LOCAL_MOMENTS; ++k) moments[k] = inv_s - inv_s;
    VORTAN_LOCAL_UNROLL
    for (int e = 0; e < 18; ++e) {
        int const k = t.second_moment[e];
        moments[k] = moments[k] + s[e] * t.second_weight[e];
    }
    for (int k = 9; k < LOCAL_MOMENTS; ++k) moments[k] = moments[k] * inv4;
}

// The Taylor coefficients U of the Newton kernel at r (tile units; `sqrt` the square root
// of V): u holds LOCAL_KERNEL_TERMS + 1 values, the last a zero that missing predecessors read.
template <typename V, typename Sqrt>
VORTAN_LOCAL_INLINE void kernel_coefficients(Tables const& t, V rx, V ry, V rz, Sqrt sqrt,
                                             V* u) {
    V const zero = rx - rx;
    V const r2 = rx * rx + ry * ry + rz * rz;
    V const inv_r2 = (zero + 1.0f) / r2;
    u[LOCAL_KERNEL_TERMS] = zero;
    u[0] = (zero + 1.0f) / sqrt(r2);
    V const r[3] = {rx, ry, rz};
    VORTAN_LOCAL_UNROLL
    for (int k = 1; k < LOCAL_KERNEL_TERMS; ++k) {
        V one = zero, two = zero;
        for (int i = 0; i < 3; ++i) {
            one = one + r[i] * u[t.minus_one[k][i]];
            two = two + u[t.minus_two[k][i]];
        }
        u[k] = (one * t.c1[k] - two * t.c2[k]) * inv_r2;
    }
}

// Local coefficient b (tile units) of a group with scaled moments `moments` and kernel
// coefficients u about its centre.
template <typename V>
VORTAN_LOCAL_INLINE V local_coefficient(Tables const& t, int b, V const* moments, V const* u) {
    V sum = moments[0] - moments[0];
    VORTAN_LOCAL_UNROLL
    for (int g = 0; g < LOCAL_MOMENTS; ++g) {
        sum = sum + moments[g] * (u[t.alpha[b][g]] * t.factor[b][g]);
    }
    return sum;
}

// The expansion's value at y' (tile units): sum_beta L_beta y'^beta, the multi-indices
// enumerated in the tables' order by loops of fixed bounds, so that unrolled every
// exponent is a constant and nothing is read from the tables.
template <typename V>
VORTAN_LOCAL_INLINE V evaluate_local(V const* local, V x, V y, V z) {
    // Powers up to LOCAL_ORDER of each coordinate.
    V px[LOCAL_ORDER + 1], py[LOCAL_ORDER + 1], pz[LOCAL_ORDER + 1];
    px[0] = py[0] = pz[0] = x - x + 1.0f;
    for (int k = 1; k <= LOCAL_ORDER; ++k) {
        px[k] = px[k - 1] * x;
        py[k] = py[k - 1] * y;
        pz[k] = pz[k - 1] * z;
    }
    V sum = x - x;
    int k = 0;
VORTAN_LOCAL_UNROLL_FIXED
    for (int n = 0; n <= LOCAL_ORDER; ++n) {
VORTAN_LOCAL_UNROLL_FIXED
        for (int a = n; a >= 0; --a) {
VORTAN_LOCAL_UNROLL_FIXED
            for (int b = n - a; b >= 0; --b) {
                sum = sum + local[k++] * (px[a] * (py[b] * pz[n - a - b]));
            }
        }
    }
    return sum;
}

// Re-centres an expansion: `parent` about its centre in units s_p becomes `child` about a
// point delta (parent units) from it, in units ratio * s_p. child_beta = ratio^|beta|
// sum_{alpha >= beta} parent_alpha C(alpha, beta) delta^(alpha - beta): exact for the
// polynomial, so a tile passes its expansion to its children without further error.
template <typename V>
VORTAN_LOCAL_INLINE void shift_local(Tables const& t, V const* parent, V const* delta, V ratio,
                                     V* child) {
    V power[3][LOCAL_ORDER + 1];
    for (int d = 0; d < 3; ++d) {
        power[d][0] = ratio - ratio + 1;
        for (int k = 1; k <= LOCAL_ORDER; ++k) power[d][k] = power[d][k - 1] * delta[d];
    }
    constexpr int kBinomial[LOCAL_ORDER + 1][LOCAL_ORDER + 1] = {
        {1, 0, 0, 0, 0}, {1, 1, 0, 0, 0}, {1, 2, 1, 0, 0}, {1, 3, 3, 1, 0}, {1, 4, 6, 4, 1}};
    static_assert(LOCAL_ORDER == 4, "binomial table of order 4");
    V scale = ratio - ratio + 1;
    int degree = 0;
    for (int b = 0; b < LOCAL_TERMS; ++b) {
        MultiIndex const be = t.index[b];
        int const n = be.x + be.y + be.z;
        while (degree < n) {
            scale = scale * ratio;
            ++degree;
        }
        V sum = ratio - ratio;
        for (int a = 0; a < LOCAL_TERMS; ++a) {
            MultiIndex const al = t.index[a];
            if (al.x < be.x || al.y < be.y || al.z < be.z) continue;
            V const c = V(kBinomial[al.x][be.x] * kBinomial[al.y][be.y] * kBinomial[al.z][be.z]);
            sum = sum + parent[a] * c * power[0][al.x - be.x] * power[1][al.y - be.y] *
                            power[2][al.z - be.z];
        }
        child[b] = sum * scale;
    }
}

}  // namespace vortan
