// Device memory: allocation, synchronous and stream-ordered free, pointer attributes,
// memory information and the allocation hooks of hostcuda/testing.h.
#include "allocation_registry.h"

#include "device_registry.h"
#include "environment.h"
#include "last_error.h"
#include "streams.h"
#include "synchronising_calls.h"

#include <hostcuda/testing.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

namespace hostcuda::detail {
namespace {

constexpr std::size_t allocation_alignment = 256;
// Fresh device memory is not zeroed on a GPU; a recognisable pattern keeps code that
// reads memory it never wrote from passing by accident.
constexpr unsigned char fresh_memory_pattern = 0xCD;

// Record of one live block, stored under its base address. The size is the one requested, not the
// rounded one.
struct Allocation {
    std::size_t size;
    int device;
    bool free_claimed;
};

struct DeviceUsage {
    std::size_t allocations = 0;
    std::size_t bytes = 0;
};

// One mutex guards the map, the per-device totals and the attempt counters. Freeing takes two
// steps: claim marks the record so that a second free is refused at once, and release later drops
// the record and returns the memory. In between, the block still counts as live and
// find_containing still finds it.
class AllocationRegistry {
public:
    AllocationRegistry() {
        // An absolute attempt number: 3 makes the third call of allocate fail, and the default 0
        // makes none fail.
        fail_at_ = static_cast<std::size_t>(environment_integer(
            "HOSTCUDA_FAIL_ALLOCATION", 0, 0, std::numeric_limits<long long>::max()));
    }

    cudaError_t allocate(void** ptr, std::size_t size, int device) {
        std::lock_guard lock(mutex_);
        // Counted before any check, so failed attempts use up a number too.
        std::size_t attempt = ++attempts_;
        if (attempt == fail_at_) {
            fail_at_ = 0;
            return cudaErrorMemoryAllocation;
        }
        DeviceUsage& use = usage(device);
        std::size_t capacity = hostcuda::detail::device(device).memory_capacity.load();
        // Testing size first keeps capacity - size from wrapping, and subtracting avoids an
        // overflowing sum. With a capacity of 1000 and 600 in use, 400 bytes pass and 401 fail.
        // The last condition keeps the rounding below from overflowing.
        if (size > capacity || use.bytes > capacity - size ||
            size > std::numeric_limits<std::size_t>::max() - allocation_alignment) {
            return cudaErrorMemoryAllocation;
        }
        // Rounds up to a multiple of the alignment, as std::aligned_alloc expects: 1 and 256 give
        // 256, 257 gives 512.
        std::size_t rounded = (size + allocation_alignment - 1) / allocation_alignment *
                              allocation_alignment;
        void* memory = std::aligned_alloc(allocation_alignment, rounded);
        if (memory == nullptr) {
            return cudaErrorMemoryAllocation;
        }
        std::memset(memory, fresh_memory_pattern, rounded);
        allocations_.emplace(reinterpret_cast<std::uintptr_t>(memory),
                             Allocation{size, device, false});
        use.allocations += 1;
        use.bytes += size;
        *ptr = memory;
        return cudaSuccess;
    }

    // Accepts only the exact base address of a block not yet claimed. An interior pointer, an
    // unknown one or a second claim gives cudaErrorInvalidValue, so one caller at most goes on to
    // release.
    cudaError_t claim(void* ptr, int* device) {
        std::lock_guard lock(mutex_);
        auto found = allocations_.find(reinterpret_cast<std::uintptr_t>(ptr));
        if (found == allocations_.end() || found->second.free_claimed) {
            return cudaErrorInvalidValue;
        }
        found->second.free_claimed = true;
        *device = found->second.device;
        return cudaSuccess;
    }

    // Must be called once, after claim has succeeded for this pointer; the record is then sure to
    // be in the map.
    void release(void* ptr) {
        {
            std::lock_guard lock(mutex_);
            auto found = allocations_.find(reinterpret_cast<std::uintptr_t>(ptr));
            DeviceUsage& use = usage(found->second.device);
            use.allocations -= 1;
            use.bytes -= found->second.size;
            allocations_.erase(found);
        }
        // Comes after the record is erased: once freed, the address may be handed to another
        // thread, whose new record must not meet the old one.
        std::free(ptr);
    }

