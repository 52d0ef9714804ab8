#include "cpu/morton_order.h"

#include "cpu/execution.h"

#include <algorithm>
#include <array>
#include <vector>

namespace vortan::cpu {

namespace {

constexpr std::size_t kPrimitiveGrain = 16384;

}  // namespace

template <typename Primitive>
AABB scene_box(const Primitive* primitives, std::size_t count) {
    const std::size_t chunks = (count + kPrimitiveGrain - 1) / kPrimitiveGrain;
    std::vector<AABB> partial(chunks, AABB::empty());
    parallel_for(count, kPrimitiveGrain, [&](std::size_t begin, std::size_t end) {
        AABB box = AABB::empty();
        for (std::size_t i = begin; i < end; ++i) {
            const AABB own = GeometryToAABB<Primitive>{}(primitives[i]);
            box.min = AABB::union_min(box.min, own.min);
            box.max = AABB::union_max(box.max, own.max);
        }
        partial[begin / kPrimitiveGrain] = box;
    });
    AABB scene = AABB::empty();
    for (const AABB& box : partial) {
        scene.min = AABB::union_min(scene.min, box.min);
        scene.max = AABB::union_max(scene.max, box.max);
    }
    return scene;
}

template <typename Primitive>
void morton_codes(const Primitive* primitives, std::size_t count, const SceneParams& scene,
                  uint64_t* codes) {
    parallel_for(count, kPrimitiveGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            codes[i] = morton_code(primitives[i], scene);
        }
    });
}

// Least-significant-digit radix sort, 11 bits a pass, skipping the digits in which no
// two codes differ. Each pass is a stable counting sort: every chunk counts its digits,
// the offsets run over digits, then chunks in order, and every chunk scatters its items
// in order, so the result is the unique stable order whatever the chunking and threads.
void stable_sort_by_key(uint64_t* codes, uint32_t* values, std::size_t count) {
    if (count < 2) {
        return;
    }
    constexpr int kDigitBits = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
    // A few chunks per thread, so that dynamic hand-out evens out the load.
    const std::size_t threads = static_cast<std::size_t>(thread_count());
    const std::size_t chunk = std::max<std::size_t>(kPrimitiveGrain, (count + 4 * threads - 1) / (4 * threads));
    const std::size_t chunks = (count + chunk - 1) / chunk;

    std::vector<uint64_t> ors(chunks, 0);
    std::vector<uint64_t> ands(chunks, ~uint64_t{0});
    parallel_for(count, chunk, [&](std::size_t begin, std::size_t end) {
        uint64_t any = 0;
        uint64_t all = ~uint64_t{0};
        for (std::size_t i = begin; i < end; ++i) {
            any |= codes[i];
            all &= codes[i];
        }
        ors[begin / chunk] = any;
        ands[begin / chunk] = all;
    });
    uint64_t varying = 0;
    uint64_t all = ~uint64_t{0};
    for (std::size_t c = 0; c < chunks; ++c) {
        varying |= ors[c];
        all &= ands[c];
    }
    varying &= ~all;  // bits set in some codes and clear in others
    if (varying == 0) {
        return;
    }

    std::vector<uint64_t> code_buffer(count);
    std::vector<uint32_t> value_buffer(count);
    std::vector<std::array<uint32_t, kBuckets>> offsets(chunks);
    uint64_t* src_codes = codes;
    uint32_t* src_values = values;
    uint64_t* dst_codes = code_buffer.data();
    uint32_t* dst_values = value_buffer.data();
    for (int shift = 0; shift < 64; shift += kDigitBits) {
        if (((varying >> shift) & (kBuckets - 1)) == 0) {
            continue;
        }
        parallel_for(count, chunk, [&](std::size_t begin, std::size_t end) {
            std::array<uint32_t, kBuckets>& histogram = offsets[begin / chunk];
            histogram.fill(0);
            for (std::size_t i = begin; i < end; ++i) {
                ++histogram[(src_codes[i] >> shift) & (kBuckets - 1)];
            }
        });
        uint32_t running = 0;
        for (std::size_t digit = 0; digit < kBuckets; ++digit) {
            for (std::size_t c = 0; c < chunks; ++c) {
                const uint32_t items = offsets[c][digit];
                offsets[c][digit] = running;
                running += items;
            }
        }
        parallel_for(count, chunk, [&](std::size_t begin, std::size_t end) {
            std::array<uint32_t, kBuckets>& next = offsets[begin / chunk];
            for (std::size_t i = begin; i < end; ++i) {
                const uint32_t position = next[(src_codes[i] >> shift) & (kBuckets - 1)]++;
                dst_codes[position] = src_codes[i];
                dst_values[position] = src_values[i];
            }
        });
        std::swap(src_codes, dst_codes);
        std::swap(src_values, dst_values);
    }
    if (src_codes != codes) {
        parallel_for(count, chunk, [&](std::size_t begin, std::size_t end) {
            std::copy(src_codes + begin, src_codes + end, codes + begin);
            std::copy(src_values + begin, src_values + end, values + begin);
        });
    }
}

template AABB scene_box<Triangle>(const Triangle*, std::size_t);
template AABB scene_box<Vec3>(const Vec3*, std::size_t);
template void morton_codes<Triangle>(const Triangle*, std::size_t, const SceneParams&, uint64_t*);
template void morton_codes<Vec3>(const Vec3*, std::size_t, const SceneParams&, uint64_t*);

}  // namespace vortan::cpu
