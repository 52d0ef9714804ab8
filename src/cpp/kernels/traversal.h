// Approximate winding numbers by a warp-cooperative walk of the eight-wide tree: each warp
// takes 32 Morton-ordered queries, replaces far nodes, leaves and sub-groups of leaves by
// their expansions and sums the exact contributions of the sub-groups that are too close.
#pragma once

#include "ops/traversal_op.h"
#include "platform.h"

#include <cstdint>

// Enqueues spheres[k] = LeafSphere::of(leaf_aabbs[k]) for every k < leaves on `stream`
// (a construction stage: the boxes must be final). A failed launch is raised.
void pack_leaf_spheres(AABB const* leaf_aabbs, uint32_t leaves, vortan::LeafSphere* spheres,
                       cudaStream_t stream);

// Enqueues every leaf's sub-groups (subgroup_record) on `stream`: sphere and expansion
// of sub-group k of leaf l at SUBGROUPS_PER_LEAF l + k (absent ones of the last leaf are
// left alone). A construction stage: the primitives must be in their final order. A failed
// launch is raised.
template <typename T>
void pack_subgroups(SoAView<T> geometry, uint32_t num_primitives, vortan::SubgroupSphere* spheres,
                    TailorCoefficientsF16* coefficients, cudaStream_t stream);

// Enqueues the evaluation on `stream`: the single-leaf kernel for at most 32 primitives,
// otherwise the persistent traversal sized to fill `device` once. Nothing for zero
// queries. Queries are in the caller's units; a query with a non-finite coordinate gets
// NaN and takes no part in the walk. A failed launch, or a device whose size cannot be read, is reported and
// raised as vortan_cuda::CudaRuntimeError; nothing waits for the device.
template <typename T>
void compute_winding_numbers(ComputeWindingNumbersParams<T> const& params, int device,
                             cudaStream_t const& stream);

extern template void compute_winding_numbers<Triangle>(
    ComputeWindingNumbersParams<Triangle> const&, int, cudaStream_t const&);
extern template void compute_winding_numbers<PointNormal>(
    ComputeWindingNumbersParams<PointNormal> const&, int, cudaStream_t const&);
