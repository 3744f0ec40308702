// Typed converters from Python values to engine values, one per argument
// kind. Each is a struct with the C++ `type` it yields, the `kind` it serves
// and a static `convert(PyObject*)` that raises (and unwinds) on failure.
// Converters do not name the argument: the binder does, in one place
// (`name_argument_error`), so every message has the same form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "frame/errors.h"
#include "frame/params.h"
#include "frame/ref.h"

namespace qmr::py {

// The base of every converter: the C++ type it yields and the kind it serves.
template <class T, Kind K>
struct Converter {
    using type = T;
    static constexpr Kind kind = K;
};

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
struct U64 : Converter<std::uint64_t, Kind::U64> {
    static type convert(PyObject* obj);
};
struct I64 : Converter<std::int64_t, Kind::I64> {
    static type convert(PyObject* obj);
};
struct U8 : Converter<std::uint8_t, Kind::U8> {
    static type convert(PyObject* obj);
};
struct U16 : Converter<std::uint16_t, Kind::U16> {
    static type convert(PyObject* obj);
};
struct U32 : Converter<std::uint32_t, Kind::U32> {
    static type convert(PyObject* obj);
};

// Anything the interpreter turns into a double (float, int, __float__, __index__).
struct Double : Converter<double, Kind::Double> {
    static type convert(PyObject* obj);
};
// As Double, narrowed to the nearest float32; beyond its range an infinity.
struct F32 : Converter<float, Kind::F32> {
    static type convert(PyObject* obj);
};
// A Python bool or a NumPy bool scalar.
struct Bool : Converter<bool, Kind::Bool> {
    static type convert(PyObject* obj);
};
// A str (or subclass), never bytes or a path object; its UTF-8 text. A str
// that cannot be encoded raises the interpreter's UnicodeEncodeError.
struct Str : Converter<std::string, Kind::Str> {
    static type convert(PyObject* obj);
};

// None, or a value converted by Elem: the optional items inside a list or
// tuple argument (an optional parameter uses Args::get_optional instead).
template <class Elem>
struct NoneOr : Converter<std::optional<typename Elem::type>, Elem::kind> {
    static std::optional<typename Elem::type> convert(PyObject* obj) {
        if (obj == Py_None) return std::nullopt;
        return Elem::convert(obj);
    }
};

// A filesystem path given as a str (never bytes or a path object). A NUL
// inside would cut the path short at the system call and name another file,
// so it is refused with ValueError "embedded null character in path".
struct PathStr : Converter<std::string, Kind::Str> {
    static type convert(PyObject* obj);
};

// Any sequence except a str; items taken by iteration (which re-checks the
// length at every step, so a conversion that changes the sequence cannot
// make it read freed memory), converted by Elem.
template <class Elem>
struct ListOf : Converter<std::vector<typename Elem::type>, Kind::List> {
    static std::vector<typename Elem::type> convert(PyObject* obj);
};

// A tuple (or subclass) of exactly sizeof...(Elems) items; another length is
// ValueError "expected tuple of length {}, but got tuple of length {}".
template <class... Elems>
struct TupleOf : Converter<std::tuple<typename Elems::type...>, Kind::Tuple> {
    static std::tuple<typename Elems::type...> convert(PyObject* obj);
};

// --- implementation of the templates ---

namespace detail {
// Checks that `obj` may be taken as a list; returns the number of items it
// surely holds: a list's or tuple's own count, else 0. A sequence's __len__
// is only what it claims, so nothing is reserved from it.
std::size_t list_capacity(PyObject* obj);
// Checks that `obj` is a tuple of `n` items.
void check_tuple(PyObject* obj, std::size_t n);
}  // namespace detail

template <class Elem>
std::vector<typename Elem::type> ListOf<Elem>::convert(PyObject* obj) {
    std::vector<typename Elem::type> out;
    out.reserve(detail::list_capacity(obj));
    Ref it = Ref::steal(PyObject_GetIter(obj));
    if (!it) throw_python_error();
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) out.push_back(Elem::convert(item.get()));
    if (PyErr_Occurred()) throw_python_error();
    return out;
}

template <class... Elems>
std::tuple<typename Elems::type...> TupleOf<Elems...>::convert(PyObject* obj) {
    detail::check_tuple(obj, sizeof...(Elems));
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        // Braced initialisation converts the items in order.
        return std::tuple<typename Elems::type...>{Elems::convert(PyTuple_GET_ITEM(obj, static_cast<Py_ssize_t>(I)))...};
    }(std::index_sequence_for<Elems...>{});
}

}  // namespace qmr::py
