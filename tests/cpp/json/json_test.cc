/*
 * Tests the JSON writer and reader against fixed texts and fault messages. format_f32 must give
 * the shortest text that reads back as the same float and always shows a fraction or an exponent,
 * and Writer lays out nested containers with two-space indents. parse rejects malformed input with
 * messages that carry a line and column, and leaves repeated keys for record decoders to judge.
 * Parsed numbers keep their text, and to_u64, to_u128 and to_f32 convert it with range checks.
 * record_fields maps named fields of an object or array to pointers into a parsed Value that the
 * caller must keep alive.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <list>
#include <optional>
#include <random>
#include <string>

#include "qmr/json/json_reader.h"
#include "qmr/json/json_writer.h"

namespace qmr::json {
namespace {

// Whole values gain ".0". 1e12 is written out in full but 1e13 switches to an exponent. 1e-5 and
// 1.25e-6 stay plain decimals while 1e-7 uses an exponent. The smallest subnormal, bit pattern 1,
// is written as 1e-45.
TEST(JsonWriter, ShortestFloat32WithAFractionOrExponent) {
    struct Case {
        float v;
        const char* text;
    } cases[] = {
        {15.0f, "15.0"},
        {0.1f, "0.1"},
        {1e-7f, "1e-7"},
        {7.0f, "7.0"},
        {2.5f, "2.5"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {-1.5f, "-1.5"},
        {1.1f, "1.1"},
        {0.3f, "0.3"},
        {123456.7f, "123456.7"},
        {16777216.0f, "16777216.0"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e13"},
        {1.5e20f, "1.5e20"},
        {1e-5f, "0.00001"},
        {1.25e-6f, "0.00000125"},
        {3.4028235e38f, "3.4028235e38"},
        {std::bit_cast<float>(1u), "1e-45"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_f32(c.v), c.text) << c.text;
}

TEST(JsonWriter, FloatTextReadsBackAsTheSameFloat) {
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; ++i) {
        // Random bit patterns reach every exponent, subnormals included, unlike a uniform value
        // distribution.
        const float v = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
        // Non-finite values are skipped: the PrettyLayout test shows NaN written as null, which
        // would not read back as a float.
        if (!std::isfinite(v)) continue;
        const std::string t = format_f32(v);
        // Comparing bits rather than values makes -0.0 and 0.0 count as different.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(std::strtof(t.c_str(), nullptr)), std::bit_cast<std::uint32_t>(v))
            << t;
        // This is the same rule as in the first test: an integral float still shows a fraction or
        // an exponent.
        ASSERT_NE(t.find_first_of(".e"), std::string::npos) << t;
    }
}

TEST(JsonWriter, PrettyLayout) {
    Writer w;
    w.begin_object();
    w.key("a");
    w.begin_array();
    w.end_array();
    w.key("b");
    w.begin_object();
    w.end_object();
    w.key("c\"\n");
    w.begin_array();
    // 1 shifted left by 100 is 2^100, which must be printed as its full decimal value.
    w.u128(static_cast<unsigned __int128>(1) << 100);
    w.f32(NAN);
    w.string("x\x01");
    w.boolean(true);
    w.null();
    w.end_array();
    w.end_object();
    EXPECT_EQ(w.str(),
              "{\n"
              "  \"a\": [],\n"
              "  \"b\": {},\n"
              "  \"c\\\"\\n\": [\n"
              "    1267650600228229401496703205376,\n"
              "    null,\n"
              "    \"x\\u0001\",\n"
              "    true,\n"
              "    null\n"
              "  ]\n"
              "}");
}

TEST(JsonReader, ParsesValuesStrictly) {
    // The escapes include a surrogate pair, which decodes to one UTF-8 sequence. The key "s"
    // appears twice.
    auto v = parse(" {\"s\": \"a\\u00e9\\ud83d\\ude00\\n\", \"n\": -1.5e3, \"l\": [true, false, null], \"s\": 1}\r\n");
    ASSERT_TRUE(v) << v.error();
    ASSERT_EQ(v->members.size(), 4u);  // repeats are kept for record decoders to judge
    EXPECT_EQ(v->members[0].second.text, "a\xC3\xA9\xF0\x9F\x98\x80\n");
    // A number keeps its source text; converting it is left to to_f32 and the other to_ helpers.
    EXPECT_EQ(v->members[1].second.text, "-1.5e3");
    EXPECT_EQ(*to_f32(v->members[1].second), -1500.0f);
    EXPECT_EQ(v->members[2].second.items.size(), 3u);

    // Nesting of 128 levels parses and 129 fails, so the depth limit is 128.
    std::string deep_ok(128, '['), deep_bad(129, '[');
    deep_ok += std::string(128, ']');
    deep_bad += std::string(129, ']');
    EXPECT_TRUE(parse(deep_ok));
    ASSERT_FALSE(parse(deep_bad));
    EXPECT_NE(parse(deep_bad).error().find("recursion limit exceeded"), std::string::npos);

    struct Bad {
        const char* text;
        const char* fault;
    } bad[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"[1,]", "trailing comma"},
        {"{\"a\":1,}", "trailing comma"},
        {"{a:1}", "key must be a string"},
        {"01", "trailing characters"},
        {"1.", "invalid number"},
        {"-", "EOF while parsing a value"},
        {"1e", "invalid number"},
        {"+1", "expected value"},
        {"nul", "expected value"},
        {"\"\\ud800\"", "lone leading surrogate"},
        {"\"\\udc00\"", "lone trailing surrogate"},
        {"\"a\tb\"", "control character"},
        {"\"\xC3\x28\"", "invalid unicode code point"},
        {"\"\\x\"", "invalid escape"},
        {"[1 2]", "expected `,` or `]`"},
        {"\"abc", "EOF while parsing a string"},
    };
    for (const auto& b : bad) {
        auto r = parse(b.text);
        ASSERT_FALSE(r) << b.text;
        // The check only needs the fault text to appear within the message, so line and column
        // suffixes are optional.
        EXPECT_NE(r.error().find(b.fault), std::string::npos) << b.text << " -> " << r.error();
    }
}

TEST(JsonReader, NumbersAndRecords) {
    auto num = [](const char* t) { return *parse(t); };
    // UINT64_MAX is accepted and one more is refused. Integral-looking forms such as 1.0 or 1e3,
    // and strings, are also refused.
    EXPECT_EQ(*to_u64(num("18446744073709551615")), UINT64_MAX);
    EXPECT_FALSE(to_u64(num("18446744073709551616")));
    EXPECT_EQ(*to_u128(num("340282366920938463463374607431768211455")), ~static_cast<unsigned __int128>(0));
    EXPECT_FALSE(to_u128(num("340282366920938463463374607431768211456")));
    EXPECT_FALSE(to_u64(num("-1")));
    EXPECT_FALSE(to_u64(num("1.0")));
    EXPECT_FALSE(to_u64(num("1e3")));
    EXPECT_FALSE(to_u64(num("\"1\"")));
    // Narrowed to float32: beyond the double range what lies below 1 reads
    // as zero and the rest as infinity, however the digits and the exponent
    // share the magnitude; beyond the float range, infinity too.
    const std::string zeros(400, '0');
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        std::string text;
        float value;
    } narrowed[] = {
        {"1e-400", 0.0f},
        {"-1e-400", -0.0f},
        {"0." + zeros + "1", 0.0f},
        {"0." + zeros + "1e5", 0.0f},
        {"0.1e-99999999999999999999999", 0.0f},
        {"0.1000000000000000055511", 0.1f},
        {"3.4028235677973362e38", std::numeric_limits<float>::max()},
        {"-3.4028235677973362e38", -std::numeric_limits<float>::max()},
        {"3.4028235677973366e38", inf},
        {"1e39", inf},
        {"-1e39", -inf},
        {"1e400", inf},
        {"-1e400", -inf},
        {"1" + zeros, inf},
        {"1" + zeros + "e-10", inf},
        {"1" + zeros + ".5e-50", inf},
        {"0.01e99999999999999999999", inf},
    };
    // Each of these texts is finite as JSON; only its narrowing to float hits zero or infinity.
    for (const auto& c : narrowed) {
        auto d = to_f32(num(c.text.c_str()));
        ASSERT_TRUE(d) << c.text << ": " << d.error();
        EXPECT_EQ(*d, c.value) << c.text;
        // signbit is checked because -0.0 == 0.0 would otherwise pass the test.
        EXPECT_EQ(std::signbit(*d), std::signbit(c.value)) << c.text;
    }

    constexpr std::string_view fields[] = {"a", "b"};
    // std::list is used because emplace_back never moves earlier elements, so earlier records'
    // pointers stay valid.
    std::list<Value> keep;  // the fields point into the parsed values
    auto rec = [&](const char* t) { return record_fields(keep.emplace_back(*parse(t)), "struct R", fields); };
    // The "a" nested inside "x" is ignored. Member order does not matter; results follow the order
    // of `fields`.
    auto ok = rec("{\"b\": 2, \"x\": {\"a\": 9}, \"a\": 1}");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ((*ok)[0]->text, "1");
    EXPECT_EQ((*ok)[1]->text, "2");
    // An array whose length equals the field count is taken positionally.
    EXPECT_TRUE(rec("[1, 2]"));
    EXPECT_EQ(rec("[1]").error(), "invalid length 1, expected struct R with 2 elements at line 1 column 1");
    EXPECT_EQ(rec("{\"a\": 1}").error(), "missing field `b` at line 1 column 1");
    // Column 15 falls on the value 2 of the repeated key. The other errors point at column 1,
    // where the record starts.
    EXPECT_EQ(rec("{\"a\": 1, \"a\": 2, \"b\": 3}").error(), "duplicate field `a` at line 1 column 15");
    EXPECT_EQ(rec("7").error(), "invalid type: integer `7`, expected struct R at line 1 column 1");
}

}  // namespace
}  // namespace qmr::json
