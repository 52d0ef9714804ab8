// The tree's records as the device reads them: each one whole, in 16-byte loads through
// the read-only cache, instead of field by field in narrow loads. Every record here is a
// multiple of 16 bytes and its array 16-byte aligned.
#pragma once

#include "bvh8.h"
#include "ops/node_approx.h"
#include "ops/traversal_op.h"
#include "platform.h"
#include "tailor_coefficients.h"

#include <cstdint>

namespace vortan {

// Copies `Record` from `words` 16-byte loads.
template <typename Record>
__device__ __forceinline__ Record load_record(Record const* record) {
    static_assert(sizeof(Record) % 16 == 0 && alignof(Record) <= 64);
    constexpr unsigned kWords = sizeof(Record) / 16;
    uint4 const* words = reinterpret_cast<uint4 const*>(record);
    uint4 w[kWords];
VORTAN_UNROLL
    for (unsigned k = 0; k < kWords; ++k) {
        w[k] = __ldg(words + k);
    }
    Record r;
    __builtin_memcpy(static_cast<void*>(&r), w, sizeof r);
    return r;
}

// A leaf's sphere: one 16-byte load.
__device__ __forceinline__ LeafSphere load_leaf_sphere(LeafSphere const* sphere) {
    return load_record(sphere);
}

// A stored expansion as four 16-byte loads, in the layout the evaluation reads.
__device__ __forceinline__ PackedExpansion load_expansion(TailorCoefficientsF16 const* record) {
    return PackedExpansion::from(load_record(record));
}

// The box a far-field test reads from a leaf's sphere: its centre and half radius.
__device__ __forceinline__ AABB sphere_box(LeafSphere const& sphere) {
    AABB box{};
    box.com = sphere.com;
    box.radius = __ushort_as_half(static_cast<unsigned short>(sphere.radius & 0xffffu));
    return box;
}

}  // namespace vortan
