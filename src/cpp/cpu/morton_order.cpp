#include "cpu/morton_order.h"

#include "cpu/parallel.h"

#include <hostcuda/float_mode.h>

#include <algorithm>
#include <bit>
#include <vector>

namespace vortan::cpu {

namespace {

// Items per chunk of the loops over primitives: enough work that handing a chunk to
// another thread pays for waiting for that thread at the loop's end.
constexpr std::size_t kPrimitiveGrain = 32768;
constexpr std::size_t kSortGrain = 65536;

}  // namespace

template <typename Primitive>
CoordinateRange coordinate_range(const Primitive* primitives, std::size_t count) {
    const std::size_t chunks = (count + kPrimitiveGrain - 1) / kPrimitiveGrain;
    std::vector<CoordinateRange> partial(chunks, CoordinateRange::empty());
    parallel_for(count, kPrimitiveGrain, [&](std::size_t begin, std::size_t end) {
        CoordinateRange range = CoordinateRange::empty();
        for (std::size_t i = begin; i < end; ++i) {
            range = CoordinateRange::merge(range, CoordinateRangeOf<Primitive>{}(primitives[i]));
        }
        partial[begin / kPrimitiveGrain] = range;
    });
    // In the device float mode, like the chunks and the device reduction.
    const hostcuda::DeviceFloatMode float_mode;
    CoordinateRange range = CoordinateRange::empty();
    for (const CoordinateRange& chunk : partial) {
        range = CoordinateRange::merge(range, chunk);
    }
    return range;
}

template <typename Primitive>
void morton_codes(const Primitive* primitives, std::size_t count, const SceneParams& scene,
                  float engine_scale, uint64_t* codes) {
    parallel_for(count, kPrimitiveGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            codes[i] = morton_code(primitives[i], scene, engine_scale);
        }
    });
}

// Most-significant-digit bucket sort: the bits from the highest bit in which codes differ
// pick a bucket (enough buckets for a few dozen codes each, so the work stays linear), a
// stable counting pass scatters the items into their buckets, then every bucket is sorted
// on its own by (code, input position). Positions are unique, so the result is the unique
// stable order whatever the chunking and thread count; and there are only four parallel
// loops, each a point where all threads must meet.
void stable_sort_by_key(uint64_t* codes, uint32_t* values, std::size_t count) {
    if (count < 2) {
        return;
    }
    const int digit_bits = std::clamp(static_cast<int>(std::bit_width(count / 32)), 8, 16);
    const std::size_t buckets = std::size_t{1} << digit_bits;
    // A few chunks per thread, so that dynamic hand-out evens out the load.
    const std::size_t threads = static_cast<std::size_t>(thread_count());
    const std::size_t chunk =
        std::max<std::size_t>(kSortGrain, (count + 4 * threads - 1) / (4 * threads));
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
    uint64_t common = ~uint64_t{0};
    for (std::size_t c = 0; c < chunks; ++c) {
        varying |= ors[c];
        common &= ands[c];
    }
    varying &= ~common;  // bits set in some codes and clear in others
    if (varying == 0) {
        return;  // all codes equal: already in order
    }
    const int top = 63 - std::countl_zero(varying);
    const int shift = top >= digit_bits - 1 ? top - (digit_bits - 1) : 0;
    auto bucket_of = [shift, buckets](uint64_t code) {
        return static_cast<std::size_t>((code >> shift) & (buckets - 1));
    };

    // offsets[c * buckets + b]: chunk c's count of bucket b, then where it writes bucket b.
    std::vector<uint32_t> offsets(chunks * buckets, 0);
    parallel_for(count, chunk, [&](std::size_t begin, std::size_t end) {
        uint32_t* histogram = offsets.data() + begin / chunk * buckets;
        for (std::size_t i = begin; i < end; ++i) {
            ++histogram[bucket_of(codes[i])];
        }
    });
    std::vector<uint32_t> bucket_start(buckets + 1);
    uint32_t running = 0;
    for (std::size_t bucket = 0; bucket < buckets; ++bucket) {
        bucket_start[bucket] = running;
        for (std::size_t c = 0; c < chunks; ++c) {
            const uint32_t items = offsets[c * buckets + bucket];
            offsets[c * buckets + bucket] = running;
            running += items;
        }
    }
    bucket_start[buckets] = running;

    struct Item {
        uint64_t code;
        uint32_t position;  // in the input: the tie-breaker of equal codes
    };
    std::vector<Item> items(count);
    const std::vector<uint32_t> input_values(values, values + count);
    parallel_for(count, chunk, [&](std::size_t begin, std::size_t end) {
        uint32_t* next = offsets.data() + begin / chunk * buckets;
        for (std::size_t i = begin; i < end; ++i) {
            items[next[bucket_of(codes[i])]++] = Item{codes[i], static_cast<uint32_t>(i)};
        }
    });
    // Chunks of buckets holding about as many codes as the chunks above.
    const std::size_t buckets_per_chunk = std::max<std::size_t>(1, buckets * chunk / count);
    parallel_for(buckets, buckets_per_chunk, [&](std::size_t first_bucket,
                                                 std::size_t last_bucket) {
        const std::size_t begin = bucket_start[first_bucket];
        const std::size_t end = bucket_start[last_bucket];
        for (std::size_t bucket = first_bucket; bucket < last_bucket; ++bucket) {
            std::sort(items.begin() + bucket_start[bucket],
                      items.begin() + bucket_start[bucket + 1], [](const Item& a, const Item& b) {
                          return a.code < b.code || (a.code == b.code && a.position < b.position);
                      });
        }
        for (std::size_t k = begin; k < end; ++k) {
            codes[k] = items[k].code;
            values[k] = input_values[items[k].position];
        }
    });
}

template CoordinateRange coordinate_range<Triangle>(const Triangle*, std::size_t);
template CoordinateRange coordinate_range<Vec3>(const Vec3*, std::size_t);
template void morton_codes<Triangle>(const Triangle*, std::size_t, const SceneParams&, float,
                                     uint64_t*);
template void morton_codes<Vec3>(const Vec3*, std::size_t, const SceneParams&, float,
                                 uint64_t*);

}  // namespace vortan::cpu
