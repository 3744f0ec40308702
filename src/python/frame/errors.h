// How failures cross the frame. Frame code raises a Python exception and
// unwinds with `PyErrorAlreadySet`; every entry point runs inside `guarded`,
// which turns whatever C++ exception reaches it into a Python exception, so
// none ever crosses into the interpreter.
#pragma once

#include <string>
#include <type_traits>

#include "frame/ref.h"
#include "qmr/core/engine_error.h"

namespace qmr::py {

// Thrown once a Python exception has been set; carries nothing itself.
struct PyErrorAlreadySet {};

// Unwinds with the Python exception already set by a failed C-API call.
[[noreturn]] void throw_python_error();
// Takes over a new reference returned by a C-API call; unwinds when it is
// null (the call failed and set the error).
Ref checked(PyObject* result);
// Sets `type` with `message` and unwinds.
[[noreturn]] void raise(PyObject* type, const std::string& message);
// An engine error becomes `type` (RuntimeError unless a method says
// otherwise) carrying exactly the error's text.
[[noreturn]] void raise_engine_error(const EngineError& error, PyObject* type = PyExc_RuntimeError);

// The exception for a fatal internal check: a subclass of BaseException, so
// that `except Exception` does not swallow it. Made once per process.
PyObject* internal_failure_type();

// Sets the Python exception for the C++ exception being handled: the Python
// error already set, MemoryError for an allocation failure, the internal
// failure exception for a fatal check or anything else.
void set_error_from_current_exception() noexcept;

// Runs an entry point's body; on any exception returns the interpreter's
// failure value (null, or -1 for int-returning slots) with the error set.
template <class F>
auto guarded(F&& body) noexcept -> decltype(body()) {
    using R = decltype(body());
    static_assert(std::is_pointer_v<R> || std::is_same_v<R, int>);
    try {
        return body();
    } catch (...) {
        set_error_from_current_exception();
        if constexpr (std::is_pointer_v<R>) {
            return nullptr;
        } else {
            return -1;
        }
    }
}

}  // namespace qmr::py
