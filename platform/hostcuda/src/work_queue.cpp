/*
 * Hands operations from host threads to a single detached worker, which waits for each one's
 * dependencies, runs it and then publishes its sequence number as completed. One mutex guards the
 * pending list, the counters and the flags, but it is released while dependencies are awaited and
 * operations run, so hosts can go on queueing.
 */
#include "work_queue.h"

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

std::uint64_t WorkQueue::enqueue(std::function<void()> op, std::vector<Dependency> after) {
    std::uint64_t sequence;
    bool start_worker = false;
    {
        std::lock_guard lock(mutex_);
        // Numbered and appended under one lock, so queue order matches sequence order.
        sequence = ++submitted_;
        pending_.push_back(Operation{sequence, std::move(after), std::move(op)});
        if (!worker_running_) {
            worker_running_ = true;
            start_worker = true;
        }
    }
    if (start_worker) {
        // Detached: exiting the process with work still queued or running is safe.
        std::thread([self = shared_from_this()] { self->work(); }).detach();
    } else {
        work_available_.notify_one();
    }
    return sequence;
}

void WorkQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    work_available_.notify_one();
}

std::uint64_t WorkQueue::last_submitted() const {
    std::lock_guard lock(mutex_);
    return submitted_;
}

// Operations finish in order, so one counter is enough: completed_ at 5 means 1 to 5 are done, and
// sequence 0 counts as reached from the start.
bool WorkQueue::reached(std::uint64_t sequence) const {
    std::lock_guard lock(mutex_);
    return completed_ >= sequence;
}

void WorkQueue::wait_for(std::uint64_t sequence) const {
    std::unique_lock lock(mutex_);
    // Work that has already completed passes the check, even on a worker of this device.
    if (working_for_device == device_ && completed_ < sequence) {
        std::fprintf(stderr,
                     "hostcuda: work running on device %d made a synchronous runtime call that "
                     "waits for the same device; this would never return\n",
                     device_);
        std::abort();
    }
    work_done_.wait(lock, [&] { return completed_ >= sequence; });
}

// A worker may wait here for another queue of its own device, which wait_for would abort on.
void WorkQueue::wait_until_reached(std::uint64_t sequence) const {
    std::unique_lock lock(mutex_);
    work_done_.wait(lock, [&] { return completed_ >= sequence; });
}

int WorkQueue::mark_thread_working_for(int device) {
    return std::exchange(working_for_device, device);
}

void WorkQueue::work() {
    working_for_device = device_;
    set_current_device_of_this_thread(device_);
    const DeviceFloatMode float_mode;  // for the life of the worker
    for (;;) {
        Operation op;
        {
            std::unique_lock lock(mutex_);
            work_available_.wait(lock, [&] { return !pending_.empty() || closed_; });
            if (pending_.empty()) {
                // Cleared under the lock that saw the list empty, so a later enqueue starts a new
                // worker instead of relying on this one.
                worker_running_ = false;
                return;  // closed and drained; `self` lets the queue go
            }
            op = std::move(pending_.front());
            pending_.pop_front();
        }
        for (const Dependency& dependency : op.after) {
            dependency.queue->wait_until_reached(dependency.sequence);
        }
        // Lets go of the other queues before the operation runs, however long it takes.
        op.after.clear();
        op.run();
        op.run = nullptr;  // release captured state before reporting completion
        {
            std::lock_guard lock(mutex_);
            completed_ = op.sequence;
        }
        work_done_.notify_all();
    }
}

}  // namespace hostcuda::detail
