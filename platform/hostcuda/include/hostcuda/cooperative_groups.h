// The cooperative-groups handles the system uses: the whole grid (with its barrier, valid
// in cooperative launches) and the calling thread block.
#pragma once

#include <hostcuda/device.h>

namespace cooperative_groups {

namespace detail {
inline unsigned long long block_rank_in_grid() {
    return blockIdx.x + static_cast<unsigned long long>(gridDim.x) *
                            (blockIdx.y + static_cast<unsigned long long>(gridDim.y) * blockIdx.z);
}
inline unsigned thread_rank_in_block() {
    return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
}
inline unsigned threads_per_block() { return blockDim.x * blockDim.y * blockDim.z; }
}  // namespace detail

class grid_group {
public:
    // Every thread of the grid waits here until all have arrived. Only a cooperative
    // launch keeps every block resident, so anything else is reported as a deadlock.
    void sync() const { ::hostcuda::detail::grid_barrier(); }
    unsigned long long thread_rank() const {
        return detail::block_rank_in_grid() * detail::threads_per_block() +
               detail::thread_rank_in_block();
    }
    unsigned long long size() const { return num_threads(); }
    unsigned long long num_threads() const {
        return static_cast<unsigned long long>(gridDim.x) * gridDim.y * gridDim.z *
               detail::threads_per_block();
    }
    unsigned long long block_rank() const { return detail::block_rank_in_grid(); }
    unsigned long long num_blocks() const {
        return static_cast<unsigned long long>(gridDim.x) * gridDim.y * gridDim.z;
    }
    bool is_valid() const { return ::hostcuda::detail::grid_is_cooperative(); }
    dim3 group_dim() const { return gridDim; }
    dim3 dim_blocks() const { return gridDim; }
    dim3 block_index() const { return blockIdx; }
};

class thread_block {
public:
    void sync() const { __syncthreads(); }
    unsigned thread_rank() const { return detail::thread_rank_in_block(); }
    unsigned size() const { return detail::threads_per_block(); }
    unsigned num_threads() const { return detail::threads_per_block(); }
    dim3 group_index() const { return blockIdx; }
    dim3 thread_index() const { return threadIdx; }
    dim3 group_dim() const { return blockDim; }
    dim3 dim_threads() const { return blockDim; }
};

inline grid_group this_grid() { return grid_group{}; }
inline thread_block this_thread_block() { return thread_block{}; }

inline void sync(const grid_group& group) { group.sync(); }
inline void sync(const thread_block& group) { group.sync(); }

}  // namespace cooperative_groups
