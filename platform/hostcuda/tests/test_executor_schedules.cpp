// Schedules: the order in which threads of a block and blocks of a grid run between
// synchronisation points follows HOSTCUDA_SCHEDULE (or the test hook), so that code which
// leans on one order without a barrier fails in another.
#include "test_executor_launch.h"
#include "test_runtime_support.h"

#include <hostcuda/testing.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <vector>

namespace {

using hostcuda::testing::Schedule;
using hostcuda::testing::ScheduleOrder;
using hostcuda::testing::ScopedSchedule;

// The fault the schedules are there to expose: thread 0 fills shared memory and the
// others read it with no barrier in between. (A new token each launch: shared memory may
// still hold an earlier launch's.)
__global__ void missing_barrier_kernel(int token, int* wrong) {
    __shared__ int value;
    if (threadIdx.x == 0) value = token;
    if (value != token) atomicAdd(wrong, 1);
}

TEST(ExecutorSchedules, AMissingBarrierFailsInReverseAndRandomOrder) {
    int token = 1000;
    int wrong_in_random_orders = 0;
    for (Schedule schedule : hostcuda::testing::test_schedules) {
        ScopedSchedule scope(schedule);
        int wrong = 0;
        executor_test::run<missing_barrier_kernel>(dim3(1), dim3(1024), ++token, &wrong);
        switch (schedule.order) {
            case ScheduleOrder::index: EXPECT_EQ(wrong, 0); break;  // hides the fault
            case ScheduleOrder::reverse: EXPECT_EQ(wrong, 1023); break;
            case ScheduleOrder::random: wrong_in_random_orders += wrong; break;
        }
    }
    // Each random order runs thread 0 first with a chance of 1 in 1024.
    EXPECT_GT(wrong_in_random_orders, 0);
}

// Each thread takes a ticket when it starts, after the barrier and after a warp
// collective: the tickets give the order in which the threads ran each stretch. (Plain
// increments: the threads of a block take turns on one OS thread, and an atomic would be
// a spin point, where threads may switch too.)
__global__ void ticket_kernel(unsigned* counter, unsigned* tickets) {
    const unsigned t = threadIdx.x, n = blockDim.x;
    tickets[t] = counter[0]++;
    __syncthreads();
    tickets[n + t] = counter[1]++;
    __syncwarp();
    tickets[2 * n + t] = counter[2]++;
}

std::vector<unsigned> run_tickets(Schedule schedule, unsigned threads) {
    ScopedSchedule scope(schedule);
    std::vector<unsigned> counter(3, 0), tickets(3 * threads, ~0u);
    executor_test::run<ticket_kernel>(dim3(1), dim3(threads), counter.data(), tickets.data());
    return tickets;
}

TEST(ExecutorSchedules, ThreadsRunEachStretchInTheScheduleOrder) {
    const unsigned n = 64;
    const std::vector<unsigned> in_index = run_tickets({ScheduleOrder::index, 0}, n);
    const std::vector<unsigned> in_reverse = run_tickets({ScheduleOrder::reverse, 0}, n);
    for (unsigned t = 0; t < n; ++t) {
        EXPECT_EQ(in_index[t], t);
        EXPECT_EQ(in_index[n + t], t);
        EXPECT_EQ(in_reverse[t], n - 1 - t);
        EXPECT_EQ(in_reverse[n + t], n - 1 - t);
    }
    // Within each warp, a collective lets its lanes go on in the schedule order too.
    for (unsigned t = 1; t < 32; ++t) {
        EXPECT_LT(in_index[2 * n + t - 1], in_index[2 * n + t]);
        EXPECT_GT(in_reverse[2 * n + t - 1], in_reverse[2 * n + t]);
    }

    // A random order is a permutation, neither index nor reverse order, and another seed
    // gives another order.
    const std::vector<unsigned> seed1 = run_tickets({ScheduleOrder::random, 1}, n);
    const std::vector<unsigned> seed2 = run_tickets({ScheduleOrder::random, 2}, n);
    for (const std::vector<unsigned>* order : {&seed1, &seed2}) {
        for (unsigned stretch = 0; stretch < 3; ++stretch) {
            std::vector<unsigned> sorted(order->begin() + stretch * n,
                                         order->begin() + (stretch + 1) * n);
            std::sort(sorted.begin(), sorted.end());
            std::vector<unsigned> expected(n);
            std::iota(expected.begin(), expected.end(), 0u);
            EXPECT_EQ(sorted, expected);
        }
        EXPECT_NE(*order, in_index);
        EXPECT_NE(*order, in_reverse);
    }
    EXPECT_NE(seed1, seed2);
}

__global__ void block_ticket_kernel(unsigned* counter, unsigned* tickets) {
    if (threadIdx.x == 0) tickets[blockIdx.x] = atomicAdd(counter, 1u);
}

TEST(ExecutorSchedules, BlocksStartInTheScheduleOrder) {
    const unsigned blocks = 256;
    for (Schedule schedule : {Schedule{ScheduleOrder::index, 0}, Schedule{ScheduleOrder::reverse, 0},
                              Schedule{ScheduleOrder::random, 7}}) {
        ScopedSchedule scope(schedule);
        unsigned counter = 0;
        std::vector<unsigned> tickets(blocks, ~0u);
        executor_test::run<block_ticket_kernel>(dim3(blocks), dim3(32), &counter, tickets.data());
        // Several workers take blocks at once and any of them may be held up by the
        // machine, so only the broad order is certain: compare the mean tickets of the
        // first and the last quarter of the blocks.
        const unsigned quarter = blocks / 4;
        const unsigned first = std::accumulate(tickets.begin(), tickets.begin() + quarter, 0u);
        const unsigned last = std::accumulate(tickets.end() - quarter, tickets.end(), 0u);
        switch (schedule.order) {
            case ScheduleOrder::index: EXPECT_LT(first, last); break;
            case ScheduleOrder::reverse: EXPECT_GT(first, last); break;
            case ScheduleOrder::random: {
                // Out of order somewhere in the first blocks taken.
                unsigned rising = 0;
                for (unsigned b = 1; b < blocks; ++b) rising += tickets[b] > tickets[b - 1];
                EXPECT_GT(rising, blocks / 4);
                EXPECT_LT(rising, 3 * blocks / 4);
                break;
            }
        }
        std::sort(tickets.begin(), tickets.end());
        for (unsigned b = 0; b < blocks; ++b) ASSERT_EQ(tickets[b], b);
    }
}

TEST(ExecutorSchedules, TheScheduleComesFromTheEnvironment) {
    HOSTCUDA_EXPECT_IN_FRESH_PROCESS({
        setenv("HOSTCUDA_SCHEDULE", "random:12345", 1);
        const Schedule schedule = hostcuda::testing::schedule();
        EXPECT_EQ(schedule.order, ScheduleOrder::random);
        EXPECT_EQ(schedule.seed, 12345u);
    });
    HOSTCUDA_EXPECT_IN_FRESH_PROCESS({
        setenv("HOSTCUDA_SCHEDULE", "reverse", 1);
        EXPECT_EQ(hostcuda::testing::schedule().order, ScheduleOrder::reverse);
    });
    // A malformed setting is reported and leaves index order.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("HOSTCUDA_SCHEDULE", "backwards", 1);
            const bool index = hostcuda::testing::schedule().order == ScheduleOrder::index;
            std::exit(index ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "ignoring HOSTCUDA_SCHEDULE=backwards");
}

}  // namespace
