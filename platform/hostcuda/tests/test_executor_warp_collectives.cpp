// Warp shuffles, votes and warp barriers: each lane's result against the value CUDA
// defines for it, for full and partial masks and for sub-warp widths.
#include "test_executor_launch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

enum class Op { shfl, shfl_up, shfl_down, shfl_xor, ballot, any, all };

// One row of the table. Shuffle rows and vote rows read source_or_predicate differently, so
// expected_result branches on op before calling it.
struct CollectiveCase {
    std::string name;
    Op op;
    unsigned mask;
    int param;  // source lane, delta or lane mask
    int width;
    // The lane whose value a shuffling lane receives (its own when the source is outside
    // its group); for votes, the predicate of each lane.
    std::function<int(int lane)> source_or_predicate;
};

// Distinct for the 32 lanes, from 1000 up to 1217 at lane 31, so a value names the lane it came
// from and a wrong source cannot pass.
int value_of(int lane) { return 1000 + 7 * lane; }

__global__ void collective_kernel(Op op, unsigned mask, int param, int width, const int* predicates,
                                  long long* out) {
    const int lane = static_cast<int>(threadIdx.x % 32);
    if (!((mask >> lane) & 1u)) return;  // lanes outside the mask do not take part
    const int v = value_of(lane);
    // A 64-bit result holds an unsigned 32-bit ballot without turning a full ballot into -1, the
    // mark of a lane that did not take part.
    long long r = -1;
    switch (op) {
        case Op::shfl: r = __shfl_sync(mask, v, param, width); break;
        case Op::shfl_up: r = __shfl_up_sync(mask, v, static_cast<unsigned>(param), width); break;
        case Op::shfl_down: r = __shfl_down_sync(mask, v, static_cast<unsigned>(param), width); break;
        case Op::shfl_xor: r = __shfl_xor_sync(mask, v, param, width); break;
        case Op::ballot: r = __ballot_sync(mask, predicates[lane]); break;
        case Op::any: r = __any_sync(mask, predicates[lane]); break;
        case Op::all: r = __all_sync(mask, predicates[lane]); break;
    }
    out[threadIdx.x] = r;
}

