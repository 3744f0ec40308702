// The Engine class: its type object, the constructor (which opens the
// engine, so no half-built object exists), release and text
// representation, and the method table.
#include "engine/engine_type.h"

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_call.h"
#include "engine/methods.h"
#include "frame/binder.h"
#include "frame/convert.h"
#include "frame/signature_doc.h"

namespace qmr::py {

namespace {

constexpr Param kConstructorParams[] = {
    {"path", Kind::Str},
    {"segment_size", Kind::U64, Presence::DefaultNone},
    {"vamana_threshold", Kind::U64, Presence::DefaultNone},
};
constexpr Signature kConstructor{
    "", "Engine", Receiver::None, kConstructorParams,
    "A Quillmere engine over one directory: packs of KV-cache layers with retrieval keys,\n"
    "written for owners and read back top-k by a query key.\n\n"
    "Opens (creating when needed) the engine directory at path. segment_size is the size at\n"
    "which segment files rotate (268435456 bytes when None); the Vamana graph stage is added\n"
    "once vamana_threshold cells are stored (10000 when None).\n\n"
    "One Engine may be shared by several Python threads: the engine is held behind a mutex,\n"
    "and the heavy calls (pack writes and reads) release the interpreter lock while they work."};
static_assert(well_formed(kConstructor));

PyObject* engine_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        // The binder takes fastcall arguments: positional values followed by
        // the keyword values, with a tuple of the keyword names.
        std::vector<PyObject*> stack;
        const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
        for (Py_ssize_t i = 0; i < nargs; ++i) stack.push_back(PyTuple_GET_ITEM(args, i));
        Ref kwnames;
        if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
            kwnames = checked(PyTuple_New(PyDict_GET_SIZE(kwargs)));
            Py_ssize_t pos = 0;
            Py_ssize_t i = 0;
            PyObject* key = nullptr;
            PyObject* value = nullptr;
            while (PyDict_Next(kwargs, &pos, &key, &value)) {
                Py_INCREF(key);
                PyTuple_SET_ITEM(kwnames.get(), i++, key);
                stack.push_back(value);
            }
        }
        const Args bound(kConstructor, stack.data(), nargs, kwnames.get());
        const std::string path = bound.get<PathStr>(0);
        const std::optional<std::uint64_t> segment_size = bound.get_optional<U64>(1);
        const std::optional<std::uint64_t> vamana_threshold = bound.get_optional<U64>(2);
        return wrap_engine(Engine::open(path, segment_size, vamana_threshold.value_or(DEFAULT_VAMANA_THRESHOLD)))
            .release();
    });
}

void engine_dealloc(PyObject* self) {
    auto* obj = reinterpret_cast<EngineObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    // Dropping the last reference releases the engine: memory only; packs
    // still waiting in a write buffer are lost.
    obj->shared.~shared_ptr();
    obj->borrow.~BorrowState();
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* engine_repr(PyObject* self) {
    return guarded([&] {
        auto& obj = *reinterpret_cast<EngineObject*>(self);
        const SharedBorrow borrow(obj.borrow);
        const std::string text = with_engine(obj, [](Engine& e) {
            return "Engine(path='" + e.dir() + "', cells=" + std::to_string(e.cell_count()) + ")";
        });
        return checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace")).release();
    });
}

MethodTable& engine_methods() {
    static MethodTable table{
        kMemWritePackEntry,
        kMemWriteBatchPacksEntry,
        kMemWritePackTokensEntry,
        // --- auto-linking write
        kMemWritePackWithAutoLinkEntry,
        kOpenWithWriteBufferEntry,
        kStatusEntry,
        kFlushEntry,
        kFlushBufferEntry,
        kRefreshEntry,
        kCellCountEntry,
        kPackCountEntry,
        kHasVamanaEntry,
        kPipelineStageCountEntry,
        kMemReadPackEntry,
        kLoadPackByIdEntry,
        kMemReadPackBatchEntry,
        // --- fused and trace-boosted reads
        kMemReadMultiLayerEntry,
        kMemReadPackWithTraceBoostEntry,
        kMemReadPackWithTraceBoostAndFollowEntry,
        // --- links
        kAddPackEdgeEntry,
        kAddPackLinkEntry,
        kPackLinksEntry,
        kPackLinksByTypeEntry,
        kPackSupportsEntry,
        kPackContradictsEntry,
        kTraceAncestorsEntry,
        // --- fingerprints
        kSetFingerprintCapacityEntry,
        kFingerprintGetEntry,
        kFingerprintPutEntry,
        kFingerprintReleaseEntry,
        kFingerprintLenEntry,
    };
    return table;
}

}  // namespace

Ref wrap_engine(Result<Engine>&& opened) {
    if (!opened) raise_engine_error(opened.error());
    std::shared_ptr<SharedEngine> shared = SharedEngine::make(std::move(*opened));
    PyTypeObject* type = EngineObject::type();
    if (type == nullptr) throw_python_error();
    Ref made = checked(type->tp_alloc(type, 0));
    auto* obj = reinterpret_cast<EngineObject*>(made.get());
    new (&obj->borrow) BorrowState();
    new (&obj->shared) std::shared_ptr<SharedEngine>(std::move(shared));
    return made;
}

PyTypeObject* EngineObject::type() {
    static PyTypeObject* made = [] {
        static const std::string doc = signature_doc(kConstructor);
        PyType_Slot slots[] = {
            {Py_tp_doc, const_cast<char*>(doc.c_str())},
            {Py_tp_new, reinterpret_cast<void*>(engine_new)},
            {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
            {Py_tp_repr, reinterpret_cast<void*>(engine_repr)},
            {Py_tp_methods, engine_methods().defs()},
            {0, nullptr},
        };
        unsigned flags = Py_TPFLAGS_DEFAULT;
#ifdef Py_TPFLAGS_IMMUTABLETYPE
        flags |= Py_TPFLAGS_IMMUTABLETYPE;
#endif
        PyType_Spec spec{"builtins.Engine", static_cast<int>(sizeof(EngineObject)), 0, flags, slots};
        return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    }();
    return made;
}

}  // namespace qmr::py
