#include "fiber_stack_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace hostcuda::detail {

namespace {

// Every guard page splits the mapping, and the kernel limits a process's mappings (65530
// by default), so only the first stacks of the process get one. Blocks seldom overflow
// 64 KiB; the guard is there to turn the first such kernel into a clean crash.
constexpr std::size_t guarded_stack_budget = 12288;
std::atomic<std::size_t> guarded_stacks{0};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "hostcuda: cannot map fiber stacks (%s)\n", what);
    std::abort();
}

}  // namespace

FiberStackPool::~FiberStackPool() {
    for (const Mapping& m : mappings_) munmap(m.base, m.bytes);
}

void FiberStackPool::reserve(std::size_t count) {
    if (count <= stacks_.size()) return;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t missing = count - stacks_.size();
    const std::size_t slot = stack_bytes + page;  // a guard page below every stack
    const std::size_t bytes = missing * slot;
    void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) fail("mmap");
    mappings_.push_back({base, bytes});
    const bool guard = guarded_stacks.fetch_add(missing) + missing <= guarded_stack_budget;
    auto* bytes_base = static_cast<unsigned char*>(base);
    for (std::size_t i = 0; i < missing; ++i) {
        unsigned char* low = bytes_base + i * slot;
        if (guard && mprotect(low, page, PROT_NONE) != 0) fail("mprotect");
        boost::context::stack_context sc;
        sc.size = stack_bytes;
        sc.sp = low + slot;  // stacks grow down from the top of their slot
        stacks_.push_back(sc);
    }
}

namespace {
std::mutex pool_cache_mutex;
// Deliberately never destroyed: worker threads may still return pools during exit.
auto* pool_cache = new std::vector<std::unique_ptr<FiberStackPool>>();
}  // namespace

std::unique_ptr<FiberStackPool> acquire_stack_pool() {
    std::lock_guard lock(pool_cache_mutex);
    if (pool_cache->empty()) return std::make_unique<FiberStackPool>();
    std::unique_ptr<FiberStackPool> pool = std::move(pool_cache->back());
    pool_cache->pop_back();
    return pool;
}

void release_stack_pool(std::unique_ptr<FiberStackPool> pool) {
    std::lock_guard lock(pool_cache_mutex);
    pool_cache->push_back(std::move(pool));
}

}  // namespace hostcuda::detail