std::vector<CollectiveCase> collective_cases() {
    const unsigned full = 0xffffffffu;
    // Worked rows: source 11 at width 8 becomes 11 % 8 = 3, so lane 20, whose group starts at 16,
    // reads lane 19. Shifting up by 5 at width 16 leaves lane 18 its own value, as it is only 2
    // into its group, while lane 21 reads 16. With xor 8 at width 8, lane 3 keeps its own value
    // and lane 11 reads 3. In the partial-mask shuffles the source lanes are inside the mask too;
    // CUDA leaves a read from a lane outside it undefined.
    return {
        {"shfl_broadcast_lane5", Op::shfl, full, 5, 32, [](int) { return 5; }},
        {"shfl_lane_beyond_width_wraps", Op::shfl, full, 37, 32, [](int) { return 5; }},
        {"shfl_reverse_negative_source", Op::shfl, full, -1, 32, [](int) { return 31; }},
        {"shfl_width8_group_base", Op::shfl, full, 2, 8, [](int l) { return (l / 8) * 8 + 2; }},
        {"shfl_width8_source_modulo_width", Op::shfl, full, 11, 8,
         [](int l) { return (l / 8) * 8 + 3; }},
        {"shfl_up_1", Op::shfl_up, full, 1, 32, [](int l) { return l >= 1 ? l - 1 : l; }},
        {"shfl_up_5_width16", Op::shfl_up, full, 5, 16,
         [](int l) { return l % 16 >= 5 ? l - 5 : l; }},
        {"shfl_up_beyond_warp", Op::shfl_up, full, 40, 32, [](int l) { return l; }},
        {"shfl_down_1", Op::shfl_down, full, 1, 32, [](int l) { return l <= 30 ? l + 1 : l; }},
        {"shfl_down_3_width4", Op::shfl_down, full, 3, 4,
         [](int l) { return l % 4 + 3 < 4 ? l + 3 : l; }},
        {"shfl_down_16", Op::shfl_down, full, 16, 32, [](int l) { return l < 16 ? l + 16 : l; }},
        {"shfl_xor_1", Op::shfl_xor, full, 1, 32, [](int l) { return l ^ 1; }},
        {"shfl_xor_16", Op::shfl_xor, full, 16, 32, [](int l) { return l ^ 16; }},
        // With width 8, a lane may read an earlier group but gets its own value when the
        // partner lies in a later group.
        {"shfl_xor_8_width8", Op::shfl_xor, full, 8, 8,
         [](int l) { return (l ^ 8) < l ? (l ^ 8) : l; }},
        {"shfl_xor_3_width4", Op::shfl_xor, full, 3, 4, [](int l) { return l ^ 3; }},
        {"shfl_partial_mask_low_half", Op::shfl, 0x0000ffffu, 3, 32, [](int) { return 3; }},
        {"shfl_down_partial_mask_even", Op::shfl_down, 0x55555555u, 2, 32,
         [](int l) { return l + 2 <= 31 ? l + 2 : l; }},
        {"shfl_xor_partial_mask_top_byte", Op::shfl_xor, 0xff000000u, 4, 32,
         [](int l) { return l ^ 4; }},
        {"ballot_every_third", Op::ballot, full, 0, 32, [](int l) { return l % 3 == 0; }},
        {"ballot_partial_mask", Op::ballot, 0x0f0f0f0fu, 0, 32, [](int l) { return l % 2; }},
        {"ballot_none", Op::ballot, full, 0, 32, [](int) { return 0; }},
        {"any_one_lane", Op::any, full, 0, 32, [](int l) { return l == 17; }},
        {"any_none", Op::any, full, 0, 32, [](int) { return 0; }},
        {"any_only_outside_mask", Op::any, 0x0000ffffu, 0, 32, [](int l) { return l >= 16; }},
        {"all_true", Op::all, full, 0, 32, [](int) { return 1; }},
        {"all_one_false", Op::all, full, 0, 32, [](int l) { return l != 9; }},
        {"all_false_only_outside_mask", Op::all, 0x000000ffu, 0, 32, [](int l) { return l < 8; }},
    };
}

// Recomputes the answer without any warp call: a shuffle is a lookup of the source lane's value, a
// vote is gathered from the predicates of the lanes in the mask, so a vote result is the same for
// every participating lane.
long long expected_result(const CollectiveCase& c, int lane) {
    if (c.op == Op::shfl || c.op == Op::shfl_up || c.op == Op::shfl_down ||
        c.op == Op::shfl_xor)
        return value_of(c.source_or_predicate(lane));
    unsigned ballot = 0;
    bool all = true;
    for (int l = 0; l < 32; ++l) {
        // Predicates outside the mask must not count. For ballot_partial_mask the odd lanes
        // filtered by 0x0f0f0f0f give 0x0a0a0a0a, and any_only_outside_mask gives 0 although lanes
        // 16 to 31 are true.
        if (!((c.mask >> l) & 1u)) continue;
        const bool p = c.source_or_predicate(l) != 0;
        if (p) ballot |= 1u << l;
        all = all && p;
    }
    if (c.op == Op::ballot) return ballot;
    if (c.op == Op::any) return ballot != 0;
    return all;
}

TEST(ExecutorWarpCollectives, LaneResultsMatchDefinition) {
    for (const CollectiveCase& c : collective_cases()) {
        SCOPED_TRACE(c.name);
        std::vector<int> predicates(64);
        // For shuffles this array holds source lanes, which the kernel never looks at. The kernel
        // indexes it by lane, so both warps read the first 32 entries.
        for (int t = 0; t < 64; ++t) predicates[t] = c.source_or_predicate(t % 32);
        std::vector<long long> out(64, -1);
        // Two warps, so that the second warp's lanes are numbered from 0 again.
        executor_test::run<collective_kernel>(dim3(1), dim3(64), c.op,
                                              c.mask, c.param, c.width, predicates.data(),
                                              out.data());
        for (int t = 0; t < 64; ++t) {
            const int lane = t % 32;
            const long long expected = (c.mask >> lane) & 1u ? expected_result(c, lane) : -1;
            EXPECT_EQ(out[t], expected) << "thread " << t;
        }
    }
}

