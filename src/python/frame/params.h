// Parameter tables: each method or function states its parameters once, and
// both the argument binder (binder.h) and the docstring's text-signature line
// (signature_doc.h) are made from that table, so they cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qmr::py {

// What a parameter accepts; each converter (convert.h, array.h) names the kind
// it implements and the binder refuses to convert a parameter of another kind.
enum class Kind : std::uint8_t {
    U64,
    I64,
    U8,
    U16,
    U32,
    Double,
    F32,
    Bool,
    Str,
    List,
    Tuple,
    Array1D,
    Array2D,
    Object,  // taken as it is and checked by the method itself
};

enum class Presence : std::uint8_t {
    Required,        // must be given; None is a wrong type
    RequiredOrNone,  // must be given; None means absent
    DefaultNone,     // may be left out; shown as "=None"; None or omitted means absent
    DefaultValue,    // may be left out; shown with `default_text`; None is a wrong type
};

struct Param {
    std::string_view name;
    Kind kind;
    Presence presence = Presence::Required;
    bool keyword_only = false;          // reached only by keyword (after "*")
    std::string_view default_text = {};  // for Presence::DefaultValue, as the signature shows it

    constexpr bool required() const { return presence == Presence::Required || presence == Presence::RequiredOrNone; }
};

enum class Receiver : std::uint8_t {
    None,      // a module function
    Instance,  // an instance method: "$self" first, receiver checked and borrowed
    Static,    // a static method of a class
};

struct Signature {
    std::string_view owner;  // the class name, empty for a module function
    std::string_view name;
    Receiver receiver;
    std::span<const Param> params;
    std::string_view description;  // the docstring after the signature line
};

// The binder holds the bound values in a fixed array of this size.
inline constexpr std::size_t kMaxParams = 12;

// Checked at compile time for every table (static_assert): unique names,
// at most kMaxParams, required positional parameters before optional ones,
// keyword-only ones last, a default text exactly for DefaultValue.
constexpr bool well_formed(const Signature& s) {
    if (s.params.size() > kMaxParams || s.name.empty()) return false;
    bool seen_optional = false;
    bool seen_keyword_only = false;
    for (std::size_t i = 0; i < s.params.size(); ++i) {
        const Param& p = s.params[i];
        if (p.name.empty()) return false;
        for (std::size_t j = 0; j < i; ++j) {
            if (s.params[j].name == p.name) return false;
        }
        if ((p.presence == Presence::DefaultValue) != !p.default_text.empty()) return false;
        if (p.keyword_only) {
            seen_keyword_only = true;
        } else {
            if (seen_keyword_only) return false;
            if (p.required() && seen_optional) return false;
            if (!p.required()) seen_optional = true;
        }
    }
    return true;
}

}  // namespace qmr::py
