#include "device_queue.h"

#include "device_registry.h"

#include <thread>
#include <utility>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace hostcuda::detail {
namespace {

thread_local bool is_device_worker = false;

// Device arithmetic flushes single-precision subnormals to zero, inputs and results alike.
void flush_subnormals_to_zero() {
#if defined(__SSE2__)
    constexpr unsigned int flush_to_zero = 0x8000;
    constexpr unsigned int denormals_are_zero = 0x0040;
    _mm_setcsr(_mm_getcsr() | flush_to_zero | denormals_are_zero);
#endif
}

}  // namespace

bool on_device_worker() { return is_device_worker; }

DeviceQueue::DeviceQueue(int device) : device_(device) {
    std::thread([this] { work(); }).detach();
}

std::uint64_t DeviceQueue::enqueue(std::function<void()> op,
                                   std::atomic<std::uint64_t>* stream_tail) {
    std::uint64_t sequence;
    {
        std::lock_guard lock(mutex_);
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
    work_done_.wait(lock, [&] { return completed_ >= sequence; });
}

void DeviceQueue::work() {
    is_device_worker = true;
    set_current_device_of_this_thread(device_);
    flush_subnormals_to_zero();
    for (;;) {
        Operation op;
        {
            std::unique_lock lock(mutex_);
            work_available_.wait(lock, [&] { return !pending_.empty(); });
            op = std::move(pending_.front());
            pending_.pop_front();
        }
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
