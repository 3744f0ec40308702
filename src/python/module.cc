// The extension module `_native`: its definition and its one execution step.
// Importing it adds the module's attributes and nothing else: no file is
// touched, no environment variable read, NumPy not yet loaded.
#include "checkpoint/checkpoint_type.h"
#include "engine/engine_type.h"
#include "engine/read_result_type.h"
#include "engine/salience.h"
#include "frame/errors.h"
#include "frame/method_table.h"
#include "functions/functions.h"
#include "qmr/retrieval/key_view.h"

namespace qmr::py {

namespace {

// Appends `name` to the module's __all__ (made on first use), then sets the
// attribute, taking over `value`.
void add(PyObject* module, const char* name, Ref value) {
    if (!value) throw_python_error();
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
    if (all == nullptr) {
        Ref fresh = checked(PyList_New(0));
        if (PyDict_SetItemString(dict, "__all__", fresh.get()) < 0) throw_python_error();
        all = fresh.get();
    }
    Ref text = checked(PyUnicode_FromString(name));
    if (PyList_Append(all, text.get()) < 0) throw_python_error();
    if (PyObject_SetAttrString(module, name, value.get()) < 0) throw_python_error();
}

MethodTable& functions() {
    static MethodTable table{
        kFindChunkBoundaryEntry,
        kFlatToPagedEntry,
        kPagedToFlatEntry,
        kFlatToPagedTorchEntry,
    };
    return table;
}

int exec_module(PyObject* module) {
    return guarded([&] {
        if (!PyModule_Check(module)) raise(PyExc_TypeError, "_native can only be executed into a module object");
        add(module, "__version__", checked(PyUnicode_FromString("0.7.0")));
        // The classes Engine, ReadResult and CheckpointRepository, in that
        // order, as each is built.
        add(module, "Engine", Ref::borrow(reinterpret_cast<PyObject*>(EngineObject::type())));
        add(module, "ReadResult", Ref::borrow(reinterpret_cast<PyObject*>(ReadResultObject::type())));
        add(module, "CheckpointRepository",
            Ref::borrow(reinterpret_cast<PyObject*>(CheckpointRepositoryObject::type())));
        // The engine keeps these as float32 (or sizes), where they are exact.
        add(module, "ENCODING_HEADER_SIZE", checked(PyLong_FromSize_t(ENCODING_HEADER_SIZE)));
        add(module, "ENCODING_SENTINEL", checked(PyFloat_FromDouble(ENCODING_SENTINEL)));
        add(module, "ENCODING_N_TOKENS_IDX", checked(PyLong_FromSize_t(ENCODING_N_TOKENS_IDX)));
        add(module, "ENCODING_DIM_IDX", checked(PyLong_FromSize_t(ENCODING_DIM_IDX)));
        add(module, "SALIENCE_SCALE", checked(PyFloat_FromDouble(SALIENCE_SCALE)));
        add(module, "SALIENCE_CAP", checked(PyFloat_FromDouble(SALIENCE_CAP)));

        const Ref module_name = checked(PyModule_GetNameObject(module));
        MethodTable& table = functions();
        for (std::size_t i = 0; i < table.size(); ++i) {
            PyMethodDef* def = &table.defs()[i];
            add(module, def->ml_name, checked(PyCFunction_NewEx(def, module, module_name.get())));
        }
        return 0;
    });
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "Quillmere - LLM-native database kernel for persistent KV cache memory.",
    0,        // no per-module state
    nullptr,  // functions are added by the execution step
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace qmr::py

PyMODINIT_FUNC PyInit__native() { return PyModuleDef_Init(&qmr::py::kModule); }
