// The benchmarks' device arrays: a failed runtime call ends the program with its text, an
// owning buffer of floats copied to the device, and a result copied back after the device
// has finished everything.
#pragma once

#include "vortan_cuda.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace bench {

inline void check(cudaError_t code, const char* what) {
    if (code != cudaSuccess) {
        std::fprintf(stderr, "%s failed: %s\n", what, cudaGetErrorString(code));
        std::exit(1);
    }
}

struct DeviceBuffer {
    float* data = nullptr;
    explicit DeviceBuffer(const std::vector<float>& host) {
        check(cudaMalloc(reinterpret_cast<void**>(&data),
                         std::max<std::size_t>(1, host.size()) * sizeof(float)),
              "cudaMalloc");
        check(cudaMemcpy(data, host.data(), host.size() * sizeof(float), cudaMemcpyHostToDevice),
              "cudaMemcpy");
    }
    ~DeviceBuffer() { cudaFree(data); }
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;
};

inline std::vector<float> download(const DeviceArray<float>& result, std::size_t n) {
    std::vector<float> host(n);
    check(cudaDeviceSynchronize(), "query");
    check(cudaMemcpy(host.data(), result.get(), n * sizeof(float), cudaMemcpyDeviceToHost),
          "cudaMemcpy");
    return host;
}

}  // namespace bench
