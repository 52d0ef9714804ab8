// The CUDA runtime on the CPU: error codes, devices, streams, events and memory, with the
// names and numeric values of the documented runtime API so that code written against the
// real runtime compiles and behaves the same here.
//
// Execution model: every emulated device has one worker thread that runs one FIFO of
// operations coming from all streams of that device, in submission order. Calls that
// enqueue return at once; synchronous calls wait for the worker as the real runtime does.
//
// Configuration, read from the environment at the first runtime call of the process:
//   HOSTCUDA_DEVICE_COUNT     number of emulated devices (default 1)
//   HOSTCUDA_SM_COUNT         multiprocessors per device (default 4)
//   HOSTCUDA_NO_COOPERATIVE   "1" reports devices without cooperative launch support
//   HOSTCUDA_MEMORY_CAPACITY  bytes of device memory per device (default 16 GiB)
//   HOSTCUDA_FAIL_ALLOCATION  k: the k-th allocation of the process (1-based, cudaMalloc
//                             and cudaMallocAsync) fails with cudaErrorMemoryAllocation
// hostcuda/testing.h changes the same settings from a test.
#pragma once

#include <hostcuda/types.h>

#include <cstddef>

// ---------------------------------------------------------------------------------------
// Error codes (numeric values as documented for the CUDA runtime).
enum cudaError {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidSymbol = 13,
    cudaErrorInvalidDevicePointer = 17,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorInvalidDeviceFunction = 98,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorNotReady = 600,
    cudaErrorLaunchOutOfResources = 701,
    cudaErrorLaunchFailure = 719,
    cudaErrorCooperativeLaunchTooLarge = 720,
    cudaErrorNotSupported = 801,
    cudaErrorUnknown = 999,
};
typedef enum cudaError cudaError_t;

// ---------------------------------------------------------------------------------------
// Opaque handles. CUstream_st* and cudaStream_t are the same type.
struct CUstream_st;
struct CUevent_st;
typedef CUstream_st* cudaStream_t;
typedef CUevent_st* cudaEvent_t;

// Both name the legacy default stream of the current device here: one FIFO per device
// already orders the per-thread default stream at least as strictly as CUDA does.
#define cudaStreamLegacy (reinterpret_cast<cudaStream_t>(0x1))
#define cudaStreamPerThread (reinterpret_cast<cudaStream_t>(0x2))

#define cudaStreamDefault 0x00u
#define cudaStreamNonBlocking 0x01u

#define cudaEventDefault 0x00u
#define cudaEventBlockingSync 0x01u
#define cudaEventDisableTiming 0x02u
#define cudaEventInterprocess 0x04u

#define cudaOccupancyDefault 0x00u
#define cudaOccupancyDisableCachingOverride 0x01u

enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

enum cudaMemoryType {
    cudaMemoryTypeUnregistered = 0,
    cudaMemoryTypeHost = 1,
    cudaMemoryTypeDevice = 2,
    cudaMemoryTypeManaged = 3,
};

// type, and for device memory the owning device; other pointers are "unregistered"
// with device -1.
struct cudaPointerAttributes {
    enum cudaMemoryType type;
    int device;
    void* devicePointer;
    void* hostPointer;
};

enum cudaDeviceAttr {
    cudaDevAttrMaxThreadsPerBlock = 1,
    cudaDevAttrMaxBlockDimX = 2,
    cudaDevAttrMaxBlockDimY = 3,
    cudaDevAttrMaxBlockDimZ = 4,
    cudaDevAttrMaxGridDimX = 5,
    cudaDevAttrMaxGridDimY = 6,
    cudaDevAttrMaxGridDimZ = 7,
    cudaDevAttrMaxSharedMemoryPerBlock = 8,
    cudaDevAttrTotalConstantMemory = 9,
    cudaDevAttrWarpSize = 10,
    cudaDevAttrMaxRegistersPerBlock = 12,
    cudaDevAttrMultiProcessorCount = 16,
    cudaDevAttrIntegrated = 18,
    cudaDevAttrConcurrentKernels = 31,
    cudaDevAttrPciBusId = 33,
    cudaDevAttrL2CacheSize = 38,
    cudaDevAttrMaxThreadsPerMultiProcessor = 39,
    cudaDevAttrUnifiedAddressing = 41,
    cudaDevAttrComputeCapabilityMajor = 75,
    cudaDevAttrComputeCapabilityMinor = 76,
    cudaDevAttrMaxSharedMemoryPerMultiprocessor = 81,
    cudaDevAttrManagedMemory = 83,
    cudaDevAttrCooperativeLaunch = 95,
    cudaDevAttrCooperativeMultiDeviceLaunch = 96,
    cudaDevAttrMaxSharedMemoryPerBlockOptin = 97,
    cudaDevAttrMemoryPoolsSupported = 115,
};

