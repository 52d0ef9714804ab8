// Events: a record is an operation in its device's queue; the event completes a record
// when the device worker reaches it.
#pragma once

#include <hostcuda/runtime.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace hostcuda::detail {

struct Stream;

class Event : public std::enable_shared_from_this<Event> {
public:
    Event(int device_, unsigned int flags_) : device(device_), flags(flags_) {}

    // Queues a new record on `stream` (same device as the event).
    void record_on(Stream& stream);
    std::uint64_t records_issued() const;
    bool completed(std::uint64_t record) const;
    void wait_until_completed(std::uint64_t record) const;
    // Completion time of the latest record, when it has completed.
    bool latest_time(std::chrono::steady_clock::time_point* time) const;

    const int device;
    const unsigned int flags;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable completed_changed_;
    std::uint64_t issued_ = 0;
    std::uint64_t completed_ = 0;
    std::chrono::steady_clock::time_point time_{};
};

// The event behind a handle, or null for an unknown or destroyed handle.
std::shared_ptr<Event> find_event(cudaEvent_t handle);

}  // namespace hostcuda::detail
