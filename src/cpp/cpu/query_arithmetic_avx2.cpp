// The native query arithmetic for processors with AVX2, FMA and F16C (compiled with
// -mavx2 -mfma -mf16c; only called after simd_level() found them). Eight lanes.
#include "cpu/query_arithmetic.h"
#include "ops/local_expansion.h"

#include <immintrin.h>
#include <sleef.h>

namespace vortan::cpu {
namespace avx2 {

constexpr int kWidth = 8;
typedef float vf __attribute__((vector_size(4 * kWidth)));
typedef int vi __attribute__((vector_size(4 * kWidth)));

// Halves, then quarters, then the last pair, in registers (a sum through memory stalls on
// the store of the whole vector).
static inline float vector_lane_sum(vf v) {
    __m128 const halves = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    __m128 const quarters = _mm_add_ps(halves, _mm_movehl_ps(halves, halves));
    return _mm_cvtss_f32(_mm_add_ss(quarters, _mm_shuffle_ps(quarters, quarters, 1)));
}
static inline bool vector_any(vi mask) { return !_mm256_testz_si256(__m256i(mask), __m256i(mask)); }
static inline uint32_t vector_mask_bits(vi mask) {
    return static_cast<uint32_t>(_mm256_movemask_ps(__m256(mask)));
}

static inline vf vector_sqrt(vf x) { return _mm256_sqrt_ps(x); }
// The 3.5-ulp atan2: far below the method's error, and about 2.5 times faster than the
// 1-ulp form, which would cost more than the rest of a triangle's terms.
static inline vf vector_atan2(vf y, vf x) { return Sleef_atan2f8_u35avx2(y, x); }
static inline vf vector_erf(vf x) { return Sleef_erff8_u10avx2(x); }
static inline vf vector_exp2(vf x) { return Sleef_exp2f8_u10avx2(x); }

static inline vf vector_fma(vf a, vf b, vf c) { return _mm256_fmadd_ps(a, b, c); }
static inline vf vector_mul_add(vf a, vf b, vf c) { return _mm256_fmadd_ps(a, b, c); }
// One 16-byte load, the upper half zeroed in the register (no store to widen it, which
// would stall the load behind it).
static inline vf load_low4(float const* p) { return _mm256_zextps128_ps256(_mm_loadu_ps(p)); }
static inline vf load_two4(float const* p, float const* q) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p)), _mm_loadu_ps(q), 1);
}

#include "cpu/query_arithmetic_impl.h"

}  // namespace avx2

QueryArithmetic const& query_arithmetic_avx2() { return avx2::kTable; }

}  // namespace vortan::cpu
