// One emulated device's work queue: a worker thread that runs the operations of all the
// device's streams one after another, in the order the host submitted them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace hostcuda::detail {

class DeviceQueue {
public:
    // Starts the worker. Queues live as long as the process: the worker is detached and
    // never joined, so exiting with work still queued or running is safe.
    explicit DeviceQueue(int device);
    DeviceQueue(const DeviceQueue&) = delete;
    DeviceQueue& operator=(const DeviceQueue&) = delete;

    // Appends `op` and returns its sequence number (1, 2, ...). When `stream_tail` is given
    // it receives that number while the queue is locked, so per-stream tails grow in
    // submission order even when several host threads submit at once.
    std::uint64_t enqueue(std::function<void()> op,
                          std::atomic<std::uint64_t>* stream_tail = nullptr);

    std::uint64_t last_submitted() const;
    bool reached(std::uint64_t sequence) const;  // has operation `sequence` completed?
    // Blocks until operation `sequence` has completed. Called from a thread running this
    // device's work (its worker, or a thread running a block of its kernel) it could
    // never return: it reports that and aborts instead.
    void wait_for(std::uint64_t sequence) const;
    void drain() const { wait_for(last_submitted()); }

    // Marks the calling thread as running work of `device` (-1: none) and returns the
    // previous mark.
    static int mark_thread_working_for(int device);

private:
    struct Operation {
        std::uint64_t sequence;
        std::function<void()> run;
    };
    void work();

    int device_;
    mutable std::mutex mutex_;
    std::condition_variable work_available_;
    mutable std::condition_variable work_done_;
    std::deque<Operation> pending_;
    std::uint64_t submitted_ = 0;
    std::uint64_t completed_ = 0;
};

}  // namespace hostcuda::detail
