// Reporting convention for CUDA runtime failures: one line on standard error, nothing
// raised, the operation in progress goes on.
#pragma once

#include "platform.h"

#include <cstdio>

namespace vortan_cuda {

inline cudaError_t report_cuda_error(cudaError_t code, const char* file, int line) {
    if (code != cudaSuccess) {
        std::fprintf(stderr, "CUDA Runtime Error: %s:%i:%d = %s\n", file, line,
                     static_cast<int>(code), cudaGetErrorString(code));
    }
    return code;
}

}  // namespace vortan_cuda

// Tests the result of a runtime call; evaluates to the call's cudaError_t.
#define VORTAN_CUDA_CHECK(expr) ::vortan_cuda::report_cuda_error((expr), __FILE__, __LINE__)
// Tests the last error after a kernel launch (fetching it also clears it).
#define VORTAN_CHECK_LAUNCH() VORTAN_CUDA_CHECK(cudaGetLastError())
