// The backend's refusal texts shared by its factories and queries, and the overflow-safe
// product that every count made of several factors is formed with.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

inline std::string too_many_message(const char* what, uint64_t count, uint64_t limit) {
    return std::to_string(count) + " " + what + " exceed the supported " + std::to_string(limit) +
           ".";
}

// a * b, or UINT64_MAX when the product does not fit: a count past every limit, so that
// the check after it refuses instead of seeing a product wrapped to a small number (the
// cells of a (2^24, 2^24, 2^16) grid wrap to 0 in 64 bits).
inline uint64_t saturating_product(uint64_t a, uint64_t b) {
    constexpr uint64_t most = std::numeric_limits<uint64_t>::max();
    return b != 0 && a > most / b ? most : a * b;
}
