// Shared helpers of the runtime tests: a gate that holds a device queue, and a way to run
// a test body in a fresh process whose runtime reads a chosen environment.
#pragma once

#include <hostcuda/launch.h>
#include <hostcuda/runtime.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace hostcuda_test {

struct GateState {
    std::atomic<bool> open{false};
    std::atomic<bool> passed{false};
};

inline void hold_until_open(GateState* gate) {
    while (!gate->open.load(std::memory_order_acquire)) {
        std::this_thread::yield();
    }
    gate->passed.store(true, std::memory_order_release);
}

// Queues a one-thread kernel that holds its stream's device until open(). Leaving the
// scope opens the gate and waits for the kernel to pass it, so a failing test never
// leaves a device blocked or a kernel reading a dead gate.
class Gate {
public:
    explicit Gate(cudaStream_t stream) {
        hostcuda::launch<hold_until_open>(dim3(1), dim3(1), 0, stream, &state_);
        if (cudaGetLastError() != cudaSuccess) {
            state_.passed = true;
        }
    }
    ~Gate() {
        open();
        while (!state_.passed.load(std::memory_order_acquire)) {
            std::this_thread::yield();
        }
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    void open() { state_.open.store(true, std::memory_order_release); }

private:
    GateState state_;
};

}  // namespace hostcuda_test

namespace hostcuda_test {

template <class Body>
[[noreturn]] void run_then_exit(Body body) {
    body();
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace hostcuda_test

// Runs the statements in a new process of this test binary (re-executed, so its runtime
// starts fresh and reads the environment the statements set first); the test fails if
// an expectation inside fails or the process dies.
#define HOSTCUDA_EXPECT_IN_FRESH_PROCESS(...)                                             \
    do {                                                                                  \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                   \
        EXPECT_EXIT(::hostcuda_test::run_then_exit([&] { __VA_ARGS__; }),                 \
                    ::testing::ExitedWithCode(0), "");                                    \
    } while (0)
