// Bookkeeping of the runtime calls that make a device wait, which tests read through
// hostcuda::testing::device_synchronising_calls() and host_waits().
#pragma once

namespace hostcuda::detail {

// Counts one call that CUDA lets serialise the device's streams: a device allocation
// (cudaMalloc), cudaFree, cudaDeviceSynchronize, or any command to a device's legacy
// default stream (which orders against every blocking stream), a wait for it included.
void count_device_synchronising_call();

// Counts one call that blocks the calling host thread until device work is done: stream,
// event and device synchronisation, and synchronous copies and fills.
void count_host_wait();

}  // namespace hostcuda::detail
