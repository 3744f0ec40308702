#include <gtest/gtest.h>

#include <string>

#include "qmr/core/utf8.h"

namespace qmr {
namespace {

TEST(Utf8, AcceptsWellFormedAndRefusesMalformed) {
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA9t\xC3\xA9", true},           // é
        {"\xE2\x82\xAC", true},                // €
        {"\xF0\x9F\x98\x80", true},            // U+1F600
        {"\xF4\x8F\xBF\xBF", true},            // U+10FFFF
        {"\xC0\xAF", false},                   // overlong '/'
        {"\xE0\x80\xAF", false},               // overlong, 3 bytes
        {"\xF0\x80\x80\xAF", false},           // overlong, 4 bytes
        {"\xED\xA0\x80", false},               // surrogate U+D800
        {"\xF4\x90\x80\x80", false},           // above U+10FFFF
        {"\xC3", false},                       // truncated
        {"ab\xE2\x82", false},                 // truncated at the end
        {"\x80", false},                       // lone continuation byte
        {"\xC3\x28", false},                   // bad continuation
        {"\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace qmr
