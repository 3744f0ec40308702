/*
 * Picks a byte position at or before max_pos at which to cut text into chunks, following a
 * BoundaryStrategy. The limit is first pulled back off UTF-8 continuation bytes so no multi-byte
 * character is split. The chosen strategy then searches backwards: paragraph breaks fall back to
 * sentence ends, sentence ends fall back to the last space, and that falls back to the limit
 * itself.
 */
#include "qmr/kv/chunk_boundary.h"

#include <algorithm>
#include <array>

namespace qmr {

namespace {

constexpr std::array<std::string_view, 6> kSentenceTerminators = {
    ".", "!", "?", "\u3002", "\uFF01", "\uFF1F",
};

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The last ASCII space before p; p itself when there is none or it is the
// first byte (a chunk must not be empty).
std::size_t whitespace_boundary(std::string_view text, std::size_t p) {
    // Returns the space's own index, so the space begins the next chunk; "ab cd" with p 4 gives 2.
    const std::size_t i = text.substr(0, p).rfind(' ');
    return (i == std::string_view::npos || i == 0) ? p : i;
}

// Just after the last sentence terminator before p, else the whitespace
// boundary.
std::size_t sentence_boundary(std::string_view text, std::size_t p) {
    const std::string_view before = text.substr(0, p);
    // best becomes the end of the latest terminator of any kind: "Hi. Yo! x" with p 9 gives 7,
    // just after the '!'.
    std::size_t best = 0;
    bool found = false;
    for (std::string_view t : kSentenceTerminators) {
        const std::size_t i = before.rfind(t);
        if (i == std::string_view::npos) continue;
        best = std::max(best, i + t.size());
        found = true;
    }
    return found ? best : whitespace_boundary(text, p);
}

}  // namespace

// An unknown name is handed back unchanged as the error text.
std::expected<BoundaryStrategy, std::string> BoundaryStrategy::parse(std::string_view name) {
    if (name == "whitespace") return BoundaryStrategy::Whitespace;
    if (name == "sentence") return BoundaryStrategy::Sentence;
    if (name == "paragraph") return BoundaryStrategy::Paragraph;
    return std::unexpected(std::string(name));
}

std::size_t find_chunk_boundary(std::string_view text, std::size_t max_pos, BoundaryStrategy strategy) {
    std::size_t p = std::min(max_pos, text.size());
    while (p > 0 && p < text.size() && is_continuation_byte(text[p])) --p;
    // Empty text, a max_pos of 0, or continuation bytes all the way back to the start give 0.
    if (p == 0) return 0;

    switch (strategy.value()) {
        case BoundaryStrategy::Whitespace:
            return whitespace_boundary(text, p);
        case BoundaryStrategy::Sentence:
            return sentence_boundary(text, p);
        case BoundaryStrategy::Paragraph:
            break;
    }
    const std::string_view before = text.substr(0, p);
    // Returns the break's own index, so the blank line starts the next chunk. \r\n\r\n is searched
    // only when no \n\n occurs before p, and a break at index 0 is skipped.
    for (std::string_view brk : {std::string_view("\n\n"), std::string_view("\r\n\r\n")}) {
        const std::size_t i = before.rfind(brk);
        if (i != std::string_view::npos && i > 0) return i;
    }
    const std::size_t s = sentence_boundary(text, p);
    // A terminator ending exactly at p gives no earlier cut, so the last space is used instead.
    return s < p ? s : whitespace_boundary(text, p);
}

}  // namespace qmr
