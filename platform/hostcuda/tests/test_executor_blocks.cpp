// Blocks and grids: thread indices, block barriers, per-block shared memory, grid barriers
// of cooperative launches, atomics across OS threads and the device's float mode.
#include "test_executor_launch.h"

#include "../src/executor.h"

#include <hostcuda/testing.h>

#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------
// Indices and block barriers

__global__ void indices_kernel(unsigned* linear_ids, unsigned* ranks) {
    const unsigned block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
    const unsigned per_block = blockDim.x * blockDim.y * blockDim.z;
    const unsigned in_block = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
    linear_ids[block * per_block + in_block] = block * per_block + in_block;
    ranks[block * per_block + in_block] = cooperative_groups::this_thread_block().thread_rank();
}

TEST(ExecutorBlocks, EveryThreadOfAThreeDimensionalGridRunsOnce) {
    const dim3 grid(3, 2, 2), block(4, 3, 5);
    const unsigned total = 12 * 60;
    std::vector<unsigned> ids(total, ~0u), ranks(total, ~0u);
    executor_test::run<indices_kernel>(grid, block, ids.data(), ranks.data());
    for (unsigned i = 0; i < total; ++i) {
        EXPECT_EQ(ids[i], i);
        EXPECT_EQ(ranks[i], i % 60);
    }
}

// Each thread writes its slot, and after the barrier reads a slot written by a thread of
// another warp; repeated so that a barrier released early would show.
__global__ void rotate_kernel(int rounds, int* errors) {
    __shared__ int slots[256];
    const unsigned t = threadIdx.x;
    const unsigned n = blockDim.x;
    for (int r = 0; r < rounds; ++r) {
        slots[t] = r * 1000 + static_cast<int>(t);
        __syncthreads();
        const unsigned other = (t + 97) % n;
        if (slots[other] != r * 1000 + static_cast<int>(other)) atomicAdd(errors, 1);
        __syncthreads();
    }
}

TEST(ExecutorBlocks, BlockBarrierOrdersSharedWrites) {
    int errors = 0;
    executor_test::run<rotate_kernel>(dim3(4), dim3(256), 20, &errors);
    EXPECT_EQ(errors, 0);
}

__global__ void barrier_vote_kernel(int* counts, int* ands, int* ors) {
    const unsigned t = threadIdx.x;
    counts[t] = __syncthreads_count(t % 3 == 0);
    ands[t] = __syncthreads_and(t < 1000) * 10 + __syncthreads_and(t != 77);
    ors[t] = __syncthreads_or(t == 95) * 10 + __syncthreads_or(0);
}

TEST(ExecutorBlocks, BarrierVotesCountOverTheBlock) {
    std::vector<int> counts(96), ands(96), ors(96);
    executor_test::run<barrier_vote_kernel>(dim3(1), dim3(96),
                                            counts.data(), ands.data(), ors.data());
    for (int t = 0; t < 96; ++t) {
        EXPECT_EQ(counts[t], 32);
        EXPECT_EQ(ands[t], 10);
        EXPECT_EQ(ors[t], 10);
    }
}

// __activemask names the lanes that are converged where it is asked: not the lanes that
// returned early, nor those that skipped a branch.
__global__ void active_mask_kernel(unsigned* branch_masks, unsigned* branch_results,
                                   unsigned* final_masks) {
    const unsigned lane = threadIdx.x;
    if (lane >= 20) return;
    if (lane % 4 == 0) {
        const unsigned mask = __activemask();
        branch_masks[lane] = mask;
        branch_results[lane] = __shfl_sync(mask, lane * 3, 16);
    }
    const unsigned mask = __activemask();
    final_masks[lane] = __ballot_sync(mask, 1);
}

TEST(ExecutorBlocks, ActiveMaskNamesConvergedLanes) {
    std::vector<unsigned> branch_masks(32, 0), branch_results(32, 0), final_masks(32, 0);
    executor_test::run<active_mask_kernel>(dim3(1), dim3(32),
                                           branch_masks.data(), branch_results.data(),
                                           final_masks.data());
    const unsigned branch = 0x00011111u, others = 0x000fffffu & ~branch;
    for (unsigned lane = 0; lane < 20; ++lane) {
        if (lane % 4 == 0) {
            EXPECT_EQ(branch_masks[lane], branch) << lane;
            EXPECT_EQ(branch_results[lane], 48u) << lane;
        }
        // The lanes that skipped the branch asked first and left before the others came.
        EXPECT_EQ(final_masks[lane], lane % 4 == 0 ? branch : others) << lane;
    }
}

