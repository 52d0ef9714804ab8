// Reporting convention for CUDA runtime failures: one line on standard error. Reporting
// alone raises nothing; a path whose result would be garbage after a failure (a query
// result, a tree that later steps size launches from) raises with VORTAN_CUDA_REQUIRE.
#pragma once

#include "platform.h"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace vortan_cuda {

inline cudaError_t report_cuda_error(cudaError_t code, const char* file, int line) {
    if (code != cudaSuccess) {
        std::fprintf(stderr, "CUDA Runtime Error: %s:%i:%d = %s\n", file, line,
                     static_cast<int>(code), cudaGetErrorString(code));
    }
    return code;
}

// A failed runtime call or kernel launch that the operation cannot go on from. what() is
// the runtime's own text; the binding turns it into RuntimeError.
class CudaRuntimeError : public std::runtime_error {
public:
    explicit CudaRuntimeError(cudaError_t code)
        : std::runtime_error(cudaGetErrorString(code)), code_(code) {}
    cudaError_t code() const noexcept { return code_; }

private:
    cudaError_t code_;
};

// Reports like report_cuda_error, then raises CudaRuntimeError on failure. The failure is
// the caller's now: it is cleared as the runtime's last error, so the next, unrelated
// launch check does not fail with it once more.
inline void require_cuda_success(cudaError_t code, const char* file, int line) {
    if (report_cuda_error(code, file, line) != cudaSuccess) {
        (void)cudaGetLastError();
        throw CudaRuntimeError(code);
    }
}

}  // namespace vortan_cuda

// Tests the result of a runtime call; evaluates to the call's cudaError_t.
#define VORTAN_CUDA_CHECK(expr) ::vortan_cuda::report_cuda_error((expr), __FILE__, __LINE__)
// Tests the last error after a kernel launch (fetching it also clears it).
#define VORTAN_CHECK_LAUNCH() VORTAN_CUDA_CHECK(cudaGetLastError())
// As the two above, but a failure is raised as CudaRuntimeError after its line is printed.
#define VORTAN_CUDA_REQUIRE(expr) ::vortan_cuda::require_cuda_success((expr), __FILE__, __LINE__)
#define VORTAN_REQUIRE_LAUNCH() VORTAN_CUDA_REQUIRE(cudaGetLastError())
