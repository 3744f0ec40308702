// The pack catalog and texts: listings of packs and owners, existence and
// importance of a pack, deletion, texts, and view keys. All keep the
// interpreter lock while they wait for the engine mutex, except
// add_view_keys, which stores synced cells.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_call.h"
#include "engine/methods.h"
#include "engine/result_dicts.h"
#include "frame/array.h"
#include "frame/convert.h"
#include "frame/numpy_api.h"

namespace qmr::py {

namespace {

// Hands back one of the interpreter's two boolean singletons instead of allocating, so this step
// has no failure path and needs no error check.
Ref py_bool(bool v) { return Ref::borrow(v ? Py_True : Py_False); }


// PyList_Append does not steal the reference: the list takes its own, and `item` still releases
// its own when the Ref goes out of scope. A negative return leaves a Python error set, which
// throw_python_error turns into a C++ exception.
void append(PyObject* list, const Ref& item) {
    if (PyList_Append(list, item.get()) < 0) throw_python_error();
}

// A new 1-D array of `n` elements of NumPy type `typenum` holding a copy of
// `data`, in memory NumPy owns.
Ref array_copy(int typenum, const void* data, std::size_t n, std::size_t elem_size) {
    // Runs before any PyArray_* call below, which all go through NumPy's C API.
    ensure_numpy();
    npy_intp len = static_cast<npy_intp>(n);
    // PyArray_SimpleNew gives a contiguous array whose contents are uninitialised, so the copy
    // below must fill every element; a NULL result is raised by checked.
    Ref array = checked(PyArray_SimpleNew(1, &len, typenum));
    // The copy is skipped for n == 0, where `data` may come from an empty vector and the array has
    // no bytes. For 3 uint64 values, n * elem_size = 3 * 8 = 24 bytes are copied.
    if (n != 0) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), data, n * elem_size);
    return array;
}

// Pauses the interpreter's cyclic garbage collector for its scope.
class GcPaused {
public:
    // PyGC_Disable returns the collector's previous state, so was_enabled_ records whether this
    // scope is the one that switched it off.
    GcPaused() : was_enabled_(PyGC_Disable() == 1) {}
    ~GcPaused() {
        // The collector is re-enabled only if it was on before. A nested GcPaused sees it already
        // off and leaves it off on exit, so only the outermost scope restores it.
        if (was_enabled_) PyGC_Enable();
    }
    // Copying is forbidden so that a single pause is never restored twice.
    GcPaused(const GcPaused&) = delete;
    GcPaused& operator=(const GcPaused&) = delete;

private:
    bool was_enabled_;
};

// Builds a Python result while the engine mutex is held. A failure to
// create a Python object is not a fault of the engine: it is raised after
// the mutex has been released, which leaves the engine unpoisoned. The
// cyclic collector is paused meanwhile: a collection started by one of
// these allocations could run a finalizer that calls this engine again, on
// this thread, and wait forever for the mutex the thread already holds.
template <class Build>
Ref build_under_engine(EngineObject& self, Build&& build) {
    // Declared before with_engine takes the mutex, so the pause covers every allocation made in
    // `build` and lasts until after the error below is raised.
    const GcPaused gc_paused;
    Ref made = with_engine(self, [&](Engine& e) -> Ref {
        // The Python error is caught inside the locked operation, so no exception leaves
        // with_engine while the mutex is held. The error indicator stays set, and the empty Ref
        // marks the failure.
        try {
            return build(e);
        } catch (const PyErrorAlreadySet&) {
            return Ref();
        }
    });
    // This runs after with_engine has returned, so the pending Python error is raised with the
    // mutex already released.
    if (!made) throw_python_error();
    return made;
}

// Shared by several signatures. kPackIdParam serves pack_text, delete_pack, pack_exists,
// pack_importance and view_count.
constexpr Param kPackIdParam[] = {{"pack_id", Kind::U64}};
constexpr Param kOwnerParam[] = {{"owner", Kind::U64}};

constexpr Signature kPackText{"Engine", "pack_text", Receiver::Instance, kPackIdParam,
                              "Return the pack's text, or None when it has none."};

