/*
 * Hands operations from host threads to one detached worker per queue and lets callers wait for
 * them by number. enqueue numbers an operation and appends it under the mutex; work takes the
 * oldest, runs it unlocked and publishes its number in completed_, which reached and wait_for
 * compare against. Since one worker runs them in order, that single counter also vouches for every
 * lower number.
 */
#include "device_queue.h"

#include "device_registry.h"

#include <hostcuda/float_mode.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

namespace hostcuda::detail {
namespace {

// The device whose work this thread is running, -1 on other threads.
thread_local int working_for_device = -1;

}  // namespace

DeviceQueue::DeviceQueue(int device) : device_(device) {
    std::thread([this] { work(); }).detach();
}

std::uint64_t DeviceQueue::enqueue(std::function<void()> op,
                                   std::atomic<std::uint64_t>* stream_tail) {
    std::uint64_t sequence;
    {
        std::lock_guard lock(mutex_);
        // Numbering and appending share one lock, so pending_ stays sorted by sequence and
        // completed_ can only grow.
        sequence = ++submitted_;
        pending_.push_back(Operation{sequence, std::move(op)});
        if (stream_tail != nullptr) {
            stream_tail->store(sequence, std::memory_order_release);
        }
    }
    work_available_.notify_one();
    return sequence;
}

std::uint64_t DeviceQueue::last_submitted() const {
    std::lock_guard lock(mutex_);
    return submitted_;
}

bool DeviceQueue::reached(std::uint64_t sequence) const {
    std::lock_guard lock(mutex_);
    return completed_ >= sequence;
}

void DeviceQueue::wait_for(std::uint64_t sequence) const {
    std::unique_lock lock(mutex_);
    // Waiting for an operation that has already completed is allowed even on the device's own
    // threads.
    if (working_for_device == device_ && completed_ < sequence) {
        std::fprintf(stderr,
                     "hostcuda: work running on device %d made a synchronous runtime call that "
                     "waits for the same device; this would never return\n",
                     device_);
        std::abort();
    }
    work_done_.wait(lock, [&] { return completed_ >= sequence; });
}

int DeviceQueue::mark_thread_working_for(int device) {
    return std::exchange(working_for_device, device);
}

void DeviceQueue::work() {
    working_for_device = device_;
    set_current_device_of_this_thread(device_);
    const DeviceFloatMode float_mode;  // for the life of the worker
    for (;;) {
        Operation op;
        {
            std::unique_lock lock(mutex_);
            work_available_.wait(lock, [&] { return !pending_.empty(); });
            op = std::move(pending_.front());
            pending_.pop_front();
        }
        // Runs without the mutex, so host threads, and the operation itself, can enqueue
        // meanwhile.
        op.run();
        op.run = nullptr;  // release captured state before reporting completion
        {
            std::lock_guard lock(mutex_);
            completed_ = op.sequence;
        }
        // Waiters may be waiting for different numbers, so all must wake and check.
        work_done_.notify_all();
    }
}

}  // namespace hostcuda::detail
