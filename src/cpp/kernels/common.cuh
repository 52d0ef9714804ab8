// Morton (Z-order) coding helpers and the device intrinsics of per-item code: the kernels'
// name for ops/common.h, which the native CPU execution shares.
#pragma once

#include "ops/common.h"
