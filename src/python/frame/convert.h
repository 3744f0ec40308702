// Typed converters from Python values to engine values, one per argument
// kind. Each is a struct with the C++ `type` it yields, the `kind` it serves
// and a static `convert(PyObject*)` that raises (and unwinds) on failure.
// Converters do not name the argument: the binder does, in one place
// (`name_argument_error`), so every message has the same form.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "frame/errors.h"
#include "frame/params.h"
#include "frame/ref.h"

namespace qmr::py {

// Replaces a pending TypeError by TypeError "argument '{name}': {text}",
// keeping the original's cause; any other exception is left as it is.
void name_argument_error(std::string_view name);

// The `__name__` of the object's type ("float", "ndarray").
std::string type_name(PyObject* obj);
// Raises TypeError "'{}' object is not an instance of '{}'".
[[noreturn]] void raise_wrong_type(PyObject* obj, std::string_view expected);

// Integers: an int or anything with __index__ (bool, NumPy integer scalars),
// never a float. Out of range is OverflowError; for the narrow kinds a value
// inside the signed 64-bit range gets "out of range integral type conversion
// attempted", anything else the interpreter's own message.
struct U64 {
    using type = std::uint64_t;
    static constexpr Kind kind = Kind::U64;
    static type convert(PyObject* obj);
};
struct I64 {
    using type = std::int64_t;
    static constexpr Kind kind = Kind::I64;
    static type convert(PyObject* obj);
};
struct U8 {
    using type = std::uint8_t;
    static constexpr Kind kind = Kind::U8;
    static type convert(PyObject* obj);
};
struct U16 {
    using type = std::uint16_t;
    static constexpr Kind kind = Kind::U16;
    static type convert(PyObject* obj);
};
struct U32 {
    using type = std::uint32_t;
    static constexpr Kind kind = Kind::U32;
    static type convert(PyObject* obj);
};

// Anything the interpreter turns into a double (float, int, __float__, __index__).
struct Double {
    using type = double;
    static constexpr Kind kind = Kind::Double;
    static type convert(PyObject* obj);
};
// As Double, narrowed to the nearest float32; beyond its range an infinity.
struct F32 {
    using type = float;
    static constexpr Kind kind = Kind::F32;
    static type convert(PyObject* obj);
};
// A Python bool or a NumPy bool scalar.
struct Bool {
    using type = bool;
    static constexpr Kind kind = Kind::Bool;
    static type convert(PyObject* obj);
};
// A str (or subclass), never bytes or a path object; its UTF-8 text. A str
// that cannot be encoded raises the interpreter's UnicodeEncodeError.
struct Str {
    using type = std::string;
    static constexpr Kind kind = Kind::Str;
    static type convert(PyObject* obj);
};

// Any sequence except a str; items taken by iteration, converted by Elem.
// The length is only a capacity hint.
template <class Elem>
struct ListOf {
    using type = std::vector<typename Elem::type>;
    static constexpr Kind kind = Kind::List;
    static type convert(PyObject* obj);
};

// A tuple (or subclass) of exactly sizeof...(Elems) items; another length is
// ValueError "expected tuple of length {}, but got tuple of length {}".
template <class... Elems>
struct TupleOf {
    using type = std::tuple<typename Elems::type...>;
    static constexpr Kind kind = Kind::Tuple;
    static type convert(PyObject* obj);
};

// --- implementation of the templates ---

namespace detail {
// Checks that `obj` may be taken as a list; returns a capacity hint.
std::size_t list_size_hint(PyObject* obj);
// Checks that `obj` is a tuple of `n` items.
void check_tuple(PyObject* obj, std::size_t n);
}  // namespace detail

template <class Elem>
typename ListOf<Elem>::type ListOf<Elem>::convert(PyObject* obj) {
    type out;
    out.reserve(detail::list_size_hint(obj));
    Ref it = Ref::steal(PyObject_GetIter(obj));
    if (!it) throw_python_error();
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) out.push_back(Elem::convert(item.get()));
    if (PyErr_Occurred()) throw_python_error();
    return out;
}

template <class... Elems>
typename TupleOf<Elems...>::type TupleOf<Elems...>::convert(PyObject* obj) {
    detail::check_tuple(obj, sizeof...(Elems));
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        // Braced initialisation converts the items in order.
        return type{Elems::convert(PyTuple_GET_ITEM(obj, static_cast<Py_ssize_t>(I)))...};
    }(std::index_sequence_for<Elems...>{});
}

}  // namespace qmr::py
