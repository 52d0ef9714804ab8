// The runtime's side of hostcuda/device_variables.h.
#pragma once

#include <hostcuda/device_variables.h>

#include <cstddef>

namespace hostcuda::detail {

// Makes the `size` bytes at `address` a per-device variable (once; later calls do
// nothing). Every device's image starts with the bytes it holds now.
void register_device_variable(void* address, std::size_t size);

}  // namespace hostcuda::detail
