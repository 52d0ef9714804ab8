// The far-field test and the evaluation of a stored expansion: the kernels' name for
// ops/node_approx.h, which the native CPU execution shares.
#pragma once

#include "ops/node_approx.h"
