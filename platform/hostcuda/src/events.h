// Events: a record is an operation in a stream's queue; the event completes a record
// when that stream's worker reaches it. Events build on streams (recording on one,
// making one wait for a record), streams know nothing of events.
#pragma once

#include "work_queue.h"

#include <hostcuda/runtime.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace hostcuda::detail {

struct Stream;

class Event : public std::enable_shared_from_this<Event> {
public:
    Event(int device_, unsigned int flags_) : device(device_), flags(flags_) {}

    // Queues a new record on `stream` (same device as the event).
    void record_on(Stream& stream);
    // The operation of the latest record issued so far; none before the first record.
    std::optional<WorkQueue::Dependency> latest_record() const;
    bool completed() const;       // the latest record has completed (or none was issued)
    void synchronize() const;     // waits until it has
    // Completion time of the latest record, when it has completed.
    bool latest_time(std::chrono::steady_clock::time_point* time) const;

    const int device;
    const unsigned int flags;

private:
    mutable std::mutex mutex_;
    std::optional<WorkQueue::Dependency> latest_;
    std::uint64_t issued_ = 0;
    std::uint64_t completed_ = 0;
    std::chrono::steady_clock::time_point time_{};
};

// The event behind a handle, or null for an unknown or destroyed handle.
std::shared_ptr<Event> find_event(cudaEvent_t handle);

}  // namespace hostcuda::detail
