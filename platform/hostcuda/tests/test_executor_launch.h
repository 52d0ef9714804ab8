// Launches a kernel through the executor directly, the way the runtime's device worker
// does, and waits for it: the executor tests need no stream or device.
#pragma once

#include "../src/executor.h"

#include <hostcuda/cooperative_groups.h>
#include <hostcuda/device.h>

#include <cstddef>

namespace executor_test {

struct Shape {
    dim3 grid;
    dim3 block;
    std::size_t shared_bytes = 0;
    bool cooperative = false;
};

template <auto Kernel, typename... Args>
void run_shaped(const char* name, Shape shape, Args... args) {
    hostcuda::detail::GridLaunch launch;
    launch.kernel_name = name;
    launch.grid = shape.grid;
    launch.block = shape.block;
    launch.dynamic_shared_bytes = shape.shared_bytes;
    launch.cooperative = shape.cooperative;
    launch.body = [=] { Kernel(args...); };
    hostcuda::detail::run_grid(launch);
}

template <auto Kernel, typename... Args>
void run(const char* name, dim3 grid, dim3 block, Args... args) {
    run_shaped<Kernel>(name, Shape{grid, block}, args...);
}

}  // namespace executor_test
