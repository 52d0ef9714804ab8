// Devices: configuration from the environment, selection, properties, attributes and
// occupancy.
#include "device_registry.h"

#include "environment.h"
#include "last_error.h"
#include "streams.h"
#include "synchronising_calls.h"

#include <hostcuda/testing.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

namespace hostcuda::detail {
namespace {

// Held by pointer, so the references that device() returns do not depend on where the vector keeps
// its elements, and Device need not be movable.
struct Devices {
    std::vector<std::unique_ptr<Device>> list;
};

// Created at first use and never destroyed: worker threads may still be running when
// static destructors run at exit.
Devices& devices() {
    // The language runs this initialiser once, even if several threads arrive together; the others
    // wait for it. The environment is therefore read at first use, and later changes to it have no
    // effect.
    static Devices* all = [] {
        auto* created = new Devices;
        int count = static_cast<int>(environment_integer("HOSTCUDA_DEVICE_COUNT", 1, 1, 64));
        DeviceSettings settings;
        settings.multiprocessor_count =
            static_cast<int>(environment_integer("HOSTCUDA_SM_COUNT", 4, 1, 4096));
        // The variable is a negative switch: 1 turns cooperative launches off, 0 leaves them on.
        settings.cooperative_launch =
            environment_integer("HOSTCUDA_NO_COOPERATIVE", 0, 0, 1) == 0;
        settings.memory_capacity = static_cast<std::size_t>(environment_integer(
            "HOSTCUDA_MEMORY_CAPACITY", static_cast<long long>(settings.memory_capacity), 0,
            std::numeric_limits<long long>::max()));
        // Every device starts from the same settings but keeps its own copy, so changing one later
        // leaves the others alone.
        for (int ordinal = 0; ordinal < count; ++ordinal) {
            created->list.push_back(std::make_unique<Device>(ordinal, settings));
        }
        return created;
    }();
    return *all;
}

// Each OS thread starts on device 0 and selects for itself; a selection made on one thread is not
// seen by others. Queue workers set theirs when they start.
thread_local int this_thread_device = 0;

}  // namespace

Device::Device(int ordinal_, const DeviceSettings& settings)
    : ordinal(ordinal_),
      legacy_stream(std::make_shared<Stream>(ordinal_, cudaStreamDefault, true)),
      multiprocessor_count(settings.multiprocessor_count),
      cooperative_launch(settings.cooperative_launch),
      memory_capacity(settings.memory_capacity) {}

int device_count() { return static_cast<int>(devices().list.size()); }

bool is_valid_device(int ordinal) { return ordinal >= 0 && ordinal < device_count(); }

// Does no range check: callers must have passed the ordinal through is_valid_device, as a negative
// one would turn into a huge index.
Device& device(int ordinal) { return *devices().list[static_cast<std::size_t>(ordinal)]; }

int current_device() { return this_thread_device; }

void set_current_device_of_this_thread(int ordinal) { this_thread_device = ordinal; }

// Takes the tightest of the limits on block count, threads and shared memory. The divisions round
// down, as a partial block cannot be resident: room for 1000 threads holds 3 blocks of 300.
// block_size must be positive, which callers have to ensure because it is a divisor.
int resident_blocks_per_multiprocessor(int block_size, std::size_t dynamic_shared_bytes) {
    // A single block beyond either limit can never be resident, so the answer is 0; a block
    // exactly at the limit still counts.
    if (block_size > max_threads_per_block || dynamic_shared_bytes > max_shared_bytes_per_block) {
        return 0;
    }
    int blocks = std::min(max_blocks_per_multiprocessor,
                          max_threads_per_multiprocessor / block_size);
    // Without dynamic shared memory this limit does not apply, and dividing by zero bytes must be
    // avoided.
    if (dynamic_shared_bytes > 0) {
        blocks = std::min(blocks, static_cast<int>(shared_bytes_per_multiprocessor /
                                                   dynamic_shared_bytes));
    }
    return std::max(blocks, 0);
}

// Rejects the sizes that resident_blocks_per_multiprocessor cannot divide by. A block that is too
// large is not an error here: it stores 0 and returns success.
cudaError_t max_active_blocks_per_multiprocessor(int* blocks, int block_size,
                                                 std::size_t dynamic_shared_bytes) {
    if (blocks == nullptr || block_size <= 0) {
        return record_error(cudaErrorInvalidValue);
    }
    *blocks = resident_blocks_per_multiprocessor(block_size, dynamic_shared_bytes);
    return cudaSuccess;
}

}  // namespace hostcuda::detail

