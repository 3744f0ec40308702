/*
 * Converts Python objects into C++ values for argument binding: integers of several widths through
 * __index__, floats, bools, strings and paths, plus shape checks for lists and tuples. Failures
 * raise Python exceptions carried as C++ throws. The binder then calls name_argument_error to
 * prefix a pending TypeError with the argument's name. Integer converters call PyNumber_Index
 * first, so objects with __index__ are accepted and Python floats are refused.
 */
#include "frame/convert.h"

#include <cmath>
#include <limits>

#include "frame/numpy_api.h"

namespace qmr::py {

void name_argument_error(std::string_view name) {
    // Only a TypeError is renamed; any other pending error keeps its type and text.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    // Normalizing makes value a real exception instance, so its str() and its cause can be read.
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), trace = Ref::steal(tb);

    Ref text = Ref::steal(PyObject_Str(v.get()));
    if (!text) return;  // the error from str() is now pending instead
    // %.200s cuts the name at 200 bytes. For example, name "k" and text "expected int" give
    // "argument 'k': expected int".
    Ref message = Ref::steal(PyUnicode_FromFormat("argument '%.200s': %U", std::string(name).c_str(), text.get()));
    if (!message) return;
    Ref named = Ref::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
    if (!named) return;
    // GetCause returns a new reference that SetCause consumes, so the original cause carries over
    // to the renamed error.
    if (PyObject* cause = PyException_GetCause(v.get())) PyException_SetCause(named.get(), cause);  // steals
    PyErr_SetObject(PyExc_TypeError, named.get());
}

std::string type_name(PyObject* obj) {
    // __name__ gives the type's plain name; on any failure the error is cleared and tp_name is
    // used, which for some types includes a module prefix.
    Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
    if (name && PyUnicode_Check(name.get())) {
        if (const char* s = PyUnicode_AsUTF8(name.get())) return s;
    }
    PyErr_Clear();
    return Py_TYPE(obj)->tp_name;
}

void raise_wrong_type(PyObject* obj, std::string_view expected) {
    raise(PyExc_TypeError, "'" + type_name(obj) + "' object is not an instance of '" + std::string(expected) + "'");
}

namespace {

Ref as_index(PyObject* obj) {
    Ref idx = Ref::steal(PyNumber_Index(obj));
    if (!idx) throw_python_error();
    return idx;
}

template <class T>
T narrow_unsigned(PyObject* obj) {
    Ref idx = as_index(obj);
    // The value is read as a signed long long first: negatives fail the range test below, and
    // values above LLONG_MAX raise OverflowError here.
    const long long v = PyLong_AsLongLong(idx.get());
    if (v == -1 && PyErr_Occurred()) throw_python_error();
    // For uint8_t, for example, both 256 and -1 raise OverflowError.
    if (v < 0 || static_cast<unsigned long long>(v) > std::numeric_limits<T>::max())
        raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    return static_cast<T>(v);
}

}  // namespace

std::uint64_t U64::convert(PyObject* obj) {
    Ref idx = as_index(obj);
    const unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
    // 2^64-1 also comes back as this value, so only a pending error marks failure; a negative
    // input raises OverflowError inside PyLong_AsUnsignedLongLong.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_python_error();
    return v;
}

std::int64_t I64::convert(PyObject* obj) {
    Ref idx = as_index(obj);
    const long long v = PyLong_AsLongLong(idx.get());
    if (v == -1 && PyErr_Occurred()) throw_python_error();
    return v;
}

std::uint8_t U8::convert(PyObject* obj) { return narrow_unsigned<std::uint8_t>(obj); }
std::uint16_t U16::convert(PyObject* obj) { return narrow_unsigned<std::uint16_t>(obj); }
std::uint32_t U32::convert(PyObject* obj) { return narrow_unsigned<std::uint32_t>(obj); }

double Double::convert(PyObject* obj) {
    // PyFloat_AsDouble also accepts ints and objects with __float__. Since -1.0 is a valid result,
    // only a pending error marks failure.
    const double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) throw_python_error();
    return v;
}

float F32::convert(PyObject* obj) {
    const double v = Double::convert(obj);
    // Narrowing a double beyond the float range is undefined in C++; IEEE
    // rounding gives an infinity from FLT_MAX plus half an ulp upwards.
    constexpr double kRoundsToInfinity = 0x1.ffffffp127;
    // For example, 1e39 gives +inf and -1e39 gives -inf, while 3.4e38 narrows to a finite float;
    // NaN fails the test and passes through the cast.
    if (std::fabs(v) >= kRoundsToInfinity) return std::copysign(std::numeric_limits<float>::infinity(), v);
    return static_cast<float>(v);
}

bool Bool::convert(PyObject* obj) {
    // Only True, False and NumPy bool scalars are accepted, so the ints 0 and 1 are refused.
    if (PyBool_Check(obj)) return obj == Py_True;
    ensure_numpy();
    if (PyArray_IsScalar(obj, Bool)) return PyObject_IsTrue(obj) == 1;
    raise_wrong_type(obj, "bool");
}

std::string Str::convert(PyObject* obj) {
    if (!PyUnicode_Check(obj)) raise_wrong_type(obj, "str");
    Py_ssize_t n = 0;
    // A str holding lone surrogates cannot be encoded to UTF-8 and fails here.
    const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
    if (s == nullptr) throw_python_error();
    return std::string(s, static_cast<std::size_t>(n));
}

std::string PathStr::convert(PyObject* obj) {
    std::string path = Str::convert(obj);
    // A NUL byte would end the path early once it is passed on as a C string, so it is refused.
    if (path.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null character in path");
    return path;
}

namespace detail {

std::size_t list_capacity(PyObject* obj) {
    // A str is a sequence, but it is refused explicitly so that it is never taken as a list of
    // characters.
    if (PyUnicode_Check(obj)) raise(PyExc_TypeError, "'str' object cannot be converted to a list");
    if (!PySequence_Check(obj)) raise_wrong_type(obj, "Sequence");
    if (PyList_Check(obj)) return static_cast<std::size_t>(PyList_GET_SIZE(obj));
    if (PyTuple_Check(obj)) return static_cast<std::size_t>(PyTuple_GET_SIZE(obj));
    // Lists and tuples report their exact length; any other sequence reports 0.
    return 0;
}

void check_tuple(PyObject* obj, std::size_t n) {
    if (!PyTuple_Check(obj)) raise_wrong_type(obj, "tuple");
    const auto got = static_cast<std::size_t>(PyTuple_GET_SIZE(obj));
    // For example, (1, 2, 3) where 2 are expected gives "expected tuple of length 2, but got tuple
    // of length 3".
    if (got != n) {
        raise(PyExc_ValueError,
              "expected tuple of length " + std::to_string(n) + ", but got tuple of length " + std::to_string(got));
    }
}

}  // namespace detail

}  // namespace qmr::py
