// The schedule setting (HOSTCUDA_SCHEDULE) and the orders it gives: which ready thread of
// a block runs next, and which block of a grid starts next.
#pragma once

#include <hostcuda/testing.h>

#include <cstdint>

namespace hostcuda::detail {

using testing::Schedule;
using testing::ScheduleOrder;

// The schedule new launches take (the environment's, unless a test has set another).
Schedule current_schedule();

// splitmix64: small, fast, and good enough to shuffle threads and blocks.
class ScheduleRandom {
public:
    explicit ScheduleRandom(std::uint64_t seed = 0) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n).
    unsigned below(unsigned n) {
        return static_cast<unsigned>(((next() >> 32) * n) >> 32);
    }

private:
    std::uint64_t state_;
};

// A seed for one part of a run (a launch, a block) derived from a parent seed.
inline std::uint64_t derive_seed(std::uint64_t seed, std::uint64_t part) {
    return ScheduleRandom(seed ^ (part * 0xd1b54a32d192ed03ull)).next();
}

// The order in which the blocks of one launch start: position p of the order runs block
// number operator()(p). Identity, reversed, or a seeded permutation that needs no table
// (a bijection on the next power of two, walked until it lands inside the grid).
class BlockOrder {
public:
    BlockOrder(ScheduleOrder order, std::uint64_t seed, unsigned long long count);
    unsigned long long operator()(unsigned long long position) const;

private:
    unsigned long long permute(unsigned long long x) const;

    ScheduleOrder order_;
    unsigned long long count_;
    unsigned long long mask_ = 0;  // of the power-of-two domain
    unsigned shift_ = 1;
    unsigned long long multipliers_[3] = {};
    unsigned long long offsets_[3] = {};
};

}  // namespace hostcuda::detail