using namespace hostcuda::detail;

cudaError_t cudaGetDeviceCount(int* count) {
    if (count == nullptr) {
        return record_error(cudaErrorInvalidValue);
    }
    *count = device_count();
    return cudaSuccess;
}

cudaError_t cudaGetDevice(int* ordinal) {
    if (ordinal == nullptr) {
        return record_error(cudaErrorInvalidValue);
    }
    *ordinal = current_device();
    return cudaSuccess;
}

// Affects the calling thread only; a rejected ordinal leaves its previous selection in place.
cudaError_t cudaSetDevice(int ordinal) {
    if (!is_valid_device(ordinal)) {
        return record_error(cudaErrorInvalidDevice);
    }
    set_current_device_of_this_thread(ordinal);
    return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() {
    count_device_synchronising_call();
    count_host_wait();
    synchronize_device(current_device());
    return cudaSuccess;
}

// Mixes fixed limits with the device's current settings, read at each call, so a count or flag
// changed through hostcuda::testing shows up in the next query. On an error prop is left
// untouched.
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int ordinal) {
    if (prop == nullptr) {
        return record_error(cudaErrorInvalidValue);
    }
    if (!is_valid_device(ordinal)) {
        return record_error(cudaErrorInvalidDevice);
    }
    const Device& d = device(ordinal);
    // Clears the whole structure first, so any field not assigned below reads as 0 instead of
    // leftover memory.
    std::memset(prop, 0, sizeof(*prop));
    std::snprintf(prop->name, sizeof(prop->name), "hostcuda emulated device %d", ordinal);
    // The adjustable settings are loaded one at a time, so a query that races with a change may
    // combine old and new values.
    prop->totalGlobalMem = d.memory_capacity.load();
    prop->sharedMemPerBlock = max_shared_bytes_per_block;
    prop->regsPerBlock = 65536;
    prop->warpSize = 32;
    prop->maxThreadsPerBlock = max_threads_per_block;
    for (int axis = 0; axis < 3; ++axis) {
        prop->maxThreadsDim[axis] = static_cast<int>(max_block_dims[axis]);
        prop->maxGridSize[axis] = static_cast<int>(max_grid_dims[axis]);
    }
    prop->clockRate = 1410000;
    prop->totalConstMem = 64 * 1024;
    prop->major = 8;
    prop->minor = 0;
    prop->multiProcessorCount = d.multiprocessor_count.load();
    prop->integrated = 0;
    prop->concurrentKernels = 1;
    // Using the ordinal gives each emulated device a distinct bus number.
    prop->pciBusID = ordinal;
    prop->pciDeviceID = 0;
    prop->l2CacheSize = 40 * 1024 * 1024;
    prop->maxThreadsPerMultiProcessor = max_threads_per_multiprocessor;
    prop->unifiedAddressing = 1;
    prop->sharedMemPerMultiprocessor = shared_bytes_per_multiprocessor;
    prop->regsPerMultiprocessor = 65536;
    prop->managedMemory = 0;
    prop->cooperativeLaunch = d.cooperative_launch.load() ? 1 : 0;
    prop->cooperativeMultiDeviceLaunch = 0;
    prop->sharedMemPerBlockOptin = max_shared_bytes_per_block;
    prop->maxBlocksPerMultiProcessor = max_blocks_per_multiprocessor;
    prop->memoryPoolsSupported = 1;
    return cudaSuccess;
}