Ref pack_text(EngineObject& self, const Args& args) {
    const PackId pack_id = args.get<U64>(0);
    // The stored string is copied into an owned optional while the mutex is held. The Python str
    // is decoded only after the mutex is released, from that copy.
    const std::optional<std::string> text = with_engine(self, [&](Engine& e) -> std::optional<std::string> {
        const std::string* t = e.text_store().get(pack_id);
        if (!t) return std::nullopt;
        return *t;
    });
    // A pack with no text and a pack unknown to the text store both give None.
    if (!text) return Ref::borrow(Py_None);
    // Strict decoding means text that is not valid UTF-8 raises UnicodeDecodeError through checked
    // instead of being altered.
    return checked(PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()), "strict"));
}

constexpr Param kListPacksParams[] = {
    {"owner", Kind::U64, Presence::DefaultNone},
    {"fetch_text", Kind::Bool, Presence::Required, true},
};
constexpr Signature kListPacks{
    "Engine", "list_packs", Receiver::Instance, kListPacksParams,
    "Return a list of dicts {pack_id, owner, tier, importance, text}, one per pack (of owner,\n"
    "when given), highest importance first. text is the pack's text when fetch_text is True\n"
    "and the pack has one, else None."};

Ref list_packs(EngineObject& self, const Args& args) {
    const std::optional<OwnerId> owner = args.get_optional<U64>(0);
    const bool fetch_text = args.get<Bool>(1);
    // The whole list is built under the mutex because each row's text is read from the text store
    // during the loop. build_under_engine keeps Python allocation failures from poisoning the
    // engine.
    return build_under_engine(self, [&](Engine& e) {
        Ref list = checked(PyList_New(0));
        // Rows keep the order in which e.list_packs returns them. An owner of None is passed on as
        // an empty optional.
        for (const PackSummary& row : e.list_packs(owner)) {
            Ref dict = checked(PyDict_New());
            set_item(dict.get(), "pack_id", py_u64(row.pack_id));
            set_item(dict.get(), "owner", py_u64(row.owner));
            set_tier(dict.get(), static_cast<std::uint8_t>(row.tier));
            set_item(dict.get(), "importance", checked(PyFloat_FromDouble(row.importance)));
            // With fetch_text false the store is not consulted at all, and the dict gets None
            // exactly as for a pack without text.
            const std::string* text = fetch_text ? e.text_store().get(row.pack_id) : nullptr;
            // The stored text is copied into the optional before set_text receives it.
            set_text(dict.get(), text ? std::optional<std::string>(*text) : std::nullopt);
            append(list.get(), dict);
        }
        return list;
    });
}

constexpr Param kListPacksMetadataParams[] = {{"owner", Kind::U64, Presence::DefaultNone}};
constexpr Signature kListPacksMetadata{
    "Engine", "list_packs_metadata", Receiver::Instance, kListPacksMetadataParams,
    "Return the pack listing of list_packs as four aligned arrays: {pack_ids (uint64),\n"
    "owners (uint64), tiers (uint8), importances (float32)}."};

Ref list_packs_metadata(EngineObject& self, const Args& args) {
    const std::optional<OwnerId> owner = args.get_optional<U64>(0);
    // The four vectors are filled in one pass over the same rows, so index i of every array
    // describes the same pack. An empty listing gives four zero-length arrays.
    return build_under_engine(self, [&](Engine& e) {
        const std::vector<PackSummary> rows = e.list_packs(owner);
        std::vector<std::uint64_t> ids;
        std::vector<std::uint64_t> owners;
        std::vector<std::uint8_t> tiers;
        std::vector<float> importances;
        for (const PackSummary& row : rows) {
            ids.push_back(row.pack_id);
            owners.push_back(row.owner);
            // The tier enum is narrowed to uint8 to match the NPY_UINT8 array built from it.
            tiers.push_back(static_cast<std::uint8_t>(row.tier));
            importances.push_back(row.importance);
        }
        Ref dict = checked(PyDict_New());
        set_item(dict.get(), "pack_ids", array_copy(NPY_UINT64, ids.data(), ids.size(), sizeof(std::uint64_t)));
        set_item(dict.get(), "owners", array_copy(NPY_UINT64, owners.data(), owners.size(), sizeof(std::uint64_t)));
        set_item(dict.get(), "tiers", array_copy(NPY_UINT8, tiers.data(), tiers.size(), sizeof(std::uint8_t)));
        set_item(dict.get(), "importances", f32_array_copy(importances));
        return dict;
    });
}

