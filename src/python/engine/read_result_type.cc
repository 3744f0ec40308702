// ReadResult: immutable once made, so its getters need no borrow and may be
// read from several threads at once. Python code cannot create one.
#include "engine/read_result_type.h"

#include <cmath>
#include <cstdio>
#include <new>
#include <span>
#include <string>

#include "frame/errors.h"

namespace qmr::py {

namespace {

// Valid because ReadResultObject begins with PyObject_HEAD, so a pointer to the object is also a
// pointer to this struct.
ReadResultObject& self_of(PyObject* self) { return *reinterpret_cast<ReadResultObject*>(self); }

// The score as fixed-point with four decimals; "NaN", "inf" or "-inf" for
// the values that have no such form.
std::string format_score(float score) {
    // NaN and the infinities are handled first, so their text does not depend on how the C library
    // prints them.
    if (std::isnan(score)) return "NaN";
    if (std::isinf(score)) return score < 0 ? "-inf" : "inf";
    char buf[64];
    // Example: 0.5f gives "0.5000" and 1.23456f gives "1.2346". The 64-byte buffer holds the
    // widest finite float, about 39 integer digits plus sign, point and four decimals.
    std::snprintf(buf, sizeof buf, "%.4f", static_cast<double>(score));
    return buf;
}

Ref float_list(std::span<const float> values) {
    Ref list = checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i) {
        // PyList_SET_ITEM steals the float's reference, hence release(). The slot belongs to a
        // list just made, so no old item is dropped.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                        checked(PyFloat_FromDouble(static_cast<double>(values[i]))).release());
    }
    return list;
}

// The getters read fields with no lock, relying on make_read_result having filled every field
// before the object became visible.
PyObject* get_cell_id(PyObject* self, void*) {
    return guarded([&] { return checked(PyLong_FromUnsignedLongLong(self_of(self).cell_id)).release(); });
}
PyObject* get_owner(PyObject* self, void*) {
    return guarded([&] { return checked(PyLong_FromUnsignedLongLong(self_of(self).owner)).release(); });
}
PyObject* get_layer(PyObject* self, void*) {
    // layer is 16-bit and tier 8-bit, so both widen to unsigned long without loss.
    return guarded([&] { return checked(PyLong_FromUnsignedLong(self_of(self).layer)).release(); });
}
PyObject* get_score(PyObject* self, void*) {
    return guarded([&] { return checked(PyFloat_FromDouble(static_cast<double>(self_of(self).score))).release(); });
}
PyObject* get_tier(PyObject* self, void*) {
    return guarded([&] { return checked(PyLong_FromUnsignedLong(self_of(self).tier)).release(); });
}
PyObject* get_importance(PyObject* self, void*) {
    return guarded(
        [&] { return checked(PyFloat_FromDouble(static_cast<double>(self_of(self).importance))).release(); });
}

// key and value are methods rather than properties, and each call copies the whole vector into a
// new list that the caller may change freely.
PyObject* key_method(PyObject* self, PyObject*) {
    return guarded([&] { return float_list(self_of(self).key).release(); });
}
PyObject* value_method(PyObject* self, PyObject*) {
    return guarded([&] { return float_list(self_of(self).value).release(); });
}

PyObject* read_result_repr(PyObject* self) {
    return guarded([&] {
        const ReadResultObject& r = self_of(self);
        // Example: cell_id 7, owner 2, score 0.5 and tier 1 give "ReadResult(cell_id=7, owner=2,
        // score=0.5000, tier=1)". layer and importance are left out.
        const std::string text = "ReadResult(cell_id=" + std::to_string(r.cell_id) + ", owner=" +
                                 std::to_string(r.owner) + ", score=" + format_score(r.score) +
                                 ", tier=" + std::to_string(r.tier) + ")";
        return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))).release();
    });
}

// The type pointer is read before tp_free, because self is gone afterwards. The final DECREF drops
// the reference that each heap-type instance holds on its type.
void read_result_dealloc(PyObject* self) {
    auto& obj = self_of(self);
    PyTypeObject* type = Py_TYPE(self);
    // The vectors were built with placement new, so their destructors must be run by hand before
    // the raw memory is freed.
    obj.key.~vector();
    obj.value.~vector();
    type->tp_free(self);
    Py_DECREF(type);
}

// Every setter slot is null, so assigning any of these attributes raises. The all-null row ends
// the table.
PyGetSetDef kGetters[] = {
    {"cell_id", get_cell_id, nullptr, "", nullptr},
    {"owner", get_owner, nullptr, "", nullptr},
    {"layer", get_layer, nullptr, "", nullptr},
    {"score", get_score, nullptr, "", nullptr},
    {"tier", get_tier, nullptr, "", nullptr},
    {"importance", get_importance, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kMethods[] = {
    {"key", key_method, METH_NOARGS, "Return the key vector as a list of floats."},
    {"value", value_method, METH_NOARGS, "Return the value vector as a list of floats."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// tp_alloc zero-fills the memory but runs no C++ constructors, so the scalars are assigned
// directly and both vectors are placement-constructed, taking over result's buffers by move.
Ref make_read_result(CellReadResult&& result, float importance) {
    PyTypeObject* type = ReadResultObject::type();
    // If PyType_FromSpec failed, the cached static stays nullptr, so every later call takes this
    // path too.
    if (type == nullptr) throw_python_error();
    Ref made = checked(type->tp_alloc(type, 0));
    auto& obj = self_of(made.get());
    obj.cell_id = result.cell.cell_id;
    obj.owner = result.cell.owner;
    obj.layer = result.cell.layer;
    obj.score = result.score;
    obj.tier = static_cast<std::uint8_t>(result.tier);
    obj.importance = importance;
    new (&obj.key) std::vector<float>(std::move(result.cell.key));
    new (&obj.value) std::vector<float>(std::move(result.cell.value));
    return made;
}

PyTypeObject* ReadResultObject::type() {
    // The function-local static is initialised once, thread-safely under C++ rules, and the type
    // is never released.
    static PyTypeObject* made = [] {
        PyType_Slot slots[] = {
            {Py_tp_doc, const_cast<char*>("One retrieval result returned from mem_read.")},
            {Py_tp_dealloc, reinterpret_cast<void*>(read_result_dealloc)},
            {Py_tp_repr, reinterpret_cast<void*>(read_result_repr)},
            {Py_tp_getset, kGetters},
            {Py_tp_methods, kMethods},
            {0, nullptr},
        };
        // Each optional flag is added only where the Python headers define it. IMMUTABLETYPE
        // blocks setting class attributes, and DISALLOW_INSTANTIATION rejects ReadResult() from
        // Python.
        unsigned flags = Py_TPFLAGS_DEFAULT;
#ifdef Py_TPFLAGS_IMMUTABLETYPE
        flags |= Py_TPFLAGS_IMMUTABLETYPE;
#endif
#ifdef Py_TPFLAGS_DISALLOW_INSTANTIATION
        flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
#endif
        // basicsize covers the whole C++ struct, vectors included, so tp_alloc reserves room for
        // them. itemsize is 0 because instances have no variable-length part.
        PyType_Spec spec{"builtins.ReadResult", static_cast<int>(sizeof(ReadResultObject)), 0, flags, slots};
        auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
#ifndef Py_TPFLAGS_DISALLOW_INSTANTIATION
        // No constructor: the interpreter then refuses to create instances.
        if (type != nullptr) type->tp_new = nullptr;
#endif
        return type;
    }();
    return made;
}

}  // namespace qmr::py
