// Fiber stacks for the threads of a block, mapped once and reused by every block that a
// worker runs, so a launch allocates nothing per thread.
#pragma once

#include <boost/context/stack_context.hpp>

#include <cstddef>
#include <memory>
#include <vector>

namespace hostcuda::detail {

class FiberStackPool {
public:
    static constexpr std::size_t stack_bytes = 64 * 1024;

    FiberStackPool() = default;
    FiberStackPool(const FiberStackPool&) = delete;
    FiberStackPool& operator=(const FiberStackPool&) = delete;
    ~FiberStackPool();

    // Makes at least `count` stacks available.
    void reserve(std::size_t count);
    std::size_t size() const { return stacks_.size(); }
    // Stack `index`; its pages are committed by the kernel only when first touched.
    boost::context::stack_context stack(std::size_t index) const { return stacks_[index]; }

private:
    struct Mapping {
        void* base;
        std::size_t bytes;
    };
    std::vector<Mapping> mappings_;
    std::vector<boost::context::stack_context> stacks_;
};

// Pools outlive the threads that use them: a cooperative launch starts one OS thread per
// block, and its stacks go back here when the thread ends.
std::unique_ptr<FiberStackPool> acquire_stack_pool();
void release_stack_pool(std::unique_ptr<FiberStackPool> pool);

}  // namespace hostcuda::detail
