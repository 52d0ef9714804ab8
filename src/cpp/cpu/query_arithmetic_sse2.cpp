// The native query arithmetic for any x86-64 processor: SSE2, four lanes.
#include "cpu/query_arithmetic.h"
#include "ops/local_expansion.h"

#include <emmintrin.h>
#include <sleef.h>

namespace vortan::cpu {
namespace sse2 {

constexpr int kWidth = 4;
typedef float vf __attribute__((vector_size(4 * kWidth)));
typedef int vi __attribute__((vector_size(4 * kWidth)));

// Halves, then the last pair, in registers.
static inline float vector_lane_sum(vf v) {
    __m128 const halves = _mm_add_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_add_ss(halves, _mm_shuffle_ps(halves, halves, 1)));
}
static inline bool vector_any(vi mask) { return _mm_movemask_epi8(__m128i(mask)) != 0; }
static inline uint32_t vector_mask_bits(vi mask) {
    return static_cast<uint32_t>(_mm_movemask_ps(__m128(mask)));
}

static inline vf vector_sqrt(vf x) { return _mm_sqrt_ps(x); }
// The 3.5-ulp atan2, as in the AVX2 build.
static inline vf vector_atan2(vf y, vf x) { return Sleef_atan2f4_u35sse2(y, x); }
static inline vf vector_erf(vf x) { return Sleef_erff4_u10sse2(x); }
static inline vf vector_exp2(vf x) { return Sleef_exp2f4_u10sse2(x); }

// No fused multiply-add in SSE2: the correctly rounded one of the C library, per lane.
static inline vf vector_fma(vf a, vf b, vf c) {
    vf r;
    for (int i = 0; i < kWidth; ++i) r[i] = __builtin_fmaf(a[i], b[i], c[i]);
    return r;
}

// Where rounding twice is as good, and much faster than the above.
static inline vf vector_mul_add(vf a, vf b, vf c) { return a * b + c; }

static inline vf load_low4(float const* p) { return _mm_loadu_ps(p); }
static inline vf load_two4(float const* p, float const*) { return _mm_loadu_ps(p); }  // unused

#include "cpu/query_arithmetic_impl.h"

}  // namespace sse2

QueryArithmetic const& query_arithmetic_sse2() { return sse2::kTable; }

}  // namespace vortan::cpu
