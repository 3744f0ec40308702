// CheckpointRepository.save, list, latest and restore_latest. None of them
// releases the interpreter lock; only save takes an engine mutex, that of
// the Engine object it is given.
#include "checkpoint/checkpoint_type.h"
#include "engine/engine_call.h"
#include "engine/manifest_dict.h"
#include "engine/result_dicts.h"
#include "frame/convert.h"

namespace qmr::py {

namespace {

// An Engine object given as an argument (borrowed from the call).
struct EngineArg : Converter<EngineObject*, Kind::Object> {
    // Refuses any object that is not an Engine (or a subclass) through raise_wrong_type; the
    // pointer is returned without taking a reference.
    static type convert(PyObject* obj) {
        if (!PyObject_TypeCheck(obj, EngineObject::type())) raise_wrong_type(obj, "Engine");
        return reinterpret_cast<EngineObject*>(obj);
    }
};

// {"label", "seq", "path", "manifest"}.
Ref checkpoint_entry_dict(const CheckpointEntry& e) {
    // seq becomes a Python int through unsigned long; label and path go through str_lossy, and the
    // manifest is converted by manifest_dict.
    Ref dict = checked(PyDict_New());
    set_item(dict.get(), "label", str_lossy(e.label));
    set_item(dict.get(), "seq", checked(PyLong_FromUnsignedLong(e.seq)));
    set_item(dict.get(), "path", str_lossy(e.path));
    set_item(dict.get(), "manifest", manifest_dict(e.manifest));
    return dict;
}

constexpr Param kSaveParams[] = {
    {"engine", Kind::Object},
    {"label", Kind::Str},
};
constexpr Signature kSave{
    "CheckpointRepository", "save", Receiver::Instance, kSaveParams,
    "Snapshot the engine as the label's next checkpoint and return its dict (label, seq,\n"
    "path, manifest). The label must be a single directory name. The engine is locked for\n"
    "the whole snapshot."};

// The engine is converted first and its borrow state is held for the whole call. repo.save runs
// inside with_engine under that engine's mutex, and value_or_raise turns a failed save into a
// Python exception before any dict is built.
Ref save(CheckpointRepositoryObject& self, const Args& args) {
    EngineObject* engine = args.get<EngineArg>(0);
    const SharedBorrow borrow(engine->borrow);
    const std::string label = args.get<Str>(1);
    return checkpoint_entry_dict(
        value_or_raise(with_engine(*engine, [&](Engine& e) { return self.repo.save(e, label); })));
}

constexpr Param kListParams[] = {
    {"label", Kind::Str, Presence::DefaultNone},
};
constexpr Signature kList{
    "CheckpointRepository", "list", Receiver::Instance, kListParams,
    "Return the checkpoints of every label (or of one label) as dicts, by label and then by\n"
    "sequence number, each with the manifest read back from its archive."};

// A label of None lists every label. Dicts are appended in the order repo.list returns;
// PyList_Append takes its own reference, so each temporary dict is dropped after it is appended,
// and a failed append raises the pending Python error.
Ref list(CheckpointRepositoryObject& self, const Args& args) {
    const std::optional<std::string> label = args.get_optional<Str>(0);
    const std::vector<CheckpointEntry> entries = value_or_raise(self.repo.list(label));
    Ref out = checked(PyList_New(0));
    for (const CheckpointEntry& e : entries) {
        if (PyList_Append(out.get(), checkpoint_entry_dict(e).get()) < 0) throw_python_error();
    }
    return out;
}

constexpr Param kLatestParams[] = {
    {"label", Kind::Str},
};
constexpr Signature kLatest{"CheckpointRepository", "latest", Receiver::Instance, kLatestParams,
                            "Return the label's checkpoint with the highest sequence number, or None."};

// A label with no checkpoint returns None, through a borrowed Py_None, instead of raising.
Ref latest(CheckpointRepositoryObject& self, const Args& args) {
    const std::string label = args.get<Str>(0);
    const std::optional<CheckpointEntry> entry = value_or_raise(self.repo.latest(label));
    if (!entry) return Ref::borrow(Py_None);
    return checkpoint_entry_dict(*entry);
}

constexpr Param kRestoreLatestParams[] = {
    {"label", Kind::Str},
    {"target_dir", Kind::Str},
};
constexpr Signature kRestoreLatest{
    "CheckpointRepository", "restore_latest", Receiver::Instance, kRestoreLatestParams,
    "Restore the label's latest checkpoint into target_dir and return a new Engine opened\n"
    "there with the default settings."};

// No engine lock is taken because no engine exists yet; target_dir is converted as a path and
// wrap_engine wraps the Engine that restore_latest returns.
Ref restore_latest(CheckpointRepositoryObject& self, const Args& args) {
    const std::string label = args.get<Str>(0);
    const std::string target_dir = args.get<PathStr>(1);
    return wrap_engine(self.repo.restore_latest(label, target_dir));
}

}  // namespace

// Each entry pairs a signature with a wrapper that binds the arguments and calls the function on
// the instance.
const MethodEntry kCheckpointSaveEntry{&kSave, method_entry<CheckpointRepositoryObject, kSave, save>};
const MethodEntry kCheckpointListEntry{&kList, method_entry<CheckpointRepositoryObject, kList, list>};
const MethodEntry kCheckpointLatestEntry{&kLatest, method_entry<CheckpointRepositoryObject, kLatest, latest>};
const MethodEntry kCheckpointRestoreLatestEntry{
    &kRestoreLatest, method_entry<CheckpointRepositoryObject, kRestoreLatest, restore_latest>};

}  // namespace qmr::py