constexpr Signature kDeletePack{
    "Engine", "delete_pack", Receiver::Instance, kPackIdParam,
    "Delete the pack for good (durable at once); its storage is reclaimed by compaction."};

Ref delete_pack(EngineObject& self, const Args& args) {
    const PackId pack_id = args.get<U64>(0);
    // value_or_raise runs after with_engine has returned, so an engine error is raised with the
    // mutex already released.
    value_or_raise(with_engine(self, [&](Engine& e) { return e.delete_pack(pack_id); }));
    return Ref::borrow(Py_None);
}

constexpr Signature kListOwners{"Engine", "list_owners", Receiver::Instance, {},
                                "Return the owners that have packs, ascending."};

Ref list_owners(EngineObject& self, const Args&) {
    // The owner vector is returned from the locked call and turned into a Python list only after
    // the mutex is released.
    return u64_list(with_engine(self, [](Engine& e) { return e.list_owners(); }));
}

constexpr Signature kOwnerExists{"Engine", "owner_exists", Receiver::Instance, kOwnerParam,
                                 "Return whether the owner has packs."};

Ref owner_exists(EngineObject& self, const Args& args) {
    const OwnerId owner = args.get<U64>(0);
    // The full owner list is copied under the mutex and then searched linearly outside it. The
    // answer is true only when `owner` is one of its entries.
    const std::vector<OwnerId> owners = with_engine(self, [](Engine& e) { return e.list_owners(); });
    return py_bool(std::find(owners.begin(), owners.end(), owner) != owners.end());
}

constexpr Signature kDeleteOwner{"Engine", "delete_owner", Receiver::Instance, kOwnerParam,
                                 "Delete every pack of the owner, whatever its tier; return their number."};

Ref delete_owner(EngineObject& self, const Args& args) {
    const OwnerId owner = args.get<U64>(0);
    return py_u64(value_or_raise(with_engine(self, [&](Engine& e) { return e.delete_owner(owner); })));
}

constexpr Signature kPackExists{"Engine", "pack_exists", Receiver::Instance, kPackIdParam,
                                "Return whether the pack is stored (and not deleted)."};

Ref pack_exists(EngineObject& self, const Args& args) {
    const PackId pack_id = args.get<U64>(0);
    // A pack counts as existing whenever the directory lookup returns a cell list. The list's
    // contents are not examined.
    return py_bool(with_engine(self, [&](Engine& e) { return e.pack_lookup(pack_id) != nullptr; }));
}

constexpr Signature kPackImportance{
    "Engine", "pack_importance", Receiver::Instance, kPackIdParam,
    "Return the importance of the pack's retrieval-key cell, or None for an unknown pack."};

Ref pack_importance(EngineObject& self, const Args& args) {
    const PackId pack_id = args.get<U64>(0);
    const std::optional<float> importance = with_engine(self, [&](Engine& e) -> std::optional<float> {
        const PackDirectory::CellList* cells = e.pack_lookup(pack_id);
        // An unknown pack, a pack with an empty cell list, or (below) a first cell without a
        // governance entry all give None.
        if (!cells || cells->empty()) return std::nullopt;
        // The first cell of the pack's list is the one whose governance entry supplies the
        // importance.
        const GovernanceEntry* entry = e.governance().find(cells->front());
        if (!entry) return std::nullopt;
        return entry->importance;
    });
    if (!importance) return Ref::borrow(Py_None);
    // The float is boxed only after the mutex is released.
    return checked(PyFloat_FromDouble(*importance));
}

constexpr Param kSetPackTextParams[] = {{"pack_id", Kind::U64}, {"text", Kind::Str}};
constexpr Signature kSetPackText{"Engine", "set_pack_text", Receiver::Instance, kSetPackTextParams,
                                 "Set (or replace) the pack's text, durably."};

Ref set_pack_text(EngineObject& self, const Args& args) {
    // A single text is sent as a one-entry batch, so it takes the same engine path as
    // set_pack_texts. The string is copied before the mutex is taken.
    std::vector<std::pair<PackId, std::string>> entries;
    const PackId pack_id = args.get<U64>(0);
    entries.emplace_back(pack_id, args.get<Str>(1));
    value_or_raise(with_engine(self, [&](Engine& e) { return e.set_pack_texts(entries); }));
    return Ref::borrow(Py_None);
}

