#include "schedule.h"

#include <hostcuda/testing.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace hostcuda::detail {
namespace {

// "index", "reverse" or "random:SEED"; anything else is reported and gives index order,
// so that a typo in a test environment does not go unnoticed.
Schedule schedule_from_environment() {
    const char* text = std::getenv("HOSTCUDA_SCHEDULE");
    if (text == nullptr || *text == '\0' || std::strcmp(text, "index") == 0) return {};
    if (std::strcmp(text, "reverse") == 0) return {ScheduleOrder::reverse, 0};
    if (std::strncmp(text, "random:", 7) == 0 && text[7] != '\0') {
        char* end = nullptr;
        errno = 0;
        const unsigned long long seed = std::strtoull(text + 7, &end, 10);
        if (errno == 0 && *end == '\0' && text[7] != '-') return {ScheduleOrder::random, seed};
    }
    std::fprintf(stderr,
                 "hostcuda: ignoring HOSTCUDA_SCHEDULE=%s (expected index, reverse or "
                 "random:SEED)\n",
                 text);
    return {};
}

struct ScheduleSetting {
    std::mutex mutex;
    Schedule schedule = schedule_from_environment();
};

ScheduleSetting& setting() {
    static auto* instance = new ScheduleSetting;
    return *instance;
}

}  // namespace

Schedule current_schedule() {
    ScheduleSetting& s = setting();
    std::lock_guard lock(s.mutex);
    return s.schedule;
}

BlockOrder::BlockOrder(ScheduleOrder order, std::uint64_t seed, unsigned long long count)
    : order_(order), count_(count) {
    if (order_ != ScheduleOrder::random || count_ < 2) return;
    const unsigned bits = static_cast<unsigned>(std::bit_width(count_ - 1));
    mask_ = bits >= 64 ? ~0ull : (1ull << bits) - 1;
    shift_ = bits / 2 + 1;
    ScheduleRandom random(seed);
    for (int round = 0; round < 3; ++round) {
        multipliers_[round] = random.next() | 1;  // odd: a bijection modulo 2^bits
        offsets_[round] = random.next();
    }
}

// Each step (odd multiply, add, xor with a right shift) is a bijection of the domain.
unsigned long long BlockOrder::permute(unsigned long long x) const {
    for (int round = 0; round < 3; ++round) {
        x = (x * multipliers_[round] + offsets_[round]) & mask_;
        x ^= x >> shift_;
    }
    return x;
}

unsigned long long BlockOrder::operator()(unsigned long long position) const {
    switch (order_) {
        case ScheduleOrder::index: return position;
        case ScheduleOrder::reverse: return count_ - 1 - position;
        case ScheduleOrder::random: {
            if (count_ < 2) return position;
            // Cycle walking: the domain is less than twice the grid, so this ends fast.
            unsigned long long x = permute(position);
            while (x >= count_) x = permute(x);
            return x;
        }
    }
    return position;
}

}  // namespace hostcuda::detail

namespace hostcuda::testing {

void set_schedule(Schedule schedule) {
    detail::ScheduleSetting& s = detail::setting();
    std::lock_guard lock(s.mutex);
    s.schedule = schedule;
}

Schedule schedule() { return detail::current_schedule(); }

}  // namespace hostcuda::testing
