// Engine.snapshot and the static Engine.restore_from. Both keep the
// interpreter lock for their whole run, the archive's file work included.
#include "engine/engine_call.h"
#include "engine/manifest_dict.h"
#include "engine/methods.h"
#include "frame/convert.h"

namespace qmr::py {

namespace {

// Both parameters are required strings; restore_from reads them by index 0 and 1 in this order.
constexpr Param kRestoreFromParams[] = {
    {"in_path", Kind::Str},
    {"target_dir", Kind::Str},
};
// A static receiver makes this callable on the class, with no Engine instance needed.
constexpr Signature kRestoreFrom{
    "Engine", "restore_from", Receiver::Static, kRestoreFromParams,
    "Restore a snapshot archive into target_dir and open a new Engine there.\n\n"
    "The archive's manifest, codecs and SHA-256 digest are checked before anything is\n"
    "written; target_dir is created when missing and files already in it are kept. Opens\n"
    "with the default segment size and a Vamana threshold of 10000."};

// PathStr refuses embedded null characters before either path reaches the engine. The opened
// engine is then wrapped into a new Python Engine object.
Ref restore_from(const Args& args) {
    const std::string in_path = args.get<PathStr>(0);
    const std::string target_dir = args.get<PathStr>(1);
    return wrap_engine(Engine::restore_from(in_path, target_dir));
}

constexpr Param kSnapshotParams[] = {
    {"out_path", Kind::Str},
};
constexpr Signature kSnapshot{
    "Engine", "snapshot", Receiver::Instance, kSnapshotParams,
    "Write a snapshot archive of the engine directory to out_path and return its manifest.\n\n"
    "Stores the packs waiting in the write buffer and makes the trace log durable first.\n"
    "out_path must lie outside the engine directory. The dict holds magic, format_version,\n"
    "created_at, pack_count, owner_count, sha256, quantization_codec and key_codec."};

// The snapshot runs through with_engine against this object's engine. Its result passes through
// value_or_raise before manifest_dict builds the returned dict.
Ref snapshot(EngineObject& self, const Args& args) {
    const std::string out_path = args.get<PathStr>(0);
    return manifest_dict(value_or_raise(with_engine(self, [&](Engine& e) { return e.snapshot(out_path); })));
}

}  // namespace

// Each entry pairs a Signature with its call thunk: restore_from as a plain function, and snapshot
// as a method on EngineObject.
const MethodEntry kRestoreFromEntry{&kRestoreFrom, function_entry<kRestoreFrom, restore_from>};
const MethodEntry kSnapshotEntry{&kSnapshot, method_entry<EngineObject, kSnapshot, snapshot>};

}  // namespace qmr::py