// ---------------------------------------------------------------------------------------
// Shared memory

constexpr int slots_per_block = 512;

// Many blocks at once on the worker pool: each fills its shared memory with its own
// number, lets the other threads (and, through the barrier, the other workers) run, and
// then checks nothing else wrote there.
__global__ void shared_isolation_kernel(int* errors, unsigned* misaligned) {
    __shared__ int static_slots[slots_per_block];
    int* dynamic_slots = reinterpret_cast<int*>(hostcuda::dynamic_shared_memory());
    if (reinterpret_cast<std::uintptr_t>(dynamic_slots) % 16 != 0) atomicAdd(misaligned, 1u);
    const int me = static_cast<int>(blockIdx.x);
    for (int round = 0; round < 4; ++round) {
        for (unsigned i = threadIdx.x; i < slots_per_block; i += blockDim.x) {
            static_slots[i] = me * 100 + round;
            dynamic_slots[i] = -(me * 100 + round);
        }
        __syncthreads();
        for (int spin = 0; spin < 3; ++spin) __nanosleep(100);
        for (unsigned i = threadIdx.x; i < slots_per_block; i += blockDim.x) {
            if (static_slots[i] != me * 100 + round) atomicAdd(errors, 1);
            if (dynamic_slots[i] != -(me * 100 + round)) atomicAdd(errors, 1);
        }
        __syncthreads();
    }
}

TEST(ExecutorBlocks, SharedMemoryIsPerBlock) {
    int errors = 0;
    unsigned misaligned = 0;
    executor_test::run_with_shared<shared_isolation_kernel>(
        dim3(64), dim3(64), slots_per_block * sizeof(int), &errors, &misaligned);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(misaligned, 0u);
}

// Every block finds its static and dynamic shared memory filled with the pattern, never
// zeros or what an earlier block left there.
__global__ void fresh_shared_kernel(unsigned* seen, unsigned leave) {
    __shared__ unsigned static_words[64];
    unsigned* dynamic_words = reinterpret_cast<unsigned*>(hostcuda::dynamic_shared_memory());
    const unsigned slot = 2 * (blockIdx.x * blockDim.x + threadIdx.x);
    seen[slot] = static_words[threadIdx.x];
    seen[slot + 1] = dynamic_words[threadIdx.x];
    __syncthreads();
    static_words[threadIdx.x] = leave;
    dynamic_words[threadIdx.x] = leave;
}

TEST(ExecutorBlocks, SharedMemoryStartsWithThePatternInEveryBlock) {
    const unsigned blocks = 16, threads = 64;
    for (unsigned leave : {0u, 0x12345678u}) {
        std::vector<unsigned> seen(2 * blocks * threads, 0);
        executor_test::run_with_shared<fresh_shared_kernel>(
            dim3(blocks), dim3(threads), threads * sizeof(unsigned), seen.data(), leave);
        for (unsigned i = 0; i < seen.size(); ++i)
            ASSERT_EQ(seen[i], 0xDBDBDBDBu) << (i % 2 ? "dynamic" : "static") << " word " << i / 2;
    }
}

// ---------------------------------------------------------------------------------------
// Threads that wait for another thread of their block

enum class SpinKind { atomic_add, compare_swap, fence_then_volatile, coherent_load, nanosleep };