// A mixed-member struct of 7 value bytes and one of padding, hence the fixed size of 8. The test
// compares it member by member, so the padding does not matter.
struct Packed {
    std::int16_t a;
    std::uint8_t b;
    float c;
};
static_assert(sizeof(Packed) == 8);

__global__ void typed_shuffle_kernel(double* doubles, float* floats, Packed* packed,
                                     unsigned long long* wide) {
    const unsigned lane = threadIdx.x;
    const double d = -1.0 / (lane + 1);
    const float f = 0.25f * static_cast<float>(lane) - 3.0f;
    const Packed p{static_cast<std::int16_t>(-100 * static_cast<int>(lane)),
                   static_cast<std::uint8_t>(lane), 1.5f * static_cast<float>(lane)};
    // The lane number goes in at bit 40, above the low 32 bits, so a shuffle that carried only the
    // low word would be caught.
    const unsigned long long w = 0x0123456789abcdefull ^ (static_cast<unsigned long long>(lane) << 40);
    doubles[lane] = __shfl_xor_sync(0xffffffffu, d, 7);
    floats[lane] = __shfl_down_sync(0xffffffffu, f, 2);
    packed[lane] = __shfl_sync(0xffffffffu, p, 31 - static_cast<int>(lane));
    wide[lane] = __shfl_up_sync(0xffffffffu, w, 4);
}

TEST(ExecutorWarpCollectives, ShufflesMoveWholeValuesOfEveryType) {
    std::vector<double> doubles(32);
    std::vector<float> floats(32);
    std::vector<Packed> packed(32);
    std::vector<unsigned long long> wide(32);
    executor_test::run<typed_shuffle_kernel>(dim3(1), dim3(32),
                                             doubles.data(), floats.data(), packed.data(),
                                             wide.data());
    // Lane 3 as an example: doubles come from 3 ^ 7 = 4, giving -0.2; floats from lane 5, giving
    // -1.75; packed from lane 28, with a = -2800; and wide stays its own because 3 - 4 falls
    // before the warp.
    for (unsigned l = 0; l < 32; ++l) {
        EXPECT_EQ(doubles[l], -1.0 / ((l ^ 7) + 1));
        const unsigned down = l + 2 < 32 ? l + 2 : l;
        EXPECT_EQ(floats[l], 0.25f * static_cast<float>(down) - 3.0f);
        const unsigned src = 31 - l;
        EXPECT_EQ(packed[l].a, -100 * static_cast<int>(src));
        EXPECT_EQ(packed[l].b, src);
        EXPECT_EQ(packed[l].c, 1.5f * static_cast<float>(src));
        const unsigned up = l >= 4 ? l - 4 : l;
        EXPECT_EQ(wide[l], 0x0123456789abcdefull ^ (static_cast<unsigned long long>(up) << 40));
    }
}

// A butterfly sum over 32 lanes and a shuffle-down maximum, as reductions use them.
__global__ void reductions_kernel(const float* in, float* sums, float* maxima) {
    float s = in[blockIdx.x * 32 + threadIdx.x];
    float m = s;
    // Each round adds the sum of a partner that holds a disjoint set of lanes, so the covered
    // count doubles from 1 to 32 in five rounds and ends equal on every lane.
    for (int offset = 16; offset > 0; offset /= 2) s += __shfl_xor_sync(0xffffffffu, s, offset);
    // After the round with offset d, lane l holds the maximum of lanes l to l + 2d - 1, cut off at
    // 31. A lane with no source gets its own m back, which a maximum can absorb but a sum would
    // count twice.
    for (unsigned offset = 1; offset < 32; offset *= 2) {
        const float other = __shfl_down_sync(0xffffffffu, m, offset);
        m = other > m ? other : m;
    }
    sums[blockIdx.x * 32 + threadIdx.x] = s;
    if (threadIdx.x == 0) maxima[blockIdx.x] = m;
}

