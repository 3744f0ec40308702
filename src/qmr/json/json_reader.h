// Folder json/: the strict JSON reader and writer of the engine's small
// metadata files. It may use core/ only; nothing here knows of files,
// archives or the engine.
//
// A strict JSON reader for the engine's small metadata files. It builds a
// tree that keeps every object member in order (so record decoders can
// refuse repeated members) and every number as its source text (so integers
// beyond 64 bits and exact float narrowing stay possible). Faults are
// described as "{what} at line {l} column {c}".
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qmr::json {

inline constexpr std::size_t kMaxDepth = 128;

struct Position {
    std::uint32_t line = 1;
    std::uint32_t column = 0;
};

struct Value {
    enum class Type { Null, Bool, Number, String, Array, Object };
    // Defined out of line: clang checks the members' default constructors
    // here, where Value is still incomplete inside `members`.
    Value();

    Type type = Type::Null;
    Position pos;  // where the value starts
    bool boolean = false;
    std::string text;  // a string's decoded bytes, or a number's source text
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;  // in source order, repeats kept
};

using Error = std::string;

template <class T>
using Parsed = std::expected<T, Error>;

// Parses one JSON text with nothing but whitespace after it, nesting at most
// kMaxDepth levels.
Parsed<Value> parse(std::string_view text);

// Appends the position to a fault description.
Error at(std::string what, Position pos);

// Short description of a value for "invalid type" faults ("string \"x\"",
// "map", "sequence", "integer `5`", ...).
std::string describe(const Value& v);

// An unsigned integer (no sign, fraction or exponent) within u64 / 128 bits.
Parsed<std::uint64_t> to_u64(const Value& v);
Parsed<unsigned __int128> to_u128(const Value& v);
// Any number narrowed to float32: read as the nearest double, then rounded
// to the nearest float. A number beyond the range of either gives the
// infinity of its sign, as IEEE rounding does.
Parsed<float> to_f32(const Value& v);

// The fields of a record given either as an object (members in any order,
// unknown members skipped, each known member required exactly once) or as an
// array of its values in declared order. Returns the values in declared
// order. `record` names the record in faults ("struct DiskEntry").
Parsed<std::vector<const Value*>> record_fields(const Value& v, std::string_view record,
                                                std::span<const std::string_view> fields);

}  // namespace qmr::json
