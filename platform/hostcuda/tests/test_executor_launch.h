// Launches a kernel on the default stream the way the system's code does and waits for
// it, so that each executor test reads its results right after the call.
#pragma once

#include <hostcuda/cuda.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <utility>

namespace executor_test {

template <auto Kernel, typename... Args>
void run(dim3 grid, dim3 block, Args&&... args) {
    hostcuda::launch<Kernel>(grid, block, 0, nullptr, std::forward<Args>(args)...);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

template <auto Kernel, typename... Args>
void run_with_shared(dim3 grid, dim3 block, std::size_t shared_bytes, Args&&... args) {
    hostcuda::launch<Kernel>(grid, block, shared_bytes, nullptr, std::forward<Args>(args)...);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

template <auto Kernel, typename... Args>
void run_cooperative(dim3 grid, dim3 block, Args&&... args) {
    ASSERT_EQ(hostcuda::launch_cooperative<Kernel>(grid, block, 0, nullptr,
                                                   std::forward<Args>(args)...),
              cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

}  // namespace executor_test
