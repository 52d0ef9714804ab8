// The native query arithmetic for any x86-64 processor: SSE2, four lanes.
#include "cpu/query_arithmetic.h"

#include <emmintrin.h>
#include <sleef.h>

namespace vortan::cpu {
namespace sse2 {

constexpr int kWidth = 4;
typedef float vf __attribute__((vector_size(4 * kWidth)));

static inline vf vector_sqrt(vf x) { return _mm_sqrt_ps(x); }
// The 3.5-ulp atan2, as in the AVX2 build.
static inline vf vector_atan2(vf y, vf x) { return Sleef_atan2f4_u35sse2(y, x); }
static inline vf vector_erf(vf x) { return Sleef_erff4_u10sse2(x); }
static inline vf vector_exp2(vf x) { return Sleef_exp2f4_u10sse2(x); }

// IEEE binary16 to float by its fields (exact; without F16C).
static inline float widen_half(uint16_t h) {
    uint32_t const sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    uint32_t exponent = (h >> 10) & 0x1Fu;
    uint32_t mantissa = h & 0x3FFu;
    uint32_t bits;
    if (exponent == 0x1Fu) {
        bits = sign | 0x7F800000u | (mantissa << 13);  // infinity, NaN
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112u) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {  // subnormal: normalise (a normal float)
        exponent = 113u;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --exponent;
        }
        bits = sign | (exponent << 23) | ((mantissa & 0x3FFu) << 13);
    }
    float f;
    __builtin_memcpy(&f, &bits, sizeof f);
    return f;
}

static inline void widen_record(uint16_t const* bits, float* out) {
    for (int k = 0; k < 12; ++k) out[k] = widen_half(bits[k]);
    for (int k = 12; k < 30; ++k) {
        uint32_t const widened = static_cast<uint32_t>(bits[k]) << 16;  // bfloat16: exact
        __builtin_memcpy(&out[k], &widened, sizeof widened);
    }
}

#include "cpu/query_arithmetic_impl.h"

}  // namespace sse2

QueryArithmetic const& query_arithmetic_sse2() { return sse2::kTable; }

}  // namespace vortan::cpu
