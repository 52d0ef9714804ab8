/*
 * Reads a bounded decimal integer from an environment variable, falling back to the caller's
 * default instead of failing.
 */
#include "environment.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace hostcuda::detail {

long long environment_integer(const char* name, long long fallback, long long lowest,
                              long long highest) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so a leftover error would make a good
    // value look malformed.
    errno = 0;
    long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < lowest || value > highest) {
        std::fprintf(stderr, "hostcuda: ignoring %s=%s (expected an integer in [%lld, %lld])\n",
                     name, text, lowest, highest);
        return fallback;
    }
    return value;
}

}  // namespace hostcuda::detail
