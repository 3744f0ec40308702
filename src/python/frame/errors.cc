#include "frame/errors.h"

#include <exception>
#include <new>

#include "qmr/core/fatal.h"

namespace qmr::py {

void throw_python_error() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "a Python call failed without setting an exception");
    throw PyErrorAlreadySet{};
}

void raise(PyObject* type, const std::string& message) {
    // Decoded with replacement so that a message carrying a NUL or bytes that
    // are not UTF-8 (a path, a caller's text) is shown whole.
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (text) PyErr_SetObject(type, text.get());
    throw PyErrorAlreadySet{};
}

Ref checked(PyObject* result) {
    if (result == nullptr) throw_python_error();
    return Ref::steal(result);
}

void raise_engine_error(const EngineError& error, PyObject* type) { raise(type, error.message()); }

PyObject* internal_failure_type() {
    // Process-wide and never released, like the interpreter's own types.
    static PyObject* type = PyErr_NewExceptionWithDoc(
        "_native.InternalFailure",
        "A fatal internal check stopped the call. Derives from BaseException so that it is not taken for an "
        "ordinary error.",
        PyExc_BaseException, nullptr);
    return type;
}

namespace {

void set_internal_failure(const char* message) {
    PyObject* type = internal_failure_type();
    if (type == nullptr) return;  // its creation failed and set that error
    PyErr_SetString(type, message);
}

}  // namespace

void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const PyErrorAlreadySet&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const FatalCheck& e) {
        set_internal_failure(e.what());
    } catch (const std::exception& e) {
        set_internal_failure(e.what());
    } catch (...) {
        set_internal_failure("unknown C++ exception");
    }
}

}  // namespace qmr::py
