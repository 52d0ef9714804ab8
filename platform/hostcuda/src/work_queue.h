// The work of one stream: a worker thread that runs the stream's operations one after
// another, in the order the host queued them, each only once the operations of other
// streams it was ordered after have completed. Streams of a device each have their own
// worker, so they overlap unless something orders them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace hostcuda::detail {

class WorkQueue : public std::enable_shared_from_this<WorkQueue> {
public:
    // An operation of another queue that must complete first.
    struct Dependency {
        std::shared_ptr<const WorkQueue> queue;
        std::uint64_t sequence;
    };

    explicit WorkQueue(int device) : device_(device) {}
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // Appends `op`, to run after `after`, and returns its sequence number (1, 2, ...). The
    // worker starts with the first operation and holds the queue alive while it runs, so
    // queued work completes even when the stream is destroyed meanwhile.
    std::uint64_t enqueue(std::function<void()> op, std::vector<Dependency> after = {});
    // No more work will come: the worker ends once the queue is empty.
    void close();

    int device() const { return device_; }
    std::uint64_t last_submitted() const;
    bool reached(std::uint64_t sequence) const;  // has operation `sequence` completed?
    bool idle() const { return reached(last_submitted()); }
    // Blocks the host until operation `sequence` has completed. Called from a thread
    // running this device's work (a stream worker or a block of its kernel) it might never
    // return: it reports that and aborts instead.
    void wait_for(std::uint64_t sequence) const;

    // Marks the calling thread as running work of `device` (-1: none) and returns the
    // previous mark.
    static int mark_thread_working_for(int device);

private:
    struct Operation {
        std::uint64_t sequence;
        std::vector<Dependency> after;
        std::function<void()> run;
    };
    void work();
    void wait_until_reached(std::uint64_t sequence) const;  // unchecked: between workers

    const int device_;
    mutable std::mutex mutex_;
    std::condition_variable work_available_;
    mutable std::condition_variable work_done_;
    std::deque<Operation> pending_;
    std::uint64_t submitted_ = 0;
    std::uint64_t completed_ = 0;
    bool worker_running_ = false;
    bool closed_ = false;
};

}  // namespace hostcuda::detail
