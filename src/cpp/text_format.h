// Line-by-line text from patterns with replacement fields, printed the way the standard
// formatting library prints them (the host compilers here predate <format>):
//   "{}"     an integer in decimal, or a string as it is;
//   "{:.Nf}" a float or double in fixed notation with N (one digit) digits after the
//            point; a negative value that rounds to zero keeps its minus sign
//            ("-0.0000"), the infinities print as "inf" / "-inf" and NaN as "nan" /
//            "-nan". A float prints as its exact widening to double does.
// Any other brace is plain text, so patterns such as "digraph BVH8 {" read as written.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace vortan {

// One value for a replacement field.
class FormatArg {
public:
    FormatArg(float value) : kind_(Kind::Real), real_(value) {}
    FormatArg(double value) : kind_(Kind::Real), real_(value) {}
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, char>)
    FormatArg(I value) : kind_(Kind::Integer), text_(std::to_string(value)) {}
    FormatArg(std::string_view text) : kind_(Kind::Text), text_(text) {}
    FormatArg(const char* text) : kind_(Kind::Text), text_(text) {}
    FormatArg(const std::string& text) : kind_(Kind::Text), text_(text) {}

    // "{}": integers and strings.
    void append_plain(std::string& out) const {
        if (kind_ == Kind::Real) {
            throw std::logic_error("a float needs a fixed-point field such as {:.4f}");
        }
        out += text_;
    }

    // "{:.Nf}": floats, through the conversion the standard formatting library is built
    // on: exact rounding from the binary value, independent of the process's locale.
    void append_fixed(std::string& out, int digits) const {
        if (kind_ != Kind::Real) {
            throw std::logic_error("a fixed-point field needs a float");
        }
        // A double below 1.8e308 with at most nine digits takes at most 320 characters.
        char buffer[330];
        const std::to_chars_result written = std::to_chars(
            buffer, buffer + sizeof buffer, real_, std::chars_format::fixed, digits);
        if (written.ec != std::errc{}) {
            throw std::runtime_error("float formatting failed");
        }
        out.append(buffer, written.ptr);
    }

private:
    enum class Kind { Real, Integer, Text };
    Kind kind_;
    double real_ = 0.0;
    std::string text_;
};

// Appends `pattern` with its fields filled by `args` in order. A pattern whose fields do
// not match its values is a programming error (std::logic_error).
inline void append_format(std::string& out, std::string_view pattern,
                          std::initializer_list<FormatArg> args) {
    auto next = args.begin();
    auto take = [&]() -> const FormatArg& {
        if (next == args.end()) {
            throw std::logic_error("more replacement fields than values");
        }
        return *next++;
    };
    std::size_t i = 0;
    while (i < pattern.size()) {
        if (pattern[i] == '{') {
            if (pattern.substr(i, 2) == "{}") {
                take().append_plain(out);
                i += 2;
                continue;
            }
            // "{:.Nf}"
            if (i + 5 < pattern.size() && pattern.substr(i, 3) == "{:." &&
                pattern[i + 3] >= '0' && pattern[i + 3] <= '9' && pattern[i + 4] == 'f' &&
                pattern[i + 5] == '}') {
                take().append_fixed(out, pattern[i + 3] - '0');
                i += 6;
                continue;
            }
        }
        out += pattern[i];
        ++i;
    }
    if (next != args.end()) {
        throw std::logic_error("more values than replacement fields");
    }
}

// append_format followed by one line feed.
template <typename... Args>
void append_line(std::string& out, std::string_view pattern, const Args&... args) {
    append_format(out, pattern, {FormatArg(args)...});
    out += '\n';
}

}  // namespace vortan