constexpr Param kSetPackTextsParams[] = {{"entries", Kind::List}};
constexpr Signature kSetPackTexts{
    "Engine", "set_pack_texts", Receiver::Instance, kSetPackTextsParams,
    "Set the texts of several packs from (pack_id, text) tuples in one durable batch. When\n"
    "any pack is unknown, no text is written."};

Ref set_pack_texts(EngineObject& self, const Args& args) {
    std::vector<std::pair<PackId, std::string>> entries;
    // Every tuple is converted before the engine is called, so a bad item raises with nothing
    // written. Each text is moved out of the converted list rather than copied.
    for (auto& [pack_id, text] : args.get<ListOf<TupleOf<U64, Str>>>(0)) {
        entries.emplace_back(pack_id, std::move(text));
    }
    // An empty list still reaches the engine.
    value_or_raise(with_engine(self, [&](Engine& e) { return e.set_pack_texts(entries); }));
    return Ref::borrow(Py_None);
}

constexpr Param kAddViewKeysParams[] = {{"pack_id", Kind::U64}, {"view_keys", Kind::List}};
constexpr Signature kAddViewKeys{
    "Engine", "add_view_keys", Receiver::Instance, kAddViewKeysParams,
    "Add extra retrieval keys (1-D float32 arrays) to the pack; a read matching any of them\n"
    "finds the pack. Return the number added by this call."};

Ref add_view_keys(EngineObject& self, const Args& args) {
    const PackId pack_id = args.get<U64>(0);
    const std::vector<ArrayRef> arrays = args.get<ListOf<F32Array>>(1);
    std::vector<std::vector<float>> keys;
    keys.reserve(arrays.size());
    // Every key is copied into an owned vector while the interpreter lock is held, because the
    // released call below may not touch Python objects. PyExc_TypeError is passed to
    // copy_single_key as the error type for a bad array.
    for (const ArrayRef& a : arrays) keys.push_back(copy_single_key(a, PyExc_TypeError));
    return py_u64(
        value_or_raise(with_engine_released(self, [&](Engine& e) { return e.add_view_keys(pack_id, keys); })));
}

constexpr Signature kViewCount{"Engine", "view_count", Receiver::Instance, kPackIdParam,
                               "Return the number of the pack's view keys (its retrieval key not counted)."};

Ref view_count(EngineObject& self, const Args& args) {
    const PackId pack_id = args.get<U64>(0);
    // value_or_raise turns an engine error into a Python exception; otherwise the count is boxed
    // as an unsigned integer.
    return py_u64(value_or_raise(with_engine(self, [&](Engine& e) { return e.view_count(pack_id); })));
}

}  // namespace

// These entries sit outside the anonymous namespace so that the Engine method table can list them.
const MethodEntry kAddViewKeysEntry{&kAddViewKeys, method_entry<EngineObject, kAddViewKeys, add_view_keys>};
const MethodEntry kViewCountEntry{&kViewCount, method_entry<EngineObject, kViewCount, view_count>};
const MethodEntry kPackTextEntry{&kPackText, method_entry<EngineObject, kPackText, pack_text>};
const MethodEntry kListPacksEntry{&kListPacks, method_entry<EngineObject, kListPacks, list_packs>};
const MethodEntry kListPacksMetadataEntry{&kListPacksMetadata,
                                          method_entry<EngineObject, kListPacksMetadata, list_packs_metadata>};
const MethodEntry kListOwnersEntry{&kListOwners, method_entry<EngineObject, kListOwners, list_owners>};
const MethodEntry kOwnerExistsEntry{&kOwnerExists, method_entry<EngineObject, kOwnerExists, owner_exists>};
const MethodEntry kPackExistsEntry{&kPackExists, method_entry<EngineObject, kPackExists, pack_exists>};
const MethodEntry kPackImportanceEntry{&kPackImportance, method_entry<EngineObject, kPackImportance, pack_importance>};
const MethodEntry kDeletePackEntry{&kDeletePack, method_entry<EngineObject, kDeletePack, delete_pack>};
const MethodEntry kDeleteOwnerEntry{&kDeleteOwner, method_entry<EngineObject, kDeleteOwner, delete_owner>};
const MethodEntry kSetPackTextEntry{&kSetPackText, method_entry<EngineObject, kSetPackText, set_pack_text>};
const MethodEntry kSetPackTextsEntry{&kSetPackTexts, method_entry<EngineObject, kSetPackTexts, set_pack_texts>};

}  // namespace qmr::py
