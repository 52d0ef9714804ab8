/*
 * Splits a mesh's index array into chunks run in parallel, either to find the largest index or to
 * write out each triangle's nine floats.
 */
#include "cpu/mesh.h"

#include "cpu/parallel.h"
#include "ops/mesh_op.h"

#include <algorithm>
#include <vector>

namespace vortan::cpu {

namespace {
constexpr std::size_t kGrain = 65536;
}  // namespace

uint32_t max_index(const uint32_t* indices, std::size_t count) {
    const std::size_t chunks = (count + kGrain - 1) / kGrain;
    std::vector<uint32_t> partial(chunks, 0);
    parallel_for(count, kGrain, [&](std::size_t begin, std::size_t end) {
        // Chunks start at multiples of kGrain, so each writes its own slot without locking: 65537
        // indices give two slots, 0 and 1.
        partial[begin / kGrain] = *std::max_element(indices + begin, indices + end);
    });
    return chunks == 0 ? 0u : *std::max_element(partial.begin(), partial.end());
}

void gather_triangles(const float* vertices, const uint32_t* indices, uint32_t n, float* out) {
    parallel_for(n, kGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t g = begin; g < end; ++g) {
            gather_mesh_triangle(vertices, indices + 3 * g, out + 9 * g);
        }
    });
}

}  // namespace vortan::cpu
