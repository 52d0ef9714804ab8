// The instruction set the native query arithmetic runs with. The arithmetic is compiled
// twice: for AVX2 with FMA and F16C, and for the SSE2 every x86-64 processor has. A
// machine always takes the same one, so its results never change between runs.
#pragma once

namespace vortan::cpu {

enum class SimdLevel { sse2, avx2 };

// AVX2 when the processor has AVX2, FMA and F16C, otherwise SSE2. VORTAN_SIMD_LEVEL=sse2
// (read at every call) forces the fallback, so that it can be tested on any machine.
SimdLevel simd_level();

}  // namespace vortan::cpu
