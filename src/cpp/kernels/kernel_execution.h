// The kernel execution of the seam (execution.h): every stage and query as kernels and
// device algorithms enqueued on the given stream. The only execution of the cuda target;
// on the host target the platform layer runs it (VORTAN_HOST_EXECUTION=emulated).
#pragma once

#include "execution.h"

#include <memory>

namespace vortan::kernels {

// The kernel execution for geometry kind T; execution.cu holds one per kind.
template <typename T>
std::unique_ptr<Execution<T>> make_kernel_execution();

extern template std::unique_ptr<Execution<Triangle>> make_kernel_execution<Triangle>();
extern template std::unique_ptr<Execution<PointNormal>> make_kernel_execution<PointNormal>();

}  // namespace vortan::kernels
