// The body of the exact evaluators: every query sums a per-primitive term over all
// primitives in index order with compensated summation, the block staging tiles of
// primitives in shared memory. Shared by the winding numbers and their gradients.
#pragma once

#include "engine_units.h"
#include "geometry.h"
#include "platform.h"

#include <cstdint>

// One thread per query; dynamic shared memory of blockDim primitives. term(primitive, q,
// lambda, out) writes kOut floats for q in engine units; output[kOut i + k] receives the
// compensated sum of component k times `unit`, NaN for a query with a non-finite
// coordinate. Threads past the last query still load their tile slot and reach every
// barrier.
template <typename T, int kOut, typename Term>
__device__ __forceinline__ void sum_exact_terms(Vec3 const* queries, SoAView<T> geometry,
                                                unsigned int num_queries,
                                                unsigned int num_primitives, float* output,
                                                float lambda, float engine_scale, float unit,
                                                Term term) {
    VORTAN_DYNAMIC_SHARED(shared_mem);
    T* tile = reinterpret_cast<T*>(shared_mem);

    unsigned int const i = blockIdx.x * blockDim.x + threadIdx.x;
    bool const active = i < num_queries;
    Vec3 const caller_q = active ? queries[i] : Vec3{0.0f, 0.0f, 0.0f};
    Vec3 const q = vortan::to_engine_units(caller_q, engine_scale);

    float sum[kOut] = {};
    float compensation[kOut] = {};
    for (unsigned int start = 0; start < num_primitives; start += blockDim.x) {
        unsigned int const j = start + threadIdx.x;
        if (j < num_primitives) {
            tile[threadIdx.x] = T::load(geometry, j, num_primitives);
        }
        __syncthreads();
        if (active) {
            unsigned int const count = min(blockDim.x, num_primitives - start);
            for (unsigned int k = 0; k < count; ++k) {
                float x[kOut];
                term(tile[k], q, lambda, x);
                for (int c = 0; c < kOut; ++c) {
                    // Kahan step; the _rn intrinsics are neither contracted nor reassociated.
                    float const y = __fsub_rn(x[c], compensation[c]);
                    float const t = __fadd_rn(sum[c], y);
                    compensation[c] = __fsub_rn(__fsub_rn(t, sum[c]), y);
                    sum[c] = t;
                }
            }
        }
        // Nobody refills the tile while another thread still reads it.
        __syncthreads();
    }
    if (active) {
        bool const finite = is_finite_point(caller_q);
        for (int c = 0; c < kOut; ++c) {
            output[kOut * static_cast<uint64_t>(i) + c] = finite ? sum[c] * unit : NAN;
        }
    }
}