    // The allocation containing `ptr`, if any: (base, record).
    bool find_containing(const void* ptr, std::uintptr_t* base, Allocation* allocation) const {
        std::lock_guard lock(mutex_);
        auto address = reinterpret_cast<std::uintptr_t>(ptr);
        // Finds the first base above the address, so the entry before it is the only block that
        // can contain it. For a block of 100 bytes at 0x1000, 0x1063 is inside and 0x1064, one
        // past the end, is not.
        auto next = allocations_.upper_bound(address);
        if (next == allocations_.begin()) {
            return false;
        }
        auto candidate = std::prev(next);
        if (address - candidate->first >= candidate->second.size) {
            return false;
        }
        *base = candidate->first;
        *allocation = candidate->second;
        return true;
    }

    // Counts from the next attempt: after 5 attempts, k = 1 makes the sixth fail. Zero cancels a
    // pending failure.
    void fail_allocation_in(std::size_t k) {
        std::lock_guard lock(mutex_);
        fail_at_ = k == 0 ? 0 : attempts_ + k;
    }

    std::size_t attempts() const {
        std::lock_guard lock(mutex_);
        return attempts_;
    }

    DeviceUsage usage_of(int device) const {
        std::lock_guard lock(mutex_);
        // A device that has not allocated yet has no entry and reports zeros. The cast turns a
        // negative ordinal into a huge one, which reports zeros as well.
        return static_cast<std::size_t>(device) < usage_.size() ? usage_[device] : DeviceUsage{};
    }

private:
    // Adds entries on demand. The caller must hold mutex_ and drop the reference before unlocking,
    // because a later resize may move the elements.
    DeviceUsage& usage(int device) {
        if (usage_.size() <= static_cast<std::size_t>(device)) {
            usage_.resize(static_cast<std::size_t>(device) + 1);
        }
        return usage_[static_cast<std::size_t>(device)];
    }

    mutable std::mutex mutex_;
    std::map<std::uintptr_t, Allocation> allocations_;
    std::vector<DeviceUsage> usage_;
    std::size_t attempts_ = 0;
    std::size_t fail_at_ = 0;  // absolute attempt number that fails; 0: none
};

AllocationRegistry& registry() {
    // Never deleted, so frees that run during process exit still find it.
    static auto* instance = new AllocationRegistry;
    return *instance;
}

}  // namespace

cudaError_t allocate_device_memory(void** ptr, std::size_t size, int device) {
    *ptr = nullptr;
    // An empty request succeeds with a null pointer and is not counted as an attempt.
    if (size == 0) {
        return cudaSuccess;
    }
    return registry().allocate(ptr, size, device);
}

cudaError_t claim_for_free(void* ptr, int* device) { return registry().claim(ptr, device); }

void release_device_memory(void* ptr) { registry().release(ptr); }

// Interior pointers count as well; -1 means that no live block contains the address.
int owning_device(const void* ptr) {
    std::uintptr_t base;
    Allocation allocation;
    return registry().find_containing(ptr, &base, &allocation) ? allocation.device : -1;
}

// A pointer outside every block gives true, as there is no size to check against. Inside one, only
// the bytes from ptr to the end count: 60 bytes into a block of 100, 40 fit and 41 do not.
bool region_fits(const void* ptr, std::size_t count) {
    std::uintptr_t base;
    Allocation allocation;
    if (!registry().find_containing(ptr, &base, &allocation)) {
        return true;
    }
    return count <= allocation.size - (reinterpret_cast<std::uintptr_t>(ptr) - base);
}

}  // namespace hostcuda::detail

using namespace hostcuda::detail;

cudaError_t cudaMalloc(void** ptr, std::size_t size) {
    if (ptr == nullptr) {
        return record_error(cudaErrorInvalidValue);
    }
    count_device_synchronising_call();
    return record_error(allocate_device_memory(ptr, size, current_device()));
}

