#include "qmr/kv/chunk_boundary.h"

#include <gtest/gtest.h>

#include <string>

namespace qmr {
namespace {

constexpr auto W = BoundaryStrategy::Whitespace;
constexpr auto S = BoundaryStrategy::Sentence;
constexpr auto P = BoundaryStrategy::Paragraph;

TEST(BoundaryStrategy, ParsesOnlyTheExactNames) {
    EXPECT_EQ(BoundaryStrategy::parse("whitespace"), BoundaryStrategy(W));
    EXPECT_EQ(BoundaryStrategy::parse("sentence"), BoundaryStrategy(S));
    EXPECT_EQ(BoundaryStrategy::parse("paragraph"), BoundaryStrategy(P));
    for (const char* bad : {"Sentence", " sentence", "sentence ", "", "word"}) {
        auto r = BoundaryStrategy::parse(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error(), bad);
    }
}

TEST(FindChunkBoundary, Table) {
    struct Case {
        std::string text;
        std::size_t max_pos;
        BoundaryStrategy strategy;
        std::size_t want;
    };
    // Three-byte full-width terminators and a three-byte ideograph.
    const std::string stop = "\u3002", bang = "\uFF01", ask = "\uFF1F", han = "\u6587";
    const Case cases[] = {
        // Empty text or a zero limit.
        {"", 10, W, 0},
        {"", 10, S, 0},
        {"", 10, P, 0},
        {"abc def", 0, W, 0},
        {"abc def", 0, S, 0},
        {"abc def", 0, P, 0},
        // Spaces at 5 and 11 of a 15-byte text; the limit is clamped first.
        {"abcde fghij klm", 13, W, 11},
        {"abcde fghij klm", 100, W, 11},
        {"abcde fghij klm", 11, W, 5},
        // A space only at position 0 is no cut.
        {" abcdef", 5, W, 5},
        {"abcdef", 4, W, 4},
        // Sentence terminators.
        {"ab.def!hij", 9, S, 7},
        {"ab.def!hij", 6, S, 3},
        {"ab?cd", 5, S, 3},
        {"abc def", 7, S, 3},
        {"abcdef", 5, S, 5},
        // Full-width terminators end three bytes after their start.
        {"ab" + stop, 100, S, 5},
        {"ab" + bang + "cd", 7, S, 5},
        {"a" + ask + "b.c", 7, S, 6},
        {"a" + ask + "bcd", 7, S, 4},
        // A sentence end exactly at the limit: Sentence takes it, Paragraph
        // falls through to the whitespace boundary.
        {"abcde fghij.", 12, S, 12},
        {"abcde fghij.", 12, P, 5},
        // Paragraph breaks: the cut falls before the last one.
        {"a\n\nb\n\nc", 7, P, 4},
        {"\n\n\n", 3, P, 1},
        {"\n\nab. cd", 8, P, 5},
        {"ab\r\n\r\ncd", 8, P, 2},
        {"\r\n\r\nab cd", 9, P, 6},
        {"ab\n\ncd\r\n\r\nef", 12, P, 2},
        {"ab cd", 5, P, 2},
        // A limit inside a multi-byte character moves back to its start.
        {"ab" + han + " " + han, 4, W, 2},
        {"ab" + han + " " + han, 6, W, 5},
        {"ab" + han + " " + han, 7, W, 5},
        {"ab" + han + " " + han, 9, W, 5},
        {han + han, 2, W, 0},
        {han + han, 4, S, 3},
        {"a" + stop + "b", 3, S, 1},
        {"a" + stop + "b", 4, S, 4},
        {"x\n\n" + han, 5, P, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_chunk_boundary(c.text, c.max_pos, c.strategy), c.want)
            << "text=\"" << c.text << "\" max_pos=" << c.max_pos << " strategy=" << int(c.strategy.value());
    }
}

TEST(FindChunkBoundary, NeverCutsInsideACharacter) {
    const std::string text = "a\u00e9 \u6587\u3002b \U0001F600c. d";
    for (auto strategy : {W, S, P}) {
        for (std::size_t max_pos = 0; max_pos <= text.size() + 2; ++max_pos) {
            const std::size_t p = find_chunk_boundary(text, max_pos, strategy);
            EXPECT_LE(p, std::min(max_pos, text.size()));
            if (p < text.size()) {
                EXPECT_NE(static_cast<unsigned char>(text[p]) & 0xC0, 0x80) << "max_pos=" << max_pos;
            }
        }
    }
}

}  // namespace
}  // namespace qmr
