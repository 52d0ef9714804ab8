// Everything device code and host code of the system uses from the CUDA platform,
// provided on the CPU. Include this instead of the toolkit's headers on the host target.
#pragma once

#include <hostcuda/runtime.h>             // types, errors, devices, streams, events, memory
#include <hostcuda/fp16.h>                // __half, __nv_bfloat16 and their arithmetic
#include <hostcuda/intrinsics.h>          // fast-math and bit intrinsics
#include <hostcuda/device.h>              // execution-space keywords, thread indices, barriers,
                                          // warp collectives, atomics, fences, cached loads
#include <hostcuda/cooperative_groups.h>  // this_grid().sync() for cooperative launches
#include <hostcuda/launch.h>              // hostcuda::launch / launch_cooperative
#include <hostcuda/device_variables.h>    // one value of each device variable per device
