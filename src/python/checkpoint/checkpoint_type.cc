// The CheckpointRepository class: its type object, the constructor (which
// touches no file), release and the method table.
#include "checkpoint/checkpoint_type.h"

#include <new>
#include <string>
#include <utility>

#include "frame/binder.h"
#include "frame/convert.h"
#include "frame/signature_doc.h"

namespace qmr::py {

namespace {

constexpr Param kConstructorParams[] = {
    {"root", Kind::Str},
};
constexpr Signature kConstructor{
    "", "CheckpointRepository", Receiver::None, kConstructorParams,
    "Labelled checkpoints of engines below the directory root.\n\n"
    "Each save writes the engine's snapshot archive as root/<label>/<seq>.tar, seq counting\n"
    "from 1 per label (0001.tar, 0002.tar, ...). Creating the repository touches no file."};
// Rejects a malformed constructor signature at compile time.
static_assert(well_formed(kConstructor));

// Arguments are bound and root is converted before tp_alloc, so a bad argument allocates nothing.
// tp_alloc gives raw memory, so the C++ members are built with placement new, and the Ref owns the
// object until release hands it to the caller.
PyObject* repository_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        const Args bound = bind_constructor(kConstructor, args, kwargs);
        std::string root = bound.get<PathStr>(0);
        Ref made = checked(type->tp_alloc(type, 0));
        auto* obj = reinterpret_cast<CheckpointRepositoryObject*>(made.get());
        new (&obj->borrow) BorrowState();
        new (&obj->repo) CheckpointRepository(std::move(root));
        return made.release();
    });
}

// Members are destroyed in reverse order of construction before the memory is freed. The type is
// then decreffed, because each instance of a type made by PyType_FromSpec holds a reference to it.
void repository_dealloc(PyObject* self) {
    auto* obj = reinterpret_cast<CheckpointRepositoryObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    obj->repo.~CheckpointRepository();
    obj->borrow.~BorrowState();
    type->tp_free(self);
    Py_DECREF(type);
}

// Built once on first use; its order must match the entry declarations in the header.
MethodTable& repository_methods() {
    static MethodTable table{
        kCheckpointSaveEntry,
        kCheckpointListEntry,
        kCheckpointLatestEntry,
        kCheckpointRestoreLatestEntry,
    };
    return table;
}

}  // namespace

PyTypeObject* CheckpointRepositoryObject::type() {
    static PyTypeObject* made = [] {
        // Static, so the doc pointer placed in the slot stays valid for as long as the type
        // exists.
        static const std::string doc = signature_doc(kConstructor);
        PyType_Slot slots[] = {
            {Py_tp_doc, const_cast<char*>(doc.c_str())},
            {Py_tp_new, reinterpret_cast<void*>(repository_new)},
            {Py_tp_dealloc, reinterpret_cast<void*>(repository_dealloc)},
            {Py_tp_methods, repository_methods().defs()},
            {0, nullptr},
        };
        // The immutable flag is added only when the Python headers define it.
        unsigned flags = Py_TPFLAGS_DEFAULT;
#ifdef Py_TPFLAGS_IMMUTABLETYPE
        flags |= Py_TPFLAGS_IMMUTABLETYPE;
#endif
        // The object size covers the embedded C++ members; the item size is 0, because the objects
        // have no variable-length part.
        PyType_Spec spec{"builtins.CheckpointRepository", static_cast<int>(sizeof(CheckpointRepositoryObject)), 0,
                         flags, slots};
        return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    }();
    return made;
}

}  // namespace qmr::py