// Answers from the structure that cudaGetDeviceProperties fills, so the two calls report the same
// figures; a new attribute needs its property filled there first.
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int ordinal) {
    if (value == nullptr) {
        return record_error(cudaErrorInvalidValue);
    }
    if (!is_valid_device(ordinal)) {
        return record_error(cudaErrorInvalidDevice);
    }
    // The result can be dropped because both of the call's error cases, a null pointer and a bad
    // ordinal, have just been ruled out.
    cudaDeviceProp prop;
    (void)cudaGetDeviceProperties(&prop, ordinal);
    switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock: *value = prop.maxThreadsPerBlock; break;
    case cudaDevAttrMaxBlockDimX: *value = prop.maxThreadsDim[0]; break;
    case cudaDevAttrMaxBlockDimY: *value = prop.maxThreadsDim[1]; break;
    case cudaDevAttrMaxBlockDimZ: *value = prop.maxThreadsDim[2]; break;
    case cudaDevAttrMaxGridDimX: *value = prop.maxGridSize[0]; break;
    case cudaDevAttrMaxGridDimY: *value = prop.maxGridSize[1]; break;
    case cudaDevAttrMaxGridDimZ: *value = prop.maxGridSize[2]; break;
    // Sizes held in wider types are narrowed here, because attributes are returned as int.
    case cudaDevAttrMaxSharedMemoryPerBlock: *value = static_cast<int>(prop.sharedMemPerBlock); break;
    case cudaDevAttrTotalConstantMemory: *value = static_cast<int>(prop.totalConstMem); break;
    case cudaDevAttrWarpSize: *value = prop.warpSize; break;
    case cudaDevAttrMaxRegistersPerBlock: *value = prop.regsPerBlock; break;
    case cudaDevAttrMultiProcessorCount: *value = prop.multiProcessorCount; break;
    case cudaDevAttrIntegrated: *value = prop.integrated; break;
    case cudaDevAttrConcurrentKernels: *value = prop.concurrentKernels; break;
    case cudaDevAttrPciBusId: *value = prop.pciBusID; break;
    case cudaDevAttrL2CacheSize: *value = prop.l2CacheSize; break;
    case cudaDevAttrMaxThreadsPerMultiProcessor: *value = prop.maxThreadsPerMultiProcessor; break;
    case cudaDevAttrUnifiedAddressing: *value = prop.unifiedAddressing; break;
    case cudaDevAttrComputeCapabilityMajor: *value = prop.major; break;
    case cudaDevAttrComputeCapabilityMinor: *value = prop.minor; break;
    case cudaDevAttrMaxSharedMemoryPerMultiprocessor:
        *value = static_cast<int>(prop.sharedMemPerMultiprocessor);
        break;
    case cudaDevAttrManagedMemory: *value = prop.managedMemory; break;
    case cudaDevAttrCooperativeLaunch: *value = prop.cooperativeLaunch; break;
    case cudaDevAttrCooperativeMultiDeviceLaunch: *value = prop.cooperativeMultiDeviceLaunch; break;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin:
        *value = static_cast<int>(prop.sharedMemPerBlockOptin);
        break;
    case cudaDevAttrMemoryPoolsSupported: *value = prop.memoryPoolsSupported; break;
    // An attribute without a case reports an error and leaves *value as the caller had it.
    default: return record_error(cudaErrorInvalidValue);
    }
    return cudaSuccess;
}

namespace hostcuda::testing {

// Ignores a bad ordinal or a count below 1 without reporting it, and the old count stays. The
// atomic store makes it usable while other threads query the device.
void set_multiprocessor_count(int ordinal, int count) {
    if (is_valid_device(ordinal) && count > 0) {
        device(ordinal).multiprocessor_count.store(count);
    }
}

// Overrides, for this device alone, what HOSTCUDA_NO_COOPERATIVE set at start; a bad ordinal is
// ignored.
void set_cooperative_launch(int ordinal, bool supported) {
    if (is_valid_device(ordinal)) {
        device(ordinal).cooperative_launch.store(supported);
    }
}

}  // namespace hostcuda::testing
