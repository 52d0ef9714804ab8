// The leaves of a structure-of-arrays geometry as the native query arithmetic reads
// them: 32 slots per component row. Every leaf is read in place except a partial last
// one, which is copied once into a zero-padded block (reading it in place would run
// past the end of the buffer).
#pragma once

#include "cpu/query_arithmetic.h"
#include "geometry.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace vortan::cpu {

template <typename T>
class LeafSource {
public:
    static constexpr uint32_t kComponents = sizeof(T) / sizeof(float);

    // Consecutive slots: component k of slot i at rows[i + k * stride].
    struct Leaf {
        float const* rows;
        uint64_t stride;
        uint32_t slots;    // readable slots, a multiple of 32
        uint32_t present;  // the first `present` hold a primitive
    };

    LeafSource(SoAView<T> geometry, uint32_t num_primitives)
        : geometry_(geometry), num_primitives_(num_primitives) {
        const uint32_t tail = num_primitives % LEAF_SIZE;
        if (tail != 0) {
            const uint32_t first = num_primitives - tail;
            padded_tail_.assign(kComponents * LEAF_SIZE, 0.0f);
            for (uint32_t k = 0; k < kComponents; ++k) {
                for (uint32_t i = 0; i < tail; ++i) {
                    padded_tail_[i + k * LEAF_SIZE] = geometry.component(first + i, k);
                }
            }
        }
    }

    uint32_t leaf_count() const { return (num_primitives_ + LEAF_SIZE - 1) / LEAF_SIZE; }
    uint32_t full_leaf_count() const { return num_primitives_ / LEAF_SIZE; }

    // `count` consecutive full leaves from `first` as one run of slots.
    Leaf full_leaves(uint32_t first, uint32_t count) const {
        return {geometry_.data + first * LEAF_SIZE, geometry_.stride, count * LEAF_SIZE,
                count * LEAF_SIZE};
    }

    Leaf leaf(uint32_t index) const {
        const uint32_t first = index * LEAF_SIZE;
        const uint32_t present = std::min(num_primitives_ - first, LEAF_SIZE);
        if (present < LEAF_SIZE) {
            return {padded_tail_.data(), LEAF_SIZE, LEAF_SIZE, present};
        }
        return {geometry_.data + first, geometry_.stride, LEAF_SIZE, present};
    }

private:
    SoAView<T> geometry_;
    uint32_t num_primitives_;
    std::vector<float> padded_tail_;
};

// The exact sum of the contributions at q of the present slots of a run (lambda =
// 1 / epsilon, read by points).
template <typename T>
inline float exact_total(QueryArithmetic const& arithmetic,
                         typename LeafSource<T>::Leaf const& run, Vec3 const& q, float lambda) {
    if constexpr (std::is_same_v<T, Triangle>) {
        return arithmetic.triangle_total(run.rows, run.stride, run.slots, run.present, q.x, q.y,
                                         q.z);
    } else {
        return arithmetic.point_total(run.rows, run.stride, run.slots, run.present, q.x, q.y, q.z,
                                      lambda);
    }
}

// The exact terms at q of the present slots of a run into out[0 .. kOut - 1]: the sum of
// the contributions (kOut = 1) or of their gradients in q (kOut = 3, x y z).
template <typename T, int kOut>
inline void exact_terms(QueryArithmetic const& arithmetic,
                        typename LeafSource<T>::Leaf const& run, Vec3 const& q, float lambda,
                        float* out) {
    if constexpr (kOut == 1) {
        out[0] = exact_total<T>(arithmetic, run, q, lambda);
    } else if constexpr (std::is_same_v<T, Triangle>) {
        arithmetic.triangle_gradient_total(run.rows, run.stride, run.slots, run.present, q.x,
                                           q.y, q.z, out);
    } else {
        arithmetic.point_gradient_total(run.rows, run.stride, run.slots, run.present, q.x, q.y,
                                        q.z, lambda, out);
    }
}

// NaN and both infinities fail.
inline bool is_finite_query(Vec3 const& q) {
    return std::abs(q.x) <= 3.40282347e38f && std::abs(q.y) <= 3.40282347e38f &&
           std::abs(q.z) <= 3.40282347e38f;
}

}  // namespace vortan::cpu
