// The native execution's settings, its parallel loop and host tasks in stream order.
#include "cpu/parallel.h"
#include "cpu/host_task.h"
#include "execution.h"
#include "scoped_environment.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>
#include <xmmintrin.h>

using vortan::HostExecution;
using vortan_test::ScopedEnvironment;

TEST(CpuExecution, ModeFromTheEnvironment) {
    struct Case {
        const char* value;
        HostExecution expected;
    };
    // Null stands for an unset variable; unset and empty both select native, the same as naming
    // it.
    for (const Case& c : {Case{nullptr, HostExecution::native}, Case{"", HostExecution::native},
                          Case{"native", HostExecution::native},
                          Case{"emulated", HostExecution::emulated}}) {
        const ScopedEnvironment env("VORTAN_HOST_EXECUTION", c.value);
        EXPECT_EQ(vortan::host_execution(), c.expected) << (c.value ? c.value : "unset");
    }
    // An unknown name is refused with an exception rather than treated as native.
    const ScopedEnvironment env("VORTAN_HOST_EXECUTION", "gpu");
    EXPECT_THROW(vortan::host_execution(), std::invalid_argument);
}

TEST(CpuExecution, ThreadCountFollowsTheVariableWhenItIsAPositiveInteger) {
    // The baseline is taken inside a lambda so that its guard on the variable ends before the
    // cases below set their own.
    const int machine = [] {
        const ScopedEnvironment env("VORTAN_NUM_THREADS", nullptr);
        return vortan::cpu::thread_count();
    }();
    EXPECT_GE(machine, 1);
    // Each of these must give the same count as an unset variable. "4x" shows that leading digits
    // are not enough: the whole text has to be a number.
    for (const char* bad : {"", "0", "-3", "two", "4x"}) {
        const ScopedEnvironment env("VORTAN_NUM_THREADS", bad);
        EXPECT_EQ(vortan::cpu::thread_count(), machine) << bad;
    }
    const ScopedEnvironment env("VORTAN_NUM_THREADS", "7");
    EXPECT_EQ(vortan::cpu::thread_count(), 7);
    // A count set at run time wins over the variable until it is cleared with 0.
    vortan::cpu::set_thread_count(3);
    EXPECT_EQ(vortan::cpu::thread_count(), 3);
    // This also keeps the later tests independent: a count left at 3 would override the values
    // they put in the variable.
    vortan::cpu::set_thread_count(0);
    EXPECT_EQ(vortan::cpu::thread_count(), 7);
}

TEST(CpuExecution, ParallelForVisitsEveryItemOnceInTheDeviceFloatMode) {
    for (const char* threads : {"1", "2", "7"}) {
        const ScopedEnvironment env("VORTAN_NUM_THREADS", threads);
        for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{1000}}) {
            // The counters are atomic because the ranges may run on several threads; an item
            // handed out twice then shows up as 2 instead of a lost update.
            std::vector<std::atomic<int>> visits(count);
            std::atomic<int> wrong_mode{0};
            vortan::cpu::parallel_for(count, 64, [&](std::size_t begin, std::size_t end) {
                EXPECT_LE(end - begin, 64u);
                // 0x8000 (flush to zero) and 0x0040 (denormals are zero) must both be set in
                // MXCSR. The register belongs to each thread, so the check runs inside the body,
                // on whichever thread executes the range.
                if ((_mm_getcsr() & 0x8040u) != 0x8040u) {
                    ++wrong_mode;
                }
                for (std::size_t i = begin; i < end; ++i) {
                    ++visits[i];
                }
            });
            for (std::size_t i = 0; i < count; ++i) {
                ASSERT_EQ(visits[i].load(), 1) << "item " << i << ", " << threads << " threads";
            }
            EXPECT_EQ(wrong_mode.load(), 0);
        }
    }
}

TEST(CpuExecution, HostTaskRunsInStreamOrder) {
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
    auto buffer = vortan_test::device_alloc<int>(1);
    ASSERT_EQ(cudaMemsetAsync(buffer.get(), 0, sizeof(int), stream), cudaSuccess);
    // The tasks capture the raw pointer by value and dereference it on the host.
    int* value = buffer.get();
    ASSERT_EQ(vortan::cpu::enqueue_host_task(stream, [value] { *value += 41; }), cudaSuccess);
    ASSERT_EQ(vortan::cpu::enqueue_host_task(stream, [value] { *value += 1; }), cudaSuccess);
    // The stream carries 0, then 41, then 42; a copy that overtook the tasks would bring back a
    // smaller value.
    int host = 0;
    ASSERT_EQ(cudaMemcpyAsync(&host, value, sizeof(int), cudaMemcpyDeviceToHost, stream),
              cudaSuccess);
    // The copy is asynchronous, so host may be read only after this wait.
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_EQ(host, 42);
    ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    // A destroyed stream refuses the task, which is released unrun; the failure is only
    // returned, so the next launch check does not see it.
    auto counted = std::make_shared<int>(0);
    EXPECT_EQ(vortan::cpu::enqueue_host_task(stream, [counted] { ++*counted; }),
              cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    // The closure held a second reference; a count of 1 shows that it was destroyed.
    EXPECT_EQ(counted.use_count(), 1);
}
