// Device allocations: host memory tracked by base address, size and owning device, so
// that frees and copies of unknown or out-of-range pointers are reported as the runtime
// reports them, and tests can count what is still allocated.
#pragma once

#include <hostcuda/runtime.h>

#include <cstddef>

namespace hostcuda::detail {

// Allocates `size` bytes on `device`; counts the attempt and applies the capacity and
// the injected failure. A zero-byte request succeeds with a null pointer and is not
// counted. On failure *ptr is null.
cudaError_t allocate_device_memory(void** ptr, std::size_t size, int device);

// Claims an allocation for freeing: `ptr` must be the base of a live allocation that no
// earlier free has claimed (cudaErrorInvalidValue otherwise). Gives its device.
cudaError_t claim_for_free(void* ptr, int* device);
// Returns claimed memory to the system.
void release_device_memory(void* ptr);

// Device owning the allocation that contains `ptr`, or -1 for other memory.
int owning_device(const void* ptr);
// False when [ptr, ptr + count) starts inside an allocation and runs past its end.
bool region_fits(const void* ptr, std::size_t count);

}  // namespace hostcuda::detail