cudaError_t cudaFree(void* ptr) {
    if (ptr == nullptr) {
        return cudaSuccess;
    }
    count_device_synchronising_call();
    int owner = 0;
    // Claiming before the wait reports a repeated free at once and lets only one of two racing
    // callers continue. The wait is then on the device that owns the block, which need not be the
    // current one.
    if (cudaError_t status = claim_for_free(ptr, &owner); status != cudaSuccess) {
        return record_error(status);
    }
    // Work already queued may still use the memory.
    synchronize_device(owner);
    release_device_memory(ptr);
    return cudaSuccess;
}

cudaError_t cudaMallocAsync(void** ptr, std::size_t size, cudaStream_t handle) {
    if (ptr == nullptr) {
        return record_error(cudaErrorInvalidValue);
    }
    *ptr = nullptr;
    // The stream decides which device the memory belongs to, not the current device.
    std::shared_ptr<Stream> stream;
    if (cudaError_t status = resolve_stream(handle, &stream); status != cudaSuccess) {
        return record_error(status);
    }
    // Memory is handed out at once; work queued later on the stream may use it.
    return record_error(allocate_device_memory(ptr, size, stream->device));
}

cudaError_t cudaFreeAsync(void* ptr, cudaStream_t handle) {
    std::shared_ptr<Stream> stream;
    // Checked before the null test, so an invalid handle is reported even when there is nothing to
    // free.
    if (cudaError_t status = resolve_stream(handle, &stream); status != cudaSuccess) {
        return record_error(status);
    }
    if (ptr == nullptr) {
        return cudaSuccess;
    }
    int owner = 0;
    if (cudaError_t status = claim_for_free(ptr, &owner); status != cudaSuccess) {
        return record_error(status);
    }
    // Only the release is queued. Until the stream reaches it, the block keeps its contents and
    // still counts in live_bytes.
    enqueue_on(*stream, [ptr] { release_device_memory(ptr); });
    return cudaSuccess;
}

cudaError_t cudaMemGetInfo(std::size_t* free_bytes, std::size_t* total_bytes) {
    if (free_bytes == nullptr || total_bytes == nullptr) {
        return record_error(cudaErrorInvalidValue);
    }
    int ordinal = current_device();
    std::size_t capacity = device(ordinal).memory_capacity.load();
    // Usage can exceed the capacity after set_memory_capacity lowers it, so the free amount stops
    // at 0 instead of wrapping.
    std::size_t used = hostcuda::testing::live_bytes(ordinal);
    *total_bytes = capacity;
    *free_bytes = used < capacity ? capacity - used : 0;
    return cudaSuccess;
}

cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* attributes, const void* ptr) {
    if (attributes == nullptr) {
        return record_error(cudaErrorInvalidValue);
    }
    // An address in no block is not an error but is described as unregistered. For an interior
    // pointer, the address reported is ptr itself, not the base.
    int owner = owning_device(ptr);
    if (owner >= 0) {
        attributes->type = cudaMemoryTypeDevice;
        attributes->device = owner;
        attributes->devicePointer = const_cast<void*>(ptr);
        attributes->hostPointer = nullptr;
    } else {
        attributes->type = cudaMemoryTypeUnregistered;
        attributes->device = -1;
        attributes->devicePointer = nullptr;
        attributes->hostPointer = const_cast<void*>(ptr);
    }
    return cudaSuccess;
}

namespace hostcuda::testing {

void fail_allocation(std::size_t k) { registry().fail_allocation_in(k); }

// Includes attempts that failed, but not requests for zero bytes.
std::size_t allocation_count() { return registry().attempts(); }

std::size_t live_allocations(int device) { return registry().usage_of(device).allocations; }

std::size_t live_bytes(int device) { return registry().usage_of(device).bytes; }

// Existing blocks stay as they are; only later allocations see the new limit. An invalid ordinal
// is ignored.
void set_memory_capacity(int ordinal, std::size_t bytes) {
    if (is_valid_device(ordinal)) {
        device(ordinal).memory_capacity.store(bytes);
    }
}

}  // namespace hostcuda::testing
