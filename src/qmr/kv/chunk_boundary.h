// Where to cut a UTF-8 text into chunks: a byte position at or before a
// limit that falls on a natural boundary (a space, the end of a sentence, or
// the start of a paragraph break). Pure functions, no engine state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qmr {

class BoundaryStrategy {
public:
    enum Value : std::uint8_t { Whitespace, Sentence, Paragraph };

    constexpr BoundaryStrategy(Value v) : value_(v) {}

    // Exactly "whitespace", "sentence" or "paragraph" (byte for byte, case
    // sensitive, no trimming); any other name is handed back as the error.
    static std::expected<BoundaryStrategy, std::string> parse(std::string_view name);

    constexpr Value value() const { return value_; }
    constexpr bool operator==(const BoundaryStrategy&) const = default;

private:
    Value value_;
};

// A byte position no larger than min(max_pos, text.size()) and never inside a
// multi-byte character: a limit that falls inside one is first moved back to
// the start of that character, since the text cannot be split there.
std::size_t find_chunk_boundary(std::string_view text, std::size_t max_pos, BoundaryStrategy strategy);

}  // namespace qmr
