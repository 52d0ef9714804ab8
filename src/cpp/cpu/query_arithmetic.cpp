/*
 * Chooses the table of query loops by simd_level(): AVX2 or otherwise SSE2.
 */
#include "cpu/query_arithmetic.h"

#include "cpu/simd_level.h"

namespace vortan::cpu {

QueryArithmetic const& query_arithmetic() {
    return simd_level() == SimdLevel::avx2 ? query_arithmetic_avx2() : query_arithmetic_sse2();
}

}  // namespace vortan::cpu
