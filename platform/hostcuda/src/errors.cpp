// Last-error bookkeeping and the names and texts of the error codes.
#include "last_error.h"

namespace hostcuda::detail {
namespace {
// One slot per thread: a failure recorded on one thread stays invisible to cudaGetLastError on
// another.
thread_local cudaError_t last_error = cudaSuccess;
}

// Hands the code back unchanged, so an API function can record and return in one statement. A
// success leaves an earlier failure in place and a newer failure overwrites it: after
// cudaErrorInvalidValue, cudaSuccess, cudaErrorInvalidDevice the slot holds
// cudaErrorInvalidDevice.
cudaError_t record_error(cudaError_t code) {
    // cudaErrorNotReady only tells that work is still pending; storing it would let a polling loop
    // hide a real failure.
    if (code != cudaSuccess && code != cudaErrorNotReady) {
        last_error = code;
    }
    return code;
}

}  // namespace hostcuda::detail

// Reading empties the slot, so a second call in a row returns cudaSuccess.
cudaError_t cudaGetLastError() {
    cudaError_t code = hostcuda::detail::last_error;
    hostcuda::detail::last_error = cudaSuccess;
    return code;
}

// Leaves the slot untouched, so the failure is still there for cudaGetLastError.
cudaError_t cudaPeekAtLastError() { return hostcuda::detail::last_error; }

// The texts are string literals: they live as long as the program, and the caller must not free
// them.
const char* cudaGetErrorString(cudaError_t error) {
    switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidSymbol: return "invalid device symbol";
    case cudaErrorInvalidDevicePointer: return "invalid device pointer";
    case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
    case cudaErrorInvalidDeviceFunction: return "invalid device function";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorNotReady: return "device not ready";
    case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    case cudaErrorCooperativeLaunchTooLarge: return "too many blocks in cooperative launch";
    case cudaErrorNotSupported: return "operation not supported";
    case cudaErrorUnknown: return "unknown error";
    }
    // Reached by values that match no case. With no default label, compilers that check enum
    // switches can point out a missing enumerator.
    return "unrecognized error code";
}

// A new error code needs a case here as well as in cudaGetErrorString.
const char* cudaGetErrorName(cudaError_t error) {
    switch (error) {
    case cudaSuccess: return "cudaSuccess";
    case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
    case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
    case cudaErrorInitializationError: return "cudaErrorInitializationError";
    case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
    case cudaErrorInvalidSymbol: return "cudaErrorInvalidSymbol";
    case cudaErrorInvalidDevicePointer: return "cudaErrorInvalidDevicePointer";
    case cudaErrorInvalidMemcpyDirection: return "cudaErrorInvalidMemcpyDirection";
    case cudaErrorInvalidDeviceFunction: return "cudaErrorInvalidDeviceFunction";
    case cudaErrorNoDevice: return "cudaErrorNoDevice";
    case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
    case cudaErrorInvalidResourceHandle: return "cudaErrorInvalidResourceHandle";
    case cudaErrorNotReady: return "cudaErrorNotReady";
    case cudaErrorLaunchOutOfResources: return "cudaErrorLaunchOutOfResources";
    case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
    case cudaErrorCooperativeLaunchTooLarge: return "cudaErrorCooperativeLaunchTooLarge";
    case cudaErrorNotSupported: return "cudaErrorNotSupported";
    case cudaErrorUnknown: return "cudaErrorUnknown";
    }
    return "unrecognized error code";
}
