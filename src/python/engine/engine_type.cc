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
// Checks the constructor's signature when the code compiles, so a malformed parameter list cannot
// reach the binder at run time.
static_assert(well_formed(kConstructor));

PyObject* engine_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    // The type argument is ignored. wrap_engine always allocates EngineObject::type(), and the
    // Python object is created only after Engine::open has succeeded.
    return guarded([&] {
        const Args bound = bind_constructor(kConstructor, args, kwargs);
        const std::string path = bound.get<PathStr>(0);
        const std::optional<std::uint64_t> segment_size = bound.get_optional<U64>(1);
        // segment_size is forwarded as an optional, while the Vamana threshold is resolved here to
        // DEFAULT_VAMANA_THRESHOLD when None.
        const std::optional<std::uint64_t> vamana_threshold = bound.get_optional<U64>(2);
        // release hands the new reference to the interpreter as the constructor's result.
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
    // Then the maintenance handle, which stops and joins a running thread;
    // the thread never takes the interpreter lock, so this cannot wait for
    // it. The thread's own reference may be the engine's last.
    obj->maintenance.~unique_ptr();
    // The borrow state is destroyed last among the members, mirroring the order in which
    // wrap_engine constructed it first.
    obj->borrow.~BorrowState();
    // tp_free returns the object's memory only after every placement-constructed member has been
    // destroyed by hand.
    type->tp_free(self);
    // Instances of a type made by PyType_FromSpec hold a reference to that type, which is dropped
    // here once the memory is freed.
    Py_DECREF(type);
}

PyObject* engine_repr(PyObject* self) {
    return guarded([&] {
        auto& obj = *reinterpret_cast<EngineObject*>(self);
        const SharedBorrow borrow(obj.borrow);
        const std::string text = with_engine(obj, [](Engine& e) {
            // The directory and the cell count are read under one hold of the mutex, so both
            // describe the same moment.
            return "Engine(path='" + e.dir() + "', cells=" + std::to_string(e.cell_count()) + ")";
        });
        // "replace" substitutes undecodable bytes in the path instead of raising, so repr never
        // fails on such a path.
        return checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace")).release();
    });
}

MethodTable& engine_methods() {
    // Built once on first call and kept for the process. Its defs() array is what the type
    // object's method slot points to.
    static MethodTable table{
        // pack writes
        kMemWritePackEntry,
        kMemWriteBatchPacksEntry,
        kMemWritePackTokensEntry,
        // cell writes, auto-linking write and view keys
        kMemWriteEntry,
        kMemWriteBatchEntry,
        kMemWritePackWithAutoLinkEntry,
        kAddViewKeysEntry,
        kViewCountEntry,
        // administration
        kOpenWithWriteBufferEntry,
        kRestoreFromEntry,
        kStatusEntry,
        kFlushEntry,
        kFlushBufferEntry,
        kCompactEntry,
        kRefreshEntry,
        kSnapshotEntry,
        kCellCountEntry,
        kPackCountEntry,
        kHasVamanaEntry,
        kPipelineStageCountEntry,
        // cell reads
        kMemReadEntry,
        kMemReadTokensEntry,
        // pack reads
        kMemReadPackEntry,
        kLoadPackByIdEntry,
        kMemReadPackBatchEntry,
        // fused and trace-boosted reads
        kMemReadMultiLayerEntry,
        kMemReadPackWithTraceBoostEntry,
        kMemReadPackWithTraceBoostAndFollowEntry,
        // refinement and reweighting
        kSetRefinementModeEntry,
        kRefinementModeEntry,
        kSetTokenReweightingEntry,
        kTokenReweightingEntry,
        // catalog and texts
        kPackTextEntry,
        kListPacksEntry,
        kListPacksMetadataEntry,
        kListOwnersEntry,
        kOwnerExistsEntry,
        kPackExistsEntry,
        kPackImportanceEntry,
        kDeletePackEntry,
        kDeleteOwnerEntry,
        kSetPackTextEntry,
        kSetPackTextsEntry,
        // links
        kAddPackEdgeEntry,
        kAddPackLinkEntry,
        kPackLinksEntry,
        kPackLinksByTypeEntry,
        kPackSupportsEntry,
        kPackContradictsEntry,
        kTraceAncestorsEntry,
        // governance and scheduled actions
        kCellImportanceEntry,
        kCellTierEntry,
        kAdvanceDaysEntry,
        kSweepNowEntry,
        kEvictDraftPacksEntry,
        kScheduleEvictDraftEntry,
        kCancelScheduledEntry,
        kListScheduledEntry,
        kFireDueScheduledEntry,
        // maintenance
        kStartMaintenanceEntry,
        kStopMaintenanceEntry,
        kIsMaintenanceRunningEntry,
        kMaintenanceStatusEntry,
        // fingerprint cache
        kSetFingerprintCapacityEntry,
        kFingerprintGetEntry,
        kFingerprintPutEntry,
        kFingerprintReleaseEntry,
        kFingerprintLenEntry,
        // adapters
        kStoreSynapsisEntry,
        kLoadSynapsisEntry,
        // embedding table and retrieval keys
        kLoadEmbeddingTableEntry,
        kEmbeddingTableLoadCountEntry,
        kSetProjectionMatrixEntry,
        kComputeRetrievalKeyEntry,
    };
    return table;
}

}  // namespace

Ref wrap_engine(Result<Engine>&& opened) {
    // An open failure is raised before any Python object exists, so no half-built Engine is ever
    // visible.
    if (!opened) raise_engine_error(opened.error());
    std::shared_ptr<SharedEngine> shared = SharedEngine::make(std::move(*opened));
    PyTypeObject* type = EngineObject::type();
    if (type == nullptr) throw_python_error();
    // If the allocation fails, checked raises and the local shared_ptr goes out of scope,
    // releasing the freshly opened engine.
    Ref made = checked(type->tp_alloc(type, 0));
    auto* obj = reinterpret_cast<EngineObject*>(made.get());
    // The allocated memory is zeroed but no C++ constructors run, so each member is
    // placement-constructed here. engine_dealloc destroys them explicitly.
    new (&obj->borrow) BorrowState();
    new (&obj->shared) std::shared_ptr<SharedEngine>(std::move(shared));
    new (&obj->maintenance) std::unique_ptr<MaintenanceHandle>();
    return made;
}

PyTypeObject* EngineObject::type() {
    // The type is created lazily on first use and then reused for every later call.
    static PyTypeObject* made = [] {
        // The doc string is static so that the pointer stored in the type's doc slot stays valid
        // for as long as the type exists.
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
        // The immutable-type flag is added only when the Python headers define it.
        flags |= Py_TPFLAGS_IMMUTABLETYPE;
#endif
        // The basic size is sizeof(EngineObject) with an item size of 0, so tp_alloc reserves room
        // for the C++ members constructed in wrap_engine.
        PyType_Spec spec{"builtins.Engine", static_cast<int>(sizeof(EngineObject)), 0, flags, slots};
        return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    }();
    return made;
}

}  // namespace qmr::py
