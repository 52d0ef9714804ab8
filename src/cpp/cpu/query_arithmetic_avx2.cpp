// The native query arithmetic for processors with AVX2, FMA and F16C (compiled with
// -mavx2 -mfma -mf16c; only called after simd_level() found them). Eight lanes.
#include "cpu/query_arithmetic.h"

#include <immintrin.h>
#include <sleef.h>

namespace vortan::cpu {
namespace avx2 {

constexpr int kWidth = 8;
typedef float vf __attribute__((vector_size(4 * kWidth)));

static inline vf vector_sqrt(vf x) { return _mm256_sqrt_ps(x); }
// The 3.5-ulp atan2: far below the method's error, and about 2.5 times faster than the
// 1-ulp form, which would cost more than the rest of a triangle's terms.
static inline vf vector_atan2(vf y, vf x) { return Sleef_atan2f8_u35avx2(y, x); }
static inline vf vector_erf(vf x) { return Sleef_erff8_u10avx2(x); }
static inline vf vector_exp2(vf x) { return Sleef_exp2f8_u10avx2(x); }

// The hardware conversions (exact: every half and bfloat16 is a float): F16C for the
// halves, a 16-bit shift for the bfloat16 values.
static inline void widen_record(uint16_t const* bits, float* out) {
    __m128i const halves = _mm_loadu_si128(reinterpret_cast<__m128i const*>(bits));
    __m128i const more_halves = _mm_loadl_epi64(reinterpret_cast<__m128i const*>(bits + 8));
    _mm256_storeu_ps(out, _mm256_cvtph_ps(halves));
    _mm_storeu_ps(out + 8, _mm_cvtph_ps(more_halves));
    // bfloat16 12 .. 27, then 28 .. 29 (reading 12 .. 31 stays inside the 64-byte record).
    __m256i const wide = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<__m128i const*>(bits + 12)));
    __m256i const wider = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<__m128i const*>(bits + 20)));
    __m128i const last = _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<__m128i const*>(bits + 28)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 12), _mm256_slli_epi32(wide, 16));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 20), _mm256_slli_epi32(wider, 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 28), _mm_slli_epi32(last, 16));
}

#include "cpu/query_arithmetic_impl.h"

}  // namespace avx2

QueryArithmetic const& query_arithmetic_avx2() { return avx2::kTable; }

}  // namespace vortan::cpu
