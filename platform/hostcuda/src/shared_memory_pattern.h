// Fresh shared memory: on a GPU a block's shared memory starts with whatever was there
// before. Here every block starts with its static and dynamic shared memory filled with a
// recognisable pattern, so that code reading shared memory nobody wrote this block fails
// instead of finding zeros or an earlier block's values.
//
// A `__shared__` variable is a function-local `static thread_local` (one block runs on an
// OS thread at a time), so its storage is found through the symbol tables of the loaded
// modules that link this runtime: every function-local thread-local variable there that
// is zero-initialised and has no guard (no constructor) is shared memory.
#pragma once

#include <cstddef>

namespace hostcuda::detail {

// 0xDB in every byte: a large negative int, -1.2e17 as a float, -6e126 as a double.
inline constexpr unsigned char shared_memory_pattern = 0xDB;

// Looks for modules loaded or unloaded since the last call and finds their shared
// variables. Called before each grid runs.
void refresh_static_shared_variables();

// Fills the calling thread's copy of every static shared variable, and `dynamic_bytes`
// bytes at `dynamic`, with the pattern.
void fill_shared_memory(unsigned char* dynamic, std::size_t dynamic_bytes);

}  // namespace hostcuda::detail