// The last thread of the block releases the others, which wait for it in a spin loop of
// the given kind; in index order they all run (and spin) before it.
__global__ void spin_wait_kernel(SpinKind kind, int* global_flag, unsigned* passed) {
    __shared__ int flag;
    if (threadIdx.x == 0) flag = 0;
    __syncthreads();
    if (threadIdx.x == blockDim.x - 1) {
        atomicExch(&flag, 1);
        atomicExch(global_flag, 1);
    } else {
        volatile int* seen = &flag;
        switch (kind) {
            case SpinKind::atomic_add: while (atomicAdd(&flag, 0) == 0) {} break;
            case SpinKind::compare_swap: while (atomicCAS(&flag, 1, 1) != 1) {} break;
            case SpinKind::fence_then_volatile: while (*seen == 0) __threadfence_block(); break;
            case SpinKind::coherent_load: while (__ldcg(global_flag) == 0) {} break;
            case SpinKind::nanosleep: while (*seen == 0) __nanosleep(100); break;
        }
    }
    atomicAdd(passed, 1u);
}

TEST(ExecutorBlocks, AThreadSpinningOnAnotherThreadOfItsBlockMakesProgress) {
    for (SpinKind kind : {SpinKind::atomic_add, SpinKind::compare_swap,
                          SpinKind::fence_then_volatile, SpinKind::coherent_load,
                          SpinKind::nanosleep}) {
        for (hostcuda::testing::Schedule schedule : hostcuda::testing::test_schedules) {
            hostcuda::testing::ScopedSchedule scope(schedule);
            int global_flag = 0;
            unsigned passed = 0;
            executor_test::run<spin_wait_kernel>(dim3(2), dim3(96), kind, &global_flag, &passed);
            EXPECT_EQ(passed, 2u * 96u) << "spin kind " << static_cast<int>(kind);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Cooperative grids

// Every round, each thread publishes a value and, after the grid barrier, reads the value
// of a thread in another block.
__global__ void grid_exchange_kernel(int rounds, int* slots, int* errors,
                                     unsigned long long* sizes) {
    cooperative_groups::grid_group grid = cooperative_groups::this_grid();
    const unsigned long long rank = grid.thread_rank();
    const unsigned long long total = grid.size();
    if (rank == 0) {
        sizes[0] = total;
        sizes[1] = grid.is_valid() ? 1 : 0;
    }
    for (int r = 0; r < rounds; ++r) {
        slots[rank] = r * 100000 + static_cast<int>(rank);
        grid.sync();
        const unsigned long long other = (rank + blockDim.x + 1) % total;
        if (slots[other] != r * 100000 + static_cast<int>(other)) atomicAdd(errors, 1);
        grid.sync();
    }
}

TEST(ExecutorBlocks, GridBarrierSynchronisesEveryBlockOfACooperativeLaunch) {
    const unsigned blocks = 12, threads = 128;
    std::vector<int> slots(blocks * threads, -1);
    int errors = 0;
    unsigned long long sizes[2] = {0, 0};
    executor_test::run_cooperative<grid_exchange_kernel>(dim3(blocks), dim3(threads), 10,
                                                         slots.data(), &errors, sizes);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(sizes[0], blocks * threads);
    EXPECT_EQ(sizes[1], 1u);
}

// ---------------------------------------------------------------------------------------
// Atomics

int float_bits(float f) { return std::bit_cast<int>(f); }

__global__ void contention_kernel(const float* values, float* float_sum, int* max_bits,
                                  unsigned* count, unsigned long long* wide_sum,
                                  unsigned* ticket_wrap, int* cas_counter, double* double_sum) {
    __shared__ int block_max_bits;
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (threadIdx.x == 0) block_max_bits = 0;
    __syncthreads();
    atomicAdd(float_sum, 1.0f);
    atomicMax(&block_max_bits, float_bits(values[i]));  // shared memory
    atomicAdd(count, 1u);
    atomicAdd(wide_sum, 0x100000000ull + i);
    atomicInc(ticket_wrap, 999u);
    atomicAdd(double_sum, 0.5);
    // An increment built from compare-and-swap, as lock-free code does; the first guess is
    // read coherently, as other blocks update the counter meanwhile.
    int old = __ldcg(cas_counter);
    for (;;) {
        const int seen = atomicCAS(cas_counter, old, old + 1);
        if (seen == old) break;
        old = seen;
    }
    __syncthreads();
    if (threadIdx.x == 0) atomicMax(max_bits, block_max_bits);  // global memory
}

TEST(ExecutorBlocks, AtomicsAreExactUnderContentionAcrossBlocks) {
    const unsigned blocks = 200, threads = 128, n = blocks * threads;
    std::vector<float> values(n);
    for (unsigned i = 0; i < n; ++i) values[i] = static_cast<float>((i * 7919u) % 100003u) * 0.37f;
    float float_sum = 0.0f;
    int max_bits = 0;
    unsigned count = 0, ticket = 0;
    unsigned long long wide_sum = 0;
    int cas_counter = 0;
    double double_sum = 0.0;
    executor_test::run<contention_kernel>(dim3(blocks), dim3(threads),
                                          values.data(), &float_sum, &max_bits, &count, &wide_sum,
                                          &ticket, &cas_counter, &double_sum);
    EXPECT_EQ(float_sum, static_cast<float>(n));  // integers below 2^24 add exactly
    EXPECT_EQ(std::bit_cast<float>(max_bits), *std::max_element(values.begin(), values.end()));
    EXPECT_EQ(count, n);
    unsigned long long expected_wide = 0;
    for (unsigned i = 0; i < n; ++i) expected_wide += 0x100000000ull + i;
    EXPECT_EQ(wide_sum, expected_wide);
    EXPECT_EQ(ticket, n % 1000);
    EXPECT_EQ(cas_counter, static_cast<int>(n));
    EXPECT_EQ(double_sum, 0.5 * n);
}

__global__ void atomic_semantics_kernel(int* ints, unsigned* uints, float* floats,
                                        unsigned short* shorts, unsigned long long* wides) {
    int r = 0;
    r = atomicSub(&ints[0], 5);            // 10 -> 5, returns 10
    ints[1] = r;
    atomicMin(&ints[2], -3);               // 4 -> -3
    ints[3] = atomicExch(&ints[3], 42);    // returns old 7
    atomicAnd(&uints[0], 0x0ff0u);
    atomicOr(&uints[1], 0x000fu);
    atomicXor(&uints[2], 0xffffu);
    uints[3] = atomicDec(&uints[4], 3u);   // 0 wraps to 3, returns 0
    atomicMax(&uints[5], 0x80000000u);     // unsigned order
    floats[1] = atomicExch(&floats[0], 2.5f);
    shorts[1] = atomicCAS(&shorts[0], static_cast<unsigned short>(9), static_cast<unsigned short>(11));
    shorts[2] = atomicCAS(&shorts[0], static_cast<unsigned short>(9), static_cast<unsigned short>(13));
    atomicMin(&wides[0], 5ull);
    atomicMax(&wides[1], 1ull << 40);
    wides[2] = atomicExch(&wides[3], 77ull);
}

TEST(ExecutorBlocks, AtomicsReturnTheOldValueAndStoreTheNew) {
    int ints[4] = {10, 0, 4, 7};
    unsigned uints[6] = {0xffffu, 0xf000u, 0x00ffu, 99u, 0u, 5u};
    float floats[2] = {1.0f, 0.0f};
    unsigned short shorts[3] = {9, 0, 0};
    unsigned long long wides[4] = {8, 3, 0, 1};
    executor_test::run<atomic_semantics_kernel>(dim3(1), dim3(1), ints,
                                                uints, floats, shorts, wides);
    EXPECT_EQ(ints[0], 5);
    EXPECT_EQ(ints[1], 10);
    EXPECT_EQ(ints[2], -3);
    EXPECT_EQ(ints[3], 7);
    EXPECT_EQ(uints[0], 0x0ff0u);
    EXPECT_EQ(uints[1], 0xf00fu);
    EXPECT_EQ(uints[2], 0xff00u);
    EXPECT_EQ(uints[3], 0u);
    EXPECT_EQ(uints[4], 3u);
    EXPECT_EQ(uints[5], 0x80000000u);
    EXPECT_EQ(floats[0], 2.5f);
    EXPECT_EQ(floats[1], 1.0f);
    EXPECT_EQ(shorts[0], 11);
    EXPECT_EQ(shorts[1], 9);
    EXPECT_EQ(shorts[2], 11);
    EXPECT_EQ(wides[0], 5u);
    EXPECT_EQ(wides[1], 1ull << 40);
    EXPECT_EQ(wides[2], 1u);
    EXPECT_EQ(wides[3], 77u);
}

// ---------------------------------------------------------------------------------------
// Float mode

// The factor 1 comes from memory: a literal 1.0f would let the compiler drop the multiply.
__global__ void subnormal_kernel(const float* in, float* out) {
    const float one = in[3];
    out[0] = in[0] * one;    // a subnormal input reads as zero
    out[1] = in[1] * in[1];  // a product in the subnormal range becomes zero
    out[2] = in[2] * one;    // normal numbers are untouched
}

TEST(ExecutorBlocks, DeviceFlushesSubnormalsAndHostDoesNot) {
    const float subnormal = std::numeric_limits<float>::denorm_min() * 1000.0f;
    ASSERT_EQ(std::fpclassify(subnormal), FP_SUBNORMAL);
    const float in[4] = {subnormal, 1e-20f, std::numeric_limits<float>::min(), 1.0f};
    float out[3] = {-1.0f, -1.0f, -1.0f};
    for (unsigned blocks : {1u, 8u}) {  // on the calling thread and on pool workers
        executor_test::run<subnormal_kernel>(dim3(blocks), dim3(32), in, out);
        EXPECT_EQ(out[0], 0.0f);
        EXPECT_EQ(out[1], 0.0f);
        EXPECT_EQ(out[2], std::numeric_limits<float>::min());
    }
    // The launching thread keeps its own float mode.
    volatile float host = subnormal;
    volatile float one = 1.0f;
    EXPECT_EQ(std::fpclassify(host * one), FP_SUBNORMAL);
}

// ---------------------------------------------------------------------------------------
// Scale

// The largest block: 1024 fibers, each with a few KiB of its own stack in use.
__global__ void large_block_kernel(unsigned* sums) {
    volatile unsigned scratch[1024];
    for (unsigned i = 0; i < 1024; ++i) scratch[i] = i ^ threadIdx.x;
    __syncthreads();
    unsigned sum = 0;
    for (unsigned i = 0; i < 1024; ++i) sum += scratch[i];
    sums[blockIdx.x * blockDim.x + threadIdx.x] = sum;
}

TEST(ExecutorBlocks, LargestBlocksRunWithTheirOwnStacks) {
    std::vector<unsigned> sums(3 * 1024);
    executor_test::run<large_block_kernel>(dim3(3), dim3(1024), sums.data());
    for (unsigned i = 0; i < sums.size(); ++i) {
        unsigned expected = 0;
        for (unsigned k = 0; k < 1024; ++k) expected += k ^ (i % 1024);
        ASSERT_EQ(sums[i], expected) << i;
    }
}

// ---------------------------------------------------------------------------------------
// Concurrent grids

__global__ void count_threads_kernel(unsigned* per_block, unsigned* total) {
    atomicAdd(&per_block[blockIdx.x], 1u);
    atomicAdd(total, 1u);
}

// Two device workers may run grids at the same time; both share the block workers.
TEST(ExecutorBlocks, GridsFromTwoLaunchingThreadsShareTheWorkers) {
    constexpr unsigned blocks = 16, threads = 64, grids = 40;
    std::vector<unsigned> per_block[2] = {std::vector<unsigned>(blocks),
                                          std::vector<unsigned>(blocks)};
    unsigned totals[2] = {0, 0};
    auto launch_many = [&](int side) {
        hostcuda::detail::GridLaunch launch;
        launch.kernel_name = "count_threads_kernel";
        launch.grid = dim3(blocks);
        launch.block = dim3(threads);
        unsigned* counts = per_block[side].data();
        unsigned* total = &totals[side];
        launch.body = [counts, total] { count_threads_kernel(counts, total); };
        for (unsigned g = 0; g < grids; ++g) hostcuda::detail::run_grid(launch);
    };
    std::thread other(launch_many, 1);
    launch_many(0);
    other.join();
    for (int side = 0; side < 2; ++side) {
        EXPECT_EQ(totals[side], grids * blocks * threads);
        for (unsigned b = 0; b < blocks; ++b) EXPECT_EQ(per_block[side][b], grids * threads);
    }
}

}  // namespace
