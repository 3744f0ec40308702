// The fingerprint cache: set_fingerprint_capacity, fingerprint_get,
// fingerprint_put, fingerprint_release and fingerprint_len. None of them can
// fail once the engine is locked; all keep the interpreter lock (a get
// changes the recency order, so it too needs the engine to itself).
#include <optional>

#include "engine/engine_call.h"
#include "engine/methods.h"
#include "frame/convert.h"

namespace qmr::py {

namespace {

// The one parameter list serves only set_fingerprint_capacity; the signature's text says 0 removes
// the cache.
constexpr Param kCapacityParams[] = {{"capacity", Kind::U64}};
constexpr Signature kSetFingerprintCapacity{
    "Engine", "set_fingerprint_capacity", Receiver::Instance, kCapacityParams,
    "Create, resize or (with 0) remove the fingerprint cache.\n\n"
    "Shrinking drops the least recently used entries. The cache lives in memory only and is\n"
    "absent when an engine is opened."};

// The capacity is read into a local before with_engine, so the engine is locked only for the
// single resize call.
Ref set_fingerprint_capacity(EngineObject& self, const Args& args) {
    const std::uint64_t capacity = args.get<U64>(0);
    with_engine(self, [&](Engine& e) { e.set_fingerprint_capacity(capacity); });
    // Every method here that has no result returns None through Ref::borrow.
    return Ref::borrow(Py_None);
}

constexpr Param kFingerprintParams[] = {{"fingerprint", Kind::U64}};
constexpr Signature kFingerprintGet{
    "Engine", "fingerprint_get", Receiver::Instance, kFingerprintParams,
    "Return the pack id stored for fingerprint (making it the most recently used), or None."};

Ref fingerprint_get(EngineObject& self, const Args& args) {
    const std::uint64_t fingerprint = args.get<U64>(0);
    // with_engine passes the lambda's result back out, so the optional leaves the lock and the
    // Python int is made after with_engine returns.
    const std::optional<PackId> pack = with_engine(self, [&](Engine& e) { return e.fingerprint_get(fingerprint); });
    // An empty optional is a miss and maps to None; a hit has already been moved to most recently
    // used by the engine call.
    if (!pack) return Ref::borrow(Py_None);
    // PackId is converted as unsigned 64-bit, so an id at or above 2^63 comes back as a positive
    // Python int.
    return checked(PyLong_FromUnsignedLongLong(*pack));
}

constexpr Param kFingerprintPutParams[] = {
    {"fingerprint", Kind::U64},
    {"pack_id", Kind::U64},
};
constexpr Signature kFingerprintPut{
    "Engine", "fingerprint_put", Receiver::Instance, kFingerprintPutParams,
    "Store pack_id for fingerprint as the most recently used entry.\n\n"
    "A full cache first drops its least recently used entry; without a cache nothing happens.\n"
    "The pack id is not checked."};

Ref fingerprint_put(EngineObject& self, const Args& args) {
    const std::uint64_t fingerprint = args.get<U64>(0);
    // The pack id is taken as given, with no check against the stored packs.
    const PackId pack = args.get<U64>(1);
    with_engine(self, [&](Engine& e) { e.fingerprint_put(fingerprint, pack); });
    return Ref::borrow(Py_None);
}

constexpr Signature kFingerprintRelease{
    "Engine", "fingerprint_release", Receiver::Instance, kFingerprintParams,
    "Drop the entry for fingerprint, if there is one."};

Ref fingerprint_release(EngineObject& self, const Args& args) {
    const std::uint64_t fingerprint = args.get<U64>(0);
    // Releasing a fingerprint that is not stored is not an error, and the method still returns
    // None.
    with_engine(self, [&](Engine& e) { e.fingerprint_release(fingerprint); });
    return Ref::borrow(Py_None);
}

constexpr Signature kFingerprintLen{"Engine", "fingerprint_len", Receiver::Instance, {},
                                    "Return the number of entries in the fingerprint cache (0 without one)."};

Ref fingerprint_len(EngineObject& self, const Args&) {
    // Only the size leaves the lock, because the cache reference from fingerprint_cache() is good
    // only while the engine is held.
    const std::size_t n = with_engine(self, [](Engine& e) { return e.fingerprint_cache().size(); });
    return checked(PyLong_FromSize_t(n));
}

}  // namespace

// These entries bind each signature to its function at compile time through method_entry, for the
// Engine method table.
const MethodEntry kSetFingerprintCapacityEntry{
    &kSetFingerprintCapacity, method_entry<EngineObject, kSetFingerprintCapacity, set_fingerprint_capacity>};
const MethodEntry kFingerprintGetEntry{&kFingerprintGet, method_entry<EngineObject, kFingerprintGet, fingerprint_get>};
const MethodEntry kFingerprintPutEntry{&kFingerprintPut, method_entry<EngineObject, kFingerprintPut, fingerprint_put>};
const MethodEntry kFingerprintReleaseEntry{&kFingerprintRelease,
                                           method_entry<EngineObject, kFingerprintRelease, fingerprint_release>};
const MethodEntry kFingerprintLenEntry{&kFingerprintLen, method_entry<EngineObject, kFingerprintLen, fingerprint_len>};

}  // namespace qmr::py
