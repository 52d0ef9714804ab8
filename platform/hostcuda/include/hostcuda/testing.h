// Hooks for tests of code built on the host platform: inject allocation failures, check
// for leaks and change device settings without restarting the process.
#pragma once

#include <cstddef>

namespace hostcuda::testing {

// The k-th device allocation from now (cudaMalloc or cudaMallocAsync; 1 = the next one)
// fails with cudaErrorMemoryAllocation and a null pointer; 0 disables the injection.
// Zero-byte requests are not allocations.
void fail_allocation(std::size_t k);

// Device allocations attempted since the process started, failed ones included.
std::size_t allocation_count();

// Allocations of `device` not yet freed and their requested bytes. A stream-ordered free
// counts as done once its stream has reached it.
std::size_t live_allocations(int device);
std::size_t live_bytes(int device);

// Capacity of `device` in bytes: an allocation that would take the live bytes above it
// fails with cudaErrorMemoryAllocation.
void set_memory_capacity(int device, std::size_t bytes);

// Multiprocessor count and cooperative-launch attribute of `device`, as the environment
// variables HOSTCUDA_SM_COUNT and HOSTCUDA_NO_COOPERATIVE set them at start-up.
void set_multiprocessor_count(int device, int count);
void set_cooperative_launch(int device, bool supported);

}  // namespace hostcuda::testing
