// The warp collectives of a block (shuffles, votes, __syncwarp): a lane waits until every
// lane of its mask has arrived at the same collective, the last to arrive computes every
// lane's result.
#include "block_scheduler.h"

#include <bit>
#include <cstdio>

namespace hostcuda::detail {
namespace {

bool is_shuffle(CollectiveKind kind) {
    return kind == CollectiveKind::shfl_idx || kind == CollectiveKind::shfl_up ||
           kind == CollectiveKind::shfl_down || kind == CollectiveKind::shfl_xor;
}

// The lane a shuffle reads from, or -1 when the lane keeps its own value. Lanes form
// groups of `width`; up and down never leave the group, xor may reach earlier groups.
int shuffle_source(CollectiveKind kind, int lane, int param, int width) {
    const int first = lane & ~(width - 1);
    const int last = first + width - 1;
    const long long distance = static_cast<unsigned>(param);
    switch (kind) {
        case CollectiveKind::shfl_idx: return first + (param & (width - 1));
        case CollectiveKind::shfl_up: return lane - distance < first ? -1 : lane - static_cast<int>(distance);
        case CollectiveKind::shfl_down: return lane + distance > last ? -1 : lane + static_cast<int>(distance);
        case CollectiveKind::shfl_xor: {
            const int source = lane ^ (param & 31);
            return source > last ? -1 : source;
        }
        default: return -1;
    }
}

}  // namespace

const char* collective_name(CollectiveKind kind) {
    switch (kind) {
        case CollectiveKind::shfl_idx: return "__shfl_sync";
        case CollectiveKind::shfl_up: return "__shfl_up_sync";
        case CollectiveKind::shfl_down: return "__shfl_down_sync";
        case CollectiveKind::shfl_xor: return "__shfl_xor_sync";
        case CollectiveKind::ballot: return "__ballot_sync";
        case CollectiveKind::any: return "__any_sync";
        case CollectiveKind::all: return "__all_sync";
        case CollectiveKind::syncwarp: return "__syncwarp";
    }
    return "?";
}

std::uint64_t BlockScheduler::collective(CollectiveKind kind, unsigned mask,
                                         std::uint64_t value, int param, int width) {
    const unsigned thread = running_;
    const unsigned lane = thread % 32;
    const unsigned bit = 1u << lane;
    Warp& warp = warps_[thread / 32];
    LaneCall& call = warp.lanes[lane];
    call = LaneCall{kind, mask, param, width, value, value};

    if (is_shuffle(kind) && (width < 1 || width > 32 || (width & (width - 1)) != 0)) {
        char detail[80];
        std::snprintf(detail, sizeof detail, "width %d at %s is not a power of two up to 32",
                      width, collective_name(kind));
        report_thread("used an invalid shuffle width", thread, detail);
    }
    if (mask == bit) {  // a lane alone: nothing to wait for
        complete_collective(warp, mask);
        return call.result;
    }

    if (warp.waiting == 0) {
        warp.uniform = true;
        warp.uniform_kind = kind;
        warp.uniform_mask = mask;
    } else if (warp.uniform && (kind != warp.uniform_kind || mask != warp.uniform_mask)) {
        warp.uniform = false;
    }
    warp.waiting |= bit;
    states_[thread] = ThreadState::collective;

    if ((mask & bit) == 0)
        report_warp("warp collective mask excludes the calling lane", thread / 32);
    if (mask & (warp.exited | ~warp.present))
        report_warp("warp collective not reached by every lane of its mask", thread / 32);

    if ((warp.waiting & mask) == mask && (warp.uniform || group_matches(warp, kind, mask))) {
        complete_collective(warp, mask);
        warp.waiting &= ~mask;
        // The lanes leave the collective in schedule order, the completing one too.
        push_ready_lanes(thread - lane, mask);
        suspend();
        return call.result;
    }
    block_running_thread(ThreadState::collective);
    return call.result;
}

bool BlockScheduler::group_matches(const Warp& warp, CollectiveKind kind, unsigned mask) const {
    for (unsigned lanes = mask; lanes != 0; lanes &= lanes - 1) {
        const LaneCall& other = warp.lanes[std::countr_zero(lanes)];
        if (other.kind != kind || other.mask != mask) return false;
    }
    return true;
}

void BlockScheduler::complete_collective(Warp& warp, unsigned mask) {
    const int first_lane = std::countr_zero(mask);
    const CollectiveKind kind = warp.lanes[first_lane].kind;
    if (is_shuffle(kind)) {
        for (unsigned lanes = mask; lanes != 0; lanes &= lanes - 1) {
            const int lane = std::countr_zero(lanes);
            LaneCall& call = warp.lanes[lane];
            const int source = shuffle_source(kind, lane, call.param, call.width);
            // A source outside the mask gives an undefined value on a GPU; the lane's
            // own value is as good as any and keeps runs reproducible.
            const bool valid = source >= 0 && ((mask >> source) & 1u);
            call.result = valid ? warp.lanes[source].value : call.value;
        }
        return;
    }
    unsigned ballot = 0;
    for (unsigned lanes = mask; lanes != 0; lanes &= lanes - 1) {
        const int lane = std::countr_zero(lanes);
        if (warp.lanes[lane].value != 0) ballot |= 1u << lane;
    }
    std::uint64_t result = 0;
    switch (kind) {
        case CollectiveKind::ballot: result = ballot; break;
        case CollectiveKind::any: result = ballot != 0; break;
        case CollectiveKind::all: result = ballot == mask; break;
        default: break;
    }
    for (unsigned lanes = mask; lanes != 0; lanes &= lanes - 1)
        warp.lanes[std::countr_zero(lanes)].result = result;
}

}  // namespace hostcuda::detail