TEST(ExecutorWarpCollectives, ButterflySumReachesEveryLaneAndMaximumLane0) {
    const int blocks = 9;
    std::vector<float> in(blocks * 32), sums(blocks * 32), maxima(blocks);
    // Whole numbers from -50 to 50, so a sum of 32 stays within 1600 and is exact in float
    // whatever the order.
    for (int i = 0; i < blocks * 32; ++i) in[i] = static_cast<float>((i * 37) % 101) - 50.0f;
    executor_test::run<reductions_kernel>(dim3(blocks), dim3(32), in.data(),
                                          sums.data(), maxima.data());
    for (int b = 0; b < blocks; ++b) {
        double sum = 0;  // integers: every order of addition is exact
        float max = in[b * 32];
        for (int l = 0; l < 32; ++l) {
            sum += in[b * 32 + l];
            max = std::max(max, in[b * 32 + l]);
        }
        for (int l = 0; l < 32; ++l) EXPECT_EQ(sums[b * 32 + l], sum);
        EXPECT_EQ(maxima[b], max);
    }
}

// Lanes may diverge and meet different collectives in disjoint groups, or reach a
// collective through a warp barrier of a subgroup first; none of this is an error.
__global__ void divergent_groups_kernel(unsigned* out) {
    const unsigned lane = threadIdx.x;
    unsigned r;
    // The masks of the two branches share no lane, so neither collective needs the other half of
    // the warp to arrive.
    if (lane < 16) {
        r = __shfl_sync(0x0000ffffu, lane * 3, 15);
    } else {
        r = __ballot_sync(0xffff0000u, lane % 2);
    }
    // Mask 0x6 is lanes 1 and 2, just those that take this branch; a mask naming another lane
    // would wait for one that never comes.
    if (lane == 1 || lane == 2) __syncwarp(0x6u);
    const unsigned all_lanes = __ballot_sync(0xffffffffu, 1);
    // The penalty of 1000000 shows up in out if the ballot after the divergence missed a lane.
    out[lane] = r + (all_lanes == 0xffffffffu ? 0 : 1000000);
}

TEST(ExecutorWarpCollectives, DisjointGroupsAndSubgroupBarriersReconverge) {
    std::vector<unsigned> out(32);
    executor_test::run<divergent_groups_kernel>(dim3(1), dim3(32),
                                                out.data());
    for (unsigned l = 0; l < 16; ++l) EXPECT_EQ(out[l], 45u);
    for (unsigned l = 16; l < 32; ++l) EXPECT_EQ(out[l], 0xaaaa0000u);
}

// A block whose last warp is partial: its lanes exist only up to the block size, and
// __activemask names exactly those.
__global__ void partial_warp_kernel(unsigned* active, int* sums) {
    const unsigned mask = __activemask();
    int v = static_cast<int>(threadIdx.x);
    if (threadIdx.x >= 32) {
        // The second warp has 16 lanes, so offsets 8, 4, 2, 1 keep partners inside it; an offset
        // of 16 would name lanes that do not exist.
        for (int offset = 8; offset > 0; offset /= 2) v += __shfl_xor_sync(mask, v, offset);
    }
    active[threadIdx.x] = mask;
    sums[threadIdx.x] = v;
}

TEST(ExecutorWarpCollectives, PartialLastWarpHasOnlyItsLanes) {
    std::vector<unsigned> active(48);
    std::vector<int> sums(48);
    executor_test::run<partial_warp_kernel>(dim3(1), dim3(48),
                                            active.data(), sums.data());
    for (int t = 0; t < 32; ++t) EXPECT_EQ(active[t], 0xffffffffu);
    int expected = 0;
    for (int t = 32; t < 48; ++t) expected += t;
    for (int t = 32; t < 48; ++t) {
        EXPECT_EQ(active[t], 0x0000ffffu);
        EXPECT_EQ(sums[t], expected);
    }
}

}  // namespace
