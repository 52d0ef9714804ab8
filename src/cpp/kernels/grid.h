// Winding numbers on a regular grid on the device (ops/grid_op.h): one block per leaf
// tile of the grid that overlaps the requested block of cells.
#pragma once

#include "ops/grid_op.h"

namespace vortan::kernels {

// Enqueues the evaluation of params.block on `stream` (nothing waits for the device); the
// parameters are taken as valid (the backend checks them). A failed launch is reported
// and raised as vortan_cuda::CudaRuntimeError.
template <typename T>
void compute_grid(GridParams<T> const& params, cudaStream_t const& stream);

extern template void compute_grid<Triangle>(GridParams<Triangle> const&, cudaStream_t const&);
extern template void compute_grid<PointNormal>(GridParams<PointNormal> const&,
                                               cudaStream_t const&);

}  // namespace vortan::kernels
