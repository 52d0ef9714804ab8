// The benchmarks' command line: positional counts, each a positive integer. --help or -h
// prints the usage and exits with 0; anything else that is not a positive integer (an
// option this program does not know, a typo, 0), or more counts than the program takes,
// prints the usage to standard error and exits with 2, instead of running with a count
// strtoull made up.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace bench {

// `text` as a positive count, or 0 when it is not one.
inline std::size_t parse_count(const char* text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    const bool is_count = text[0] >= '0' && text[0] <= '9' && *end == '\0' && errno == 0 &&
                          value > 0 && value <= std::numeric_limits<std::size_t>::max();
    return is_count ? static_cast<std::size_t>(value) : 0;
}

// Refuses argument `text` of program `program` (exit 2), saying why, with the usage.
[[noreturn]] inline void refuse_argument(const char* program, const char* text, const char* why,
                                         const char* usage) {
    std::fprintf(stderr, "%s: unexpected argument '%s' (%s)\n%s", program, text, why, usage);
    std::exit(2);
}

// argv[1 ...] as counts, at most `most` of them; `usage` is the whole usage text.
inline std::vector<std::size_t> positional_counts(int argc, char** argv, const char* usage,
                                                  std::size_t most) {
    std::vector<std::size_t> counts;
    for (int i = 1; i < argc; ++i) {
        const char* text = argv[i];
        if (std::strcmp(text, "--help") == 0 || std::strcmp(text, "-h") == 0) {
            std::fputs(usage, stdout);
            std::exit(0);
        }
        const std::size_t value = parse_count(text);
        const bool is_count = value != 0;
        if (!is_count || counts.size() == most) {
            refuse_argument(argv[0], text, is_count ? "too many counts" : "not a positive count",
                            usage);
        }
        counts.push_back(value);
    }
    return counts;
}

}  // namespace bench
