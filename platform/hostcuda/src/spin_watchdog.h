// Stops a run in which a block has stopped switching between its threads for longer than
// the spin timeout: a thread spinning on memory that another thread of its block is to
// write, with no spin point in its loop (a plain or volatile read), would otherwise hang
// the run without a word. The message names kernel, block and the spinning thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace hostcuda::detail {

// What a block scheduler publishes for the watchdog; written by the scheduler's thread,
// read by the watchdog's.
struct BlockProgress {
    std::atomic<std::uint64_t> switches{0};  // from one thread of the block to another
    std::atomic<bool> running{false};        // running a block, not waiting at a grid barrier
    std::atomic<const char*> kernel{""};
    std::atomic<std::uint64_t> block{0};       // x | y << 32 | z << 48
    std::atomic<std::uint32_t> block_dim{0};   // x | y << 11 | z << 22
    std::atomic<std::uint32_t> thread{0};      // linear index of the running thread

    static std::uint64_t pack_block(unsigned x, unsigned y, unsigned z) {
        return x | std::uint64_t{y} << 32 | std::uint64_t{z} << 48;
    }
    static std::uint32_t pack_block_dim(unsigned x, unsigned y, unsigned z) {
        return x | y << 11 | z << 22;
    }
};

// Watches `progress` until it is forgotten (the watchdog thread starts with the first).
void watch_block_progress(BlockProgress* progress);
void forget_block_progress(BlockProgress* progress);

}  // namespace hostcuda::detail