// The emulated device: a compute capability 8.0 part with the usual limits.
struct cudaDeviceProp {
    char name[256];
    std::size_t totalGlobalMem;
    std::size_t sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    int clockRate;
    std::size_t totalConstMem;
    int major;
    int minor;
    int multiProcessorCount;
    int integrated;
    int concurrentKernels;
    int pciBusID;
    int pciDeviceID;
    int l2CacheSize;
    int maxThreadsPerMultiProcessor;
    int unifiedAddressing;
    std::size_t sharedMemPerMultiprocessor;
    int regsPerMultiprocessor;
    int managedMemory;
    int cooperativeLaunch;
    int cooperativeMultiDeviceLaunch;
    std::size_t sharedMemPerBlockOptin;
    int maxBlocksPerMultiProcessor;
    int memoryPoolsSupported;
};

// ---------------------------------------------------------------------------------------
// Errors. Every failing call records its code as the calling host thread's last error.
cudaError_t cudaGetLastError();   // returns the last error and resets it to cudaSuccess
cudaError_t cudaPeekAtLastError();  // returns the last error, leaves it
const char* cudaGetErrorString(cudaError_t error);
const char* cudaGetErrorName(cudaError_t error);

// ---------------------------------------------------------------------------------------
// Devices. The current device is a per-host-thread setting (initially 0).
cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device);
cudaError_t cudaMemGetInfo(std::size_t* free_bytes, std::size_t* total_bytes);

namespace hostcuda::detail {
cudaError_t max_active_blocks_per_multiprocessor(int* blocks, int block_size,
                                                 std::size_t dynamic_shared_bytes);
}

// Occupancy rule of the emulated device, the same for every kernel (registers and static
// shared memory are not modelled):
//   blocks = min(32, 2048 / blockSize, 65536 / dynamicSMemSize (when non-zero)),
// and 0 when blockSize exceeds 1024 or dynamicSMemSize exceeds 48 KiB. blockSize <= 0 is
// cudaErrorInvalidValue. multiProcessorCount x blocks is a grid that is fully resident.
template <class Kernel>
inline cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, Kernel,
                                                                 int blockSize,
                                                                 std::size_t dynamicSMemSize) {
    return hostcuda::detail::max_active_blocks_per_multiprocessor(numBlocks, blockSize,
                                                                  dynamicSMemSize);
}

template <class Kernel>
inline cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(
    int* numBlocks, Kernel, int blockSize, std::size_t dynamicSMemSize, unsigned int) {
    return hostcuda::detail::max_active_blocks_per_multiprocessor(numBlocks, blockSize,
                                                                  dynamicSMemSize);
}

// ---------------------------------------------------------------------------------------
// Streams. Stream 0 (nullptr) is the legacy default stream of the current device. A
// stream created without cudaStreamNonBlocking orders with it (trivially: one FIFO).
// Unknown or destroyed handles fail with cudaErrorInvalidResourceHandle.
cudaError_t cudaStreamCreate(cudaStream_t* stream);
cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags);
cudaError_t cudaStreamDestroy(cudaStream_t stream);  // pending work still completes
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
cudaError_t cudaStreamQuery(cudaStream_t stream);  // cudaSuccess or cudaErrorNotReady
// The device the stream belongs to (stream 0: the current device).
cudaError_t cudaStreamGetDevice(cudaStream_t stream, int* device);
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event,
                                unsigned int flags = 0);
