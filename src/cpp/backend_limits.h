// The backend's refusal texts shared by its factories and queries.
#pragma once

#include <cstdint>
#include <string>

inline std::string too_many_message(const char* what, uint64_t count, uint64_t limit) {
    return std::to_string(count) + " " + what + " exceed the supported " + std::to_string(limit) +
           ".";
}
