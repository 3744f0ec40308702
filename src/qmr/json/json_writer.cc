/*
 * Builds pretty-printed JSON in one string from a stream of calls. begin/end pairs push and pop a
 * Level on stack_, and each value writer first calls before_value to place the comma and
 * indentation. Inside an object, each value must be preceded by key(), which writes the comma,
 * newline and quoted key; inside an array, before_value does this itself. The caller keeps begin
 * and end calls balanced, then reads the text with str() or take().
 */
#include "qmr/json/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace qmr::json {

// Indents two spaces per open level, so depth 2 gives four spaces.
void Writer::newline_indent() {
    out_ += '\n';
    out_.append(stack_.size() * 2, ' ');
}

void Writer::before_value() {
    // A member's value follows its key on the same line; an array element
    // starts a line of its own.
    if (stack_.empty() || !stack_.back().is_array) return;
    // The first item of a level gets no comma; has_items is set after it so later items do.
    if (stack_.back().has_items) out_ += ',';
    stack_.back().has_items = true;
    newline_indent();
}

// Reads stack_.back(), so it is only called while an object is open. The key is written through
// string(), whose own before_value does nothing inside an object.
void Writer::key(std::string_view name) {
    if (stack_.back().has_items) out_ += ',';
    stack_.back().has_items = true;
    newline_indent();
    string(name);
    out_ += ": ";
}

void Writer::open(char bracket, bool is_array) {
    before_value();
    out_ += bracket;
    stack_.push_back(Level{is_array, false});
}

// Pops first so the closing bracket sits one level less indented than the items. A level with no
// items closes on the same line, giving "{}" or "[]". begin_object, key("a"), u64(1), end_object
// gives "{\n  \"a\": 1\n}".
void Writer::close(char bracket) {
    const bool had_items = stack_.back().has_items;
    stack_.pop_back();
    if (had_items) newline_indent();
    out_ += bracket;
}

void Writer::begin_object() { open('{', false); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('[', true); }
void Writer::end_array() { close(']'); }

void Writer::u64(std::uint64_t v) {
    before_value();
    out_ += std::to_string(v);
}

void Writer::u128(unsigned __int128 v) {
    before_value();
    out_ += format_u128(v);
}

// Non-finite values become null, which reads back as Null rather than as a number.
void Writer::f32(float v) {
    before_value();
    out_ += std::isfinite(v) ? format_f32(v) : "null";
}

void Writer::number(std::string_view literal) {
    before_value();
    out_ += literal;
}

void Writer::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::string(std::string_view s) {
    before_value();
    static const char* hex = "0123456789abcdef";
    out_ += '"';
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            default:
                if (u < 0x20) {
                    out_ += "\\u00";
                    out_ += hex[u >> 4];
                    out_ += hex[u & 0xF];
                } else {
                    out_ += c;
                }
        }
    }
    out_ += '"';
}

// Digits come out least significant first and are then reversed, e.g. 1205 collects "5021".
std::string format_u128(unsigned __int128 v) {
    if (v == 0) return "0";
    std::string digits;
    while (v != 0) {
        digits += static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    }
    return std::string(digits.rbegin(), digits.rend());
}

// Trace for 15: to_chars gives "1.5e+01", so digits "15", exp10 1, kk 2, k 0, first branch,
// "15.0". For 0.1: "1e-01", kk 0, k -1, third branch, "0.1". For 1e-7, kk is -6, so it falls to
// the last branch, "1e-7".
std::string format_f32(float v) {
    std::string out;
    // The sign is written separately, so -0.0 gives "-0.0".
    if (std::signbit(v)) out += '-';
    v = std::fabs(v);
    if (v == 0.0f) return out + "0.0";

    // std::to_chars gives the shortest round-trip digits; only the layout
    // around them is ours. Scientific form: d[.ddd]e±XX.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at)) {
        if (c != '.') digits += c;
    }
    // atoi accepts the '+' in an exponent such as "e+20".
    const int exp10 = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;        // the value lies in [10^(kk-1), 10^kk)
    const int k = kk - length;       // value = digits x 10^k

    if (k >= 0 && kk <= 13) {
        // 1234e7 -> 12340000000.0
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 13) {
        // 1234e-2 -> 12.34
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -6 && kk <= 0) {
        // 1234e-6 -> 0.001234
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        // 1e30, 1.234e-33
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

}  // namespace qmr::json
