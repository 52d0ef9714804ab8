/*
 * Picks the arithmetic's instruction set: the processor is probed once, and the environment can
 * only lower the result.
 */
#include "cpu/simd_level.h"

#include <cstdlib>
#include <string_view>

namespace vortan::cpu {

SimdLevel simd_level() {
    static const bool has_avx2 = __builtin_cpu_supports("avx2") &&
                                 __builtin_cpu_supports("fma") &&
                                 __builtin_cpu_supports("f16c");
    const char* forced = std::getenv("VORTAN_SIMD_LEVEL");
    // Other values, avx2 included, have no effect.
    if (forced != nullptr && std::string_view(forced) == "sse2") {
        return SimdLevel::sse2;
    }
    return has_avx2 ? SimdLevel::avx2 : SimdLevel::sse2;
}

}  // namespace vortan::cpu