// Queues a host function on the stream: it runs after the stream's earlier work and
// before its later work, on the stream's worker thread. It must not call the runtime.
using cudaHostFn_t = void (*)(void* user_data);
cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void* user_data);

// ---------------------------------------------------------------------------------------
// Events. An event belongs to the device current when it was created and may only be
// recorded on a stream of that device.
cudaError_t cudaEventCreate(cudaEvent_t* event);
cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags);
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream = nullptr);
cudaError_t cudaEventSynchronize(cudaEvent_t event);
cudaError_t cudaEventQuery(cudaEvent_t event);  // cudaSuccess or cudaErrorNotReady
cudaError_t cudaEventDestroy(cudaEvent_t event);
cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end);

// ---------------------------------------------------------------------------------------
// Memory. Device memory is host memory (256-byte aligned) tracked per device; a request of
// 0 bytes succeeds with a null pointer. A failed allocation leaves the pointer null.
cudaError_t cudaMalloc(void** ptr, std::size_t size);
cudaError_t cudaFree(void* ptr);  // waits for the owning device first; null is a no-op
cudaError_t cudaMallocAsync(void** ptr, std::size_t size, cudaStream_t stream);
cudaError_t cudaFreeAsync(void* ptr, cudaStream_t stream);  // frees when the queue gets there
cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind);
cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream = nullptr);
cudaError_t cudaMemset(void* ptr, int value, std::size_t count);
cudaError_t cudaMemsetAsync(void* ptr, int value, std::size_t count,
                            cudaStream_t stream = nullptr);
cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* attributes, const void* ptr);

template <class T>
inline cudaError_t cudaMalloc(T** ptr, std::size_t size) {
    return cudaMalloc(reinterpret_cast<void**>(ptr), size);
}
template <class T>
inline cudaError_t cudaMallocAsync(T** ptr, std::size_t size, cudaStream_t stream) {
    return cudaMallocAsync(reinterpret_cast<void**>(ptr), size, stream);
}

namespace hostcuda::detail {
cudaError_t copy_to_symbol(void* symbol, std::size_t symbol_size, const void* src,
                           std::size_t count, std::size_t offset, cudaMemcpyKind kind,
                           cudaStream_t stream, bool asynchronous);
cudaError_t copy_from_symbol(void* dst, const void* symbol, std::size_t symbol_size,
                             std::size_t count, std::size_t offset, cudaMemcpyKind kind);
}  // namespace hostcuda::detail

// On the host target a __constant__ or __device__ global is a plain global holding the
// value of the device whose code runs (hostcuda/device_variables.h): the symbol is
// taken by reference, and offset + count must lie inside it.
template <class T>
inline cudaError_t cudaMemcpyToSymbol(const T& symbol, const void* src, std::size_t count,
                                      std::size_t offset = 0,
                                      cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
    return hostcuda::detail::copy_to_symbol(const_cast<void*>(static_cast<const void*>(&symbol)),
                                            sizeof(T), src, count, offset, kind, nullptr, false);
}

template <class T>
inline cudaError_t cudaMemcpyToSymbolAsync(const T& symbol, const void* src, std::size_t count,
                                           std::size_t offset = 0,
                                           cudaMemcpyKind kind = cudaMemcpyHostToDevice,
                                           cudaStream_t stream = nullptr) {
    return hostcuda::detail::copy_to_symbol(const_cast<void*>(static_cast<const void*>(&symbol)),
                                            sizeof(T), src, count, offset, kind, stream, true);
}

template <class T>
inline cudaError_t cudaMemcpyFromSymbol(void* dst, const T& symbol, std::size_t count,
                                        std::size_t offset = 0,
                                        cudaMemcpyKind kind = cudaMemcpyDeviceToHost) {
    return hostcuda::detail::copy_from_symbol(dst, &symbol, sizeof(T), count, offset, kind);
}
