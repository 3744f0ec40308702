/*
 * Turns JSON text into a tree of Value nodes, then reads typed data back out of that tree. A
 * private Parser walks the input once. It keeps a byte index plus line and column counters, and it
 * descends recursively through value, array and object. It stops at the first fault with a message
 * saying where it happened. Strings are decoded into UTF-8 bytes while numbers keep their source
 * text; to_u128, to_u64 and to_f32 convert that text later, and record_fields maps an object or
 * array onto a declared field list. Results come back as Parsed, so faults travel as error strings
 * rather than exceptions.
 */
#include "qmr/json/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "qmr/core/utf8.h"

namespace qmr::json {

Value::Value() = default;

Error at(std::string what, Position pos) {
    return what + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

namespace {

// Recursive-descent parser over a borrowed view, so the text handed in must outlive it, which
// parse() meets by building and running it in one expression. Many faults bump the offending byte
// just before err(), so the reported column is that byte's own.
class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    // Accepts whitespace, exactly one value, whitespace, then the end; for "1 2" the fault is
    // trailing characters at the column of the 2, given with next_pos because that byte is never
    // consumed.
    Parsed<Value> run() {
        skip_ws();
        if (i_ == s_.size()) return std::unexpected(at("EOF while parsing a value", pos()));
        auto v = value(0);
        if (!v) return v;
        skip_ws();
        if (i_ != s_.size()) return std::unexpected(at("trailing characters", next_pos()));
        return v;
    }

private:
    // Position of the last byte consumed, counted like a text editor.
    Position pos() const { return Position{line_, col_}; }
    // Position of the byte about to be read.
    Position next_pos() const { return Position{line_, col_ + 1}; }

    bool eof() const { return i_ >= s_.size(); }
    char peek() const { return s_[i_]; }
    // Consumes one byte and keeps line and column in step: after a newline the column restarts at
    // 0, so the next byte gets column 1. For "a\nb", bumping a gives {1,1}, the newline {2,0}, b
    // {2,1}. Callers check eof() first.
    char bump() {
        char c = s_[i_++];
        if (c == '\n') {
            ++line_;
            col_ = 0;
        } else {
            ++col_;
        }
        return c;
    }
    void skip_ws() {
        while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) bump();
    }
    // Reports the last consumed byte, which is why callers bump the bad byte before calling this.
    std::unexpected<Error> err(const char* what) const { return std::unexpected(at(what, pos())); }

    // depth is the number of containers already open around this value; the recorded position is
    // that of the value's first byte, and dispatch is on that byte alone.
    Parsed<Value> value(std::size_t depth) {
        if (eof()) return err("EOF while parsing a value");
        Value v;
        v.pos = next_pos();
        const char c = peek();
        if (c == '{' || c == '[') {
            // The top-level call passes 0 and each bracket adds one, so 128 (kMaxDepth) nested
            // containers are accepted and the 129th opening bracket fails, reported at that
            // bracket.
            if (depth + 1 > kMaxDepth) {
                bump();
                return err("recursion limit exceeded");
            }
            return c == '{' ? object(std::move(v), depth + 1) : array(std::move(v), depth + 1);
        }
        if (c == '"') {
            bump();
            auto s = string_body();
            if (!s) return std::unexpected(s.error());
            v.type = Value::Type::String;
            v.text = std::move(*s);
            return v;
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number(std::move(v));
        // literal matches a prefix only: "truex" yields true here and the x then fails in the
        // caller, as trailing characters or a missing separator.
        if (literal("true")) {
            v.type = Value::Type::Bool;
            v.boolean = true;
            return v;
        }
        if (literal("false")) {
            v.type = Value::Type::Bool;
            return v;
        }
        // A default Value is already Null, so nothing needs setting.
        if (literal("null")) return v;
        bump();
        return err("expected value");
    }

    // substr clamps at the end of the input, so a short tail simply compares unequal.
    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        for (std::size_t k = 0; k < word.size(); ++k) bump();
        return true;
    }

    // Entered with the '[' still unread. An empty array is only "[]" with optional whitespace
    // inside; otherwise every element must be followed by ',' or ']'.
    Parsed<Value> array(Value v, std::size_t depth) {
        bump();  // [
        v.type = Value::Type::Array;
        skip_ws();
        if (!eof() && peek() == ']') {
            bump();
            return v;
        }
        for (;;) {
            skip_ws();
            auto item = value(depth);
            if (!item) return item;
            v.items.push_back(std::move(*item));
            skip_ws();
            if (eof()) return err("EOF while parsing a list");
            const char c = bump();
            if (c == ']') return v;
            if (c != ',') return err("expected `,` or `]`");
            // A comma followed directly by ']' gets its own fault instead of the generic "expected
            // value" that value() would give.
            skip_ws();
            if (!eof() && peek() == ']') {
                bump();
                return err("trailing comma");
            }
        }
    }

    // Same loop shape as array(), with each member made of a string key, ':', and a value; members
    // are appended in source order with repeated keys kept, so record_fields can detect repeats.
    Parsed<Value> object(Value v, std::size_t depth) {
        bump();  // {
        v.type = Value::Type::Object;
        skip_ws();
        if (!eof() && peek() == '}') {
            bump();
            return v;
        }
        for (;;) {
            skip_ws();
            if (eof()) return err("EOF while parsing an object");
            // The byte is consumed first so peek_was_close can look back at it. A '}' here can
            // only follow a comma, since the empty object returned earlier. So {"a":1,} reports a
            // trailing comma while {1:2} reports a non-string key.
            if (peek() != '"') {
                bump();
                return err(peek_was_close() ? "trailing comma" : "key must be a string");
            }
            bump();
            auto key = string_body();
            if (!key) return std::unexpected(key.error());
            skip_ws();
            if (eof()) return err("EOF while parsing an object");
            if (bump() != ':') return err("expected `:`");
            skip_ws();
            auto member = value(depth);
            if (!member) return member;
            v.members.emplace_back(std::move(*key), std::move(*member));
            skip_ws();
            if (eof()) return err("EOF while parsing an object");
            const char c = bump();
            if (c == '}') return v;
            if (c != ',') return err("expected `,` or `}`");
        }
    }

    // Looks at the byte just consumed, not the next one.
    bool peek_was_close() const { return i_ > 0 && s_[i_ - 1] == '}'; }

    // Checks the JSON number grammar and stores the matched text unchanged, sign included, e.g.
    // "-12.5e+3". A leading 0 ends the integer part, so in "012" only the 0 is taken and the 1 is
    // left for the caller to refuse.
    Parsed<Value> number(Value v) {
        const std::size_t start = i_;
        if (peek() == '-') bump();
        if (eof()) return err("EOF while parsing a value");
        if (peek() == '0') {
            bump();
        } else if (peek() >= '1' && peek() <= '9') {
            while (!eof() && peek() >= '0' && peek() <= '9') bump();
        } else {
            bump();
            return err("invalid number");
        }
        if (!eof() && peek() == '.') {
            bump();
            // A fraction or an exponent needs at least one digit, so "1." and "1e+" fail here.
            if (eof() || peek() < '0' || peek() > '9') return err("invalid number");
            while (!eof() && peek() >= '0' && peek() <= '9') bump();
        }
        if (!eof() && (peek() == 'e' || peek() == 'E')) {
            bump();
            if (!eof() && (peek() == '+' || peek() == '-')) bump();
            if (eof() || peek() < '0' || peek() > '9') return err("invalid number");
            while (!eof() && peek() >= '0' && peek() <= '9') bump();
        }
        v.type = Value::Type::Number;
        v.text = std::string(s_.substr(start, i_ - start));
        return v;
    }

    // Reads exactly four hex digits of either case into 0..0xFFFF, e.g. "00e9" gives 0xE9; a
    // non-hex byte fails at that byte.
    Parsed<unsigned> hex4() {
        unsigned cp = 0;
        for (int k = 0; k < 4; ++k) {
            if (eof()) return err("EOF while parsing a string");
            const char c = bump();
            unsigned d;
            if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
            else return err("invalid escape");
            cp = cp * 16 + d;
        }
        return cp;
    }

    // Encodes cp as UTF-8 by range, for values up to 0x10FFFF: 0xE9 becomes C3 A9 and 0x20AC
    // becomes E2 82 AC.
    static void put_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // After the opening quote; consumes the closing one.
    Parsed<std::string> string_body() {
        // Unescaped bytes are not copied one at a time. The run starting at raw_start is appended
        // in one piece when a quote or backslash ends it, and only after is_valid_utf8 accepts it.
        std::string out;
        std::size_t raw_start = i_;  // start of the unescaped run being collected
        for (;;) {
            if (eof()) return err("EOF while parsing a string");
            const char c = peek();
            if (c == '"' || c == '\\') {
                std::string_view raw = s_.substr(raw_start, i_ - raw_start);
                if (!is_valid_utf8(raw)) return err("invalid unicode code point");
                out.append(raw);
                bump();
                if (c == '"') return out;
                if (eof()) return err("EOF while parsing a string");
                const char e = bump();
                switch (e) {
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    case '/': out += '/'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case 'u': {
                        auto cp = hex4();
                        if (!cp) return std::unexpected(cp.error());
                        unsigned code = *cp;
                        // A trailing surrogate is only accepted as the second half of a pair,
                        // never on its own.
                        if (code >= 0xDC00 && code <= 0xDFFF) return err("lone trailing surrogate in hex escape");
                        if (code >= 0xD800 && code <= 0xDBFF) {
                            if (s_.substr(i_, 2) != "\\u") return err("lone leading surrogate in hex escape");
                            bump();
                            bump();
                            auto lo = hex4();
                            if (!lo) return std::unexpected(lo.error());
                            if (*lo < 0xDC00 || *lo > 0xDFFF) return err("lone leading surrogate in hex escape");
                            code = 0x10000 + ((code - 0xD800) << 10) + (*lo - 0xDC00);
                        }
                        put_utf8(out, code);
                        break;
                    }
                    default: return err("invalid escape");
                }
                // The next unescaped run starts after the escape just decoded.
                raw_start = i_;
                continue;
            }
            // Raw bytes below 0x20 must be escaped inside strings; the byte is consumed first so
            // the fault points at it.
            if (static_cast<unsigned char>(c) < 0x20) {
                bump();
                return err("control character (\\u0000-\\u001F) found while parsing a string");
            }
            bump();
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::uint32_t line_ = 1;
    std::uint32_t col_ = 0;
};

// Meant for number texts from the parser: with no '.', 'e' or 'E' the number is an integer,
// whatever its sign ("-5" counts).
bool is_integer_text(const std::string& t) { return t.find_first_of(".eE") == std::string::npos; }

// Whether the magnitude of a well-formed JSON number with a non-zero digit is
// below 1, told from its digits and exponent alone (a number too large or too
// small for a double may have any number of digits on either side).
bool below_one(std::string_view t) {
    // Only the magnitude matters, so the sign is dropped.
    if (t.starts_with('-')) t.remove_prefix(1);
    const std::size_t exp_at = t.find_first_of("eE");
    const std::string_view mantissa = t.substr(0, exp_at);
    std::int64_t exp = 0;
    if (exp_at != std::string_view::npos) {
        std::string_view e = t.substr(exp_at + 1);
        const bool negative = e.starts_with('-');
        if (e.starts_with('-') || e.starts_with('+')) e.remove_prefix(1);
        // Saturates far beyond any digit count, without overflowing.
        constexpr std::int64_t kCap = std::int64_t{1} << 58;
        for (char c : e) {
            // Digits past the cap are ignored; kCap * 10 + 9 still fits in int64, so nothing
            // overflows.
            if (exp < kCap) exp = exp * 10 + (c - '0');
        }
        if (negative) exp = -exp;
    }
    // The value lies in [10^(m-1), 10^m) for m = (position of the first
    // non-zero digit relative to the decimal point) + exp; below 1 iff m <= 0.
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_of("123456789");
    // No non-zero digit means the value is zero, which is below 1.
    if (first == std::string_view::npos) return true;
    // Worked examples: "12.3e-2" gives point 2, first 0, lead 2, exp -2, sum 0, so below 1
    // (0.123). "0.05e1" gives point 1, first 3, lead -1, exp 1, sum 0, so below 1 (0.5). "5e0"
    // gives lead 1, so not below 1.
    const std::int64_t lead = first < point ? static_cast<std::int64_t>(point - first)
                                            : -static_cast<std::int64_t>(first - point - 1);
    return lead + exp <= 0;
}

}  // namespace

// Each call builds a fresh Parser, so calls share no state.
Parsed<Value> parse(std::string_view text) { return Parser(text).run(); }

// Used inside fault messages; the string case quotes the decoded text as it stands.
std::string describe(const Value& v) {
    switch (v.type) {
        case Value::Type::Null: return "null";
        case Value::Type::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
        case Value::Type::Number:
            return (is_integer_text(v.text) ? "integer `" : "floating point `") + v.text + "`";
        case Value::Type::String: return "string \"" + v.text + "\"";
        case Value::Type::Array: return "sequence";
        case Value::Type::Object: return "map";
    }
    // Reached only for a type value outside the enumerators.
    return "value";
}

Parsed<unsigned __int128> to_u128(const Value& v) {
    const char* expected = "unsigned integer";
    // Faults split in two. A negative integer is the right type with a wrong value ("invalid
    // value: integer `-3`"). Fractions, exponents and non-numbers are the wrong type ("invalid
    // type: floating point `1.5`"). "-0" is handled as a negative integer here.
    if (v.type != Value::Type::Number || !is_integer_text(v.text) || v.text[0] == '-') {
        if (v.type == Value::Type::Number && is_integer_text(v.text)) {
            return std::unexpected(at("invalid value: " + describe(v) + ", expected " + expected, v.pos));
        }
        return std::unexpected(at("invalid type: " + describe(v) + ", expected " + expected, v.pos));
    }
    unsigned __int128 n = 0;
    constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
    for (char c : v.text) {
        const unsigned d = static_cast<unsigned>(c - '0');
        // n * 10 + d stays within kMax exactly when n <= (kMax - d) / 10 with floor division, so
        // the check fires before any wraparound.
        if (n > (kMax - d) / 10) return std::unexpected(at("number out of range", v.pos));
        n = n * 10 + d;
    }
    return n;
}

// Goes through 128 bits first so a value just past UINT64_MAX is reported as out of range rather
// than wrapping.
Parsed<std::uint64_t> to_u64(const Value& v) {
    auto n = to_u128(v);
    if (!n) return std::unexpected(n.error());
    if (*n > UINT64_MAX) return std::unexpected(at("number out of range", v.pos));
    return static_cast<std::uint64_t>(*n);
}

// Accepts any Number text, integers included; from_chars does the decimal-to-double rounding and
// the final cast does the double-to-float rounding.
Parsed<float> to_f32(const Value& v) {
    if (v.type != Value::Type::Number) {
        return std::unexpected(at("invalid type: " + describe(v) + ", expected a number", v.pos));
    }
    double d = 0;
    const char* b = v.text.data();
    const char* e = b + v.text.size();
    auto [ptr, ec] = std::from_chars(b, e, d);
    const bool negative = v.text[0] == '-';
    // For example "1e-400" takes the zero branch and keeps its sign, while "1e400" becomes a
    // double infinity that the threshold below turns into a float infinity.
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves d alone out of range: underflow reads as zero,
        // overflow as infinity.
        if (below_one(v.text)) return negative ? -0.0f : 0.0f;
        d = negative ? -HUGE_VAL : HUGE_VAL;
    } else if (ec != std::errc() || ptr != e) {
        return std::unexpected(at("invalid number", v.pos));
    }
    // From FLT_MAX plus half an ulp on, rounding gives infinity. Written out,
    // since converting a double beyond the float range is not defined.
    const double rounds_to_inf = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
    if (std::fabs(d) >= rounds_to_inf) return negative ? -HUGE_VALF : HUGE_VALF;
    return static_cast<float>(d);
}

// The returned pointers point into v, so v must outlive them.
Parsed<std::vector<const Value*>> record_fields(const Value& v, std::string_view record,
                                                std::span<const std::string_view> fields) {
    std::vector<const Value*> out(fields.size(), nullptr);
    if (v.type == Value::Type::Array) {
        // The array form needs the exact length: two items for three fields fails as "invalid
        // length 2, expected struct DiskEntry with 3 elements".
        if (v.items.size() != fields.size()) {
            return std::unexpected(at("invalid length " + std::to_string(v.items.size()) + ", expected " +
                                          std::string(record) + " with " + std::to_string(fields.size()) +
                                          " elements",
                                      v.pos));
        }
        for (std::size_t k = 0; k < fields.size(); ++k) out[k] = &v.items[k];
        return out;
    }
    if (v.type != Value::Type::Object) {
        return std::unexpected(at("invalid type: " + describe(v) + ", expected " + std::string(record), v.pos));
    }
    // Each member is compared against every field name, and keys that match none are skipped. A
    // second match for a field fails at the repeat's own position, and a field never matched fails
    // at the object's position.
    for (const auto& [key, member] : v.members) {
        for (std::size_t k = 0; k < fields.size(); ++k) {
            if (key != fields[k]) continue;
            if (out[k]) return std::unexpected(at("duplicate field `" + key + "`", member.pos));
            out[k] = &member;
        }
    }
    for (std::size_t k = 0; k < fields.size(); ++k) {
        if (!out[k]) return std::unexpected(at("missing field `" + std::string(fields[k]) + "`", v.pos));
    }
    return out;
}

}  // namespace qmr::json
