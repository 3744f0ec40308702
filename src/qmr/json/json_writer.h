// A pretty JSON writer: two spaces per level, one member or element per
// line, ": " between key and value, empty containers as "[]" / "{}", and no
// newline after the last closing bracket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qmr::json {

class Writer {
public:
    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The key of the next member of the current object.
    void key(std::string_view name);

    void u64(std::uint64_t v);
    void u128(unsigned __int128 v);
    // Shortest round-trip form with a fraction or exponent; null when not
    // finite (callers that must read the file back keep such values out).
    void f32(float v);
    // A number given as its JSON text, written as it stands.
    void number(std::string_view literal);
    void string(std::string_view s);
    void boolean(bool v);
    void null();

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();
    void open(char bracket, bool is_array);
    void close(char bracket);
    void newline_indent();

    struct Level {
        bool is_array;
        bool has_items;
    };
    std::string out_;
    std::vector<Level> stack_;
};

// The shortest decimal text that reads back as the same float32, always with
// a fraction or an exponent: "15.0", "0.1", "1e-7", "1.5e20".
std::string format_f32(float v);

std::string format_u128(unsigned __int128 v);

}  // namespace qmr::json
