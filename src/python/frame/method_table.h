// Entry points and the method tables the interpreter sees.
//
// Every function and method of the module is a fastcall entry made by one of
// the templates below from its parameter table (a `Signature`) and a body. The
// template binds the arguments, checks and borrows the receiver, and runs the
// body inside `guarded`, so no C++ exception reaches the interpreter. A
// `MethodTable` turns a list of entries into the `PyMethodDef` array of a
// module or a type, with each docstring made from the same `Signature`.
//
// Adding a method (or function):
//  1. Write its parameter table and `Signature` (params.h): names, kinds,
//     presence, keyword-only flags and default texts, in the method's order.
//     `function_entry`/`method_entry` static_assert that the table is
//     well formed.
//  2. Write its body, `Ref body(Obj&, const Args&)` (or `Ref body(const
//     Args&)`): convert each argument in order with `args.get<Kind>(i)`,
//     `get_optional` or `get_or` (converters in convert.h and array.h; the
//     binder names the argument in a TypeError), copy arrays by their rule
//     (array.h), run the engine work (inside `without_gil`, gil.h, for the
//     methods that release the interpreter lock; no Python object may be
//     touched there), turn an engine error into `raise_engine_error`, then
//     build and return the Python result.
//  3. Add `{&kSig, method_entry<Obj, kSig, body>}` (or `function_entry`) to
//     the class's or module's `MethodTable` at its position in the table.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "frame/binder.h"
#include "frame/borrow.h"
#include "frame/errors.h"
#include "frame/params.h"
#include "frame/ref.h"

namespace qmr::py {

using FastCall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

struct MethodEntry {
    const Signature* sig;
    FastCall call;
};

// A module function or a static method: `Body(const Args&) -> Ref`.
template <const Signature& Sig, Ref (*Body)(const Args&)>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static_assert(well_formed(Sig) && Sig.receiver != Receiver::Instance);
    return guarded([&] { return Body(Args(Sig, args, nargs, kwnames)).release(); });
}

// An instance method of the class `Obj`, which provides `static PyTypeObject*
// type()` and a `BorrowState borrow` member. The receiver is checked, then
// borrowed shared (or, with `Exclusive`, exclusively) for the whole call;
// `Body(Obj&, const Args&) -> Ref`.
template <class Obj, const Signature& Sig, Ref (*Body)(Obj&, const Args&), bool Exclusive = false>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static_assert(well_formed(Sig) && Sig.receiver == Receiver::Instance);
    return guarded([&] {
        const Args bound(Sig, args, nargs, kwnames);
        PyTypeObject* type = Obj::type();
        if (!PyObject_TypeCheck(self, type)) {
            raise(PyExc_TypeError, display_name(Sig) + " requires a '" + std::string(type->tp_name) +
                                       "' receiver, not '" + std::string(Py_TYPE(self)->tp_name) + "'");
        }
        Obj& obj = *reinterpret_cast<Obj*>(self);
        if constexpr (Exclusive) {
            ExclusiveBorrow borrow(obj.borrow);
            return Body(obj, bound).release();
        } else {
            SharedBorrow borrow(obj.borrow);
            return Body(obj, bound).release();
        }
    });
}

// The `PyMethodDef` array (null-terminated) and the docstrings it points to.
// Built once and kept for the life of the process, as the interpreter keeps
// pointers into it.
class MethodTable {
public:
    MethodTable(std::initializer_list<MethodEntry> entries);
    MethodTable(const MethodTable&) = delete;
    MethodTable& operator=(const MethodTable&) = delete;

    PyMethodDef* defs() { return defs_.data(); }
    std::size_t size() const { return defs_.size() - 1; }

private:
    std::vector<std::string> names_;
    std::vector<std::string> docs_;
    std::vector<PyMethodDef> defs_;
};

}  // namespace qmr::py
