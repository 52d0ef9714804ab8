// Native staging of an indexed mesh: its indices checked against the vertices, and the
// triangle soup gathered through the kernel's own per-triangle function.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vortan::cpu {

// The largest of `count` indices (0 for none).
uint32_t max_index(const uint32_t* indices, std::size_t count);

// vertices: M x 3 floats; indices: n x 3 (already checked against M); out: n x 9 floats.
void gather_triangles(const float* vertices, const uint32_t* indices, uint32_t n, float* out);

}  // namespace vortan::cpu
