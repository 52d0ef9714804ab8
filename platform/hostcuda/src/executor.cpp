// run_grid: hands the blocks of a launch to OS threads. Ordinary grids share a pool of
// worker threads (plus the calling device worker) that take blocks from an atomic
// counter; cooperative grids get one OS thread per block, so every block is resident and
// grid barriers complete.
#include "executor.h"

#include "block_scheduler.h"
#include "device_variables.h"
#include "grid_barrier.h"
#include "shared_memory_pattern.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace hostcuda::detail {

namespace {

uint3 block_index(const GridLaunch& launch, unsigned long long linear) {
    const unsigned long long x = linear % launch.grid.x;
    const unsigned long long yz = linear / launch.grid.x;
    return uint3{static_cast<unsigned>(x), static_cast<unsigned>(yz % launch.grid.y),
                 static_cast<unsigned>(yz / launch.grid.y)};
}

unsigned long long block_count(const GridLaunch& launch) {
    return static_cast<unsigned long long>(launch.grid.x) * launch.grid.y * launch.grid.z;
}

// One launch being worked on by the pool.
struct GridJob {
    GridJob(const GridLaunch& launch_, unsigned long long blocks_)
        : launch(&launch_), blocks(blocks_), order(launch_.order, launch_.seed, blocks_) {}

    const GridLaunch* launch;
    unsigned long long blocks;
    BlockOrder order;  // blocks start in this order
    std::atomic<unsigned long long> next_block{0};
    std::atomic<unsigned long long> finished_blocks{0};
    unsigned helpers = 0;  // pool workers inside run_blocks for this job (pool mutex)

    // Runs blocks until none is left to take.
    void run_blocks() {
        BlockScheduler& scheduler = BlockScheduler::of_this_thread();
        for (;;) {
            const unsigned long long b = next_block.fetch_add(1, std::memory_order_relaxed);
            if (b >= blocks) return;
            scheduler.run_block(*launch, block_index(*launch, order(b)), nullptr);
            finished_blocks.fetch_add(1, std::memory_order_acq_rel);
        }
    }
    bool done() const { return finished_blocks.load(std::memory_order_acquire) == blocks; }
};

class BlockWorkerPool {
public:
    static BlockWorkerPool& instance() {
        // Never destroyed: its threads wait for work until the process ends.
        static BlockWorkerPool* pool = new BlockWorkerPool();
        return *pool;
    }

    void run(const GridLaunch& launch, unsigned long long blocks) {
        GridJob job(launch, blocks);
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(&job);
        }
        if (blocks - 1 >= workers_.size())
            work_available_.notify_all();
        else
            for (unsigned long long i = 1; i < blocks; ++i) work_available_.notify_one();

        job.run_blocks();  // the calling thread works too

        std::unique_lock lock(mutex_);
        forget(&job);
        job_finished_.wait(lock, [&] { return job.helpers == 0 && job.done(); });
    }

private:
    BlockWorkerPool() {
        const unsigned count = std::max(2u, std::thread::hardware_concurrency());
        workers_.reserve(count);
        for (unsigned i = 0; i < count; ++i) workers_.emplace_back([this] { work(); });
        for (std::thread& worker : workers_) worker.detach();
    }

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_available_.wait(lock, [&] { return !jobs_.empty(); });
            GridJob* job = jobs_.front();
            ++job->helpers;
            lock.unlock();
            job->run_blocks();
            lock.lock();
            forget(job);  // every block is taken: nobody else should pick it up
            if (--job->helpers == 0) job_finished_.notify_all();
        }
    }

    void forget(GridJob* job) {
        auto it = std::find(jobs_.begin(), jobs_.end(), job);
        if (it != jobs_.end()) jobs_.erase(it);
    }

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable work_available_;
    std::condition_variable job_finished_;
    std::deque<GridJob*> jobs_;
};

void run_cooperative(const GridLaunch& launch, unsigned long long blocks) {
    GridBarrier barrier(launch, blocks);
    const BlockOrder order(launch.order, launch.seed, blocks);
    std::vector<std::thread> threads;
    threads.reserve(blocks - 1);
    for (unsigned long long p = 1; p < blocks; ++p) {
        threads.emplace_back([&launch, &barrier, b = order(p)] {
            BlockScheduler::of_this_thread().run_block(launch, block_index(launch, b),
                                                       &barrier);
        });
    }
    BlockScheduler::of_this_thread().run_block(launch, block_index(launch, order(0)),
                                               &barrier);
    for (std::thread& thread : threads) thread.join();
}

}  // namespace

void run_grid(const GridLaunch& launch) {
    const unsigned long long blocks = block_count(launch);
    if (blocks == 0) return;
    refresh_static_shared_variables();
    const DeviceVariablesScope variables(launch.device);
    if (launch.cooperative) {
        run_cooperative(launch, blocks);
    } else if (blocks == 1) {
        BlockScheduler::of_this_thread().run_block(launch, uint3{0, 0, 0}, nullptr);
    } else {
        BlockWorkerPool::instance().run(launch, blocks);
    }
}

}  // namespace hostcuda::detail
