/*
 * Turns JSON values into compact text, leaving the whole job to nlohmann's dump unless a double
 * sits somewhere inside the value. When one does, a recursive walk writes the brackets and commas
 * itself, formats doubles through shortest_double_text and still gives keys and other scalars to
 * dump, so both paths share one layout. The double formatter takes its digits from std::to_chars
 * and only places the point, zeros and exponent around them. Bare strings take a separate path
 * that scans the bytes directly and falls back on dump for invalid UTF-8.
 */
#include "models/json_writer.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <string_view>

#include "util/utf8.hpp"

namespace velkor::models {

namespace {

// The stock writer's limits for plain decimal notation (nlohmann's format_buffer).
constexpr int kMinDecimalPoint = -4;
constexpr int kMaxDecimalPoint = 15;

template <class J>
std::string stock_text(const J& j) {
    return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

// Stops at the first double found; integers do not count. Recursion goes as deep as the value is
// nested.
template <class J>
bool holds_double(const J& j) {
    if (j.is_number_float()) {
        return true;
    }
    if (j.is_structured()) {
        for (const auto& item : j) {
            if (holds_double(item)) {
                return true;
            }
        }
    }
    return false;
}

template <class J>
void write(std::string& out, const J& j) {
    if (j.is_object()) {
        out.push_back('{');
        bool first = true;
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            // Wrapping the key in a JSON value makes dump quote and escape it like any other
            // string.
            out += stock_text(J(it.key()));
            out.push_back(':');
            write(out, it.value());
        }
        out.push_back('}');
    } else if (j.is_array()) {
        out.push_back('[');
        bool first = true;
        for (const auto& item : j) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            write(out, item);
        }
        out.push_back(']');
    } else if (j.is_number_float()) {
        out += shortest_double_text(j.template get<double>());
    } else {
        out += stock_text(j);
    }
}

template <class J>
std::string compact(const J& j) {
    if (!holds_double(j)) {
        return stock_text(j);
    }
    std::string out;
    write(out, j);
    return out;
}

// "d.ddde+XX" split into its significant digits and its decimal exponent.
void split_scientific(std::string_view sci, std::string& digits, int& exponent) {
    // Expects no minus sign and an empty `digits`, since characters are appended. "1.25e-07" gives
    // digits "125" and exponent -7.
    auto e = sci.find('e');
    for (char c : sci.substr(0, e)) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    std::string_view exp_text = sci.substr(e + 1);
    bool negative = exp_text.front() == '-';
    // std::from_chars refuses a leading '+', so the sign is taken off before the number is read.
    exp_text.remove_prefix(1);  // to_chars always writes the sign
    int value = 0;
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), value);
    exponent = negative ? -value : value;
}

}  // namespace

std::string shortest_double_text(double value) {
    if (!std::isfinite(value)) {
        return "null";
    }
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back to the same double.
    // That is at most 24 characters in this format, so the buffer cannot run out.
    auto end = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific).ptr;
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    std::string digits;
    int exponent = 0;
    split_scientific(sci, digits, exponent);
    const int k = static_cast<int>(digits.size());
    const int n = exponent + 1;  // where the decimal point falls among the digits
    // Whole numbers: 1500 arrives as "1.5e+03", so k is 2, n is 4 and the text is "1500.0". The
    // ".0" makes it read back as a float, not an integer.
    if (k <= n && n <= kMaxDecimalPoint) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
        out += ".0";
    } else if (0 < n && n <= kMaxDecimalPoint) {
        // Here k is greater than n, so digits remain after the point: "125" with n = 2 gives
        // "12.5".
        out.append(digits, 0, static_cast<std::size_t>(n));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(n));
    } else if (kMinDecimalPoint < n && n <= 0) {
        // 0.00012 has digits "12" and n = -3, so three zeros go in after the point.
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        // One digit stands before the point, so the exponent is n - 1: 1e-05 has n = -4 and 1e+15
        // has n = 16, both just outside the plain range.
        out.push_back(digits[0]);
        if (k > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        int e = n - 1;
        out.push_back('e');
        out.push_back(e < 0 ? '-' : '+');
        e = std::abs(e);
        if (e < 10) {
            out.push_back('0');  // two exponent digits at least, as printf's %g writes them
        }
        out += std::to_string(e);
    }
    return out;
}

void write_json_string(std::string& out, std::string_view text) {
    // The loop below copies bytes from 0x80 up unchanged, which gives valid JSON only if the text
    // is valid UTF-8.
    if (!util::is_valid_utf8(text)) {
        out += nlohmann::json(std::string(text))
                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    out.push_back('"');
    // Runs of plain characters are copied whole; only the few that need escaping go one by one.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Without the cast, a signed char would make UTF-8 bytes negative and so pass for control
        // characters.
        if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) {
            continue;
        }
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        }
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

std::string compact_text(const nlohmann::json& j) {
    return compact(j);
}

std::string compact_text(const nlohmann::ordered_json& j) {
    return compact(j);
}

}  // namespace velkor::models
