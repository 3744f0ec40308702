// Governance and scheduled actions: the importance and tier of one cell,
// simulated passage of time, sweeps and evictions, and the schedule. All
// keep the interpreter lock while they wait for the engine mutex.
#include <string>
#include <vector>

#include "engine/engine_call.h"
#include "engine/methods.h"
#include "engine/result_dicts.h"
#include "frame/convert.h"
#include "qmr/core/clock.h"
#include "qmr/core/seconds.h"

namespace qmr::py {

namespace {

// The cell's governance entry, copied under the engine mutex.
std::optional<GovernanceEntry> entry_of(EngineObject& self, CellId cell_id) {
    // The entry is copied inside the lambda because the pointer from find is valid only while the
    // engine mutex is held.
    return with_engine(self, [&](Engine& e) -> std::optional<GovernanceEntry> {
        const GovernanceEntry* entry = e.governance().find(cell_id);
        // A cell without a governance entry gives nullopt, which both callers turn into None.
        if (!entry) return std::nullopt;
        return *entry;
    });
}

constexpr Param kCellIdParam[] = {{"cell_id", Kind::U64}};
constexpr Signature kCellImportance{"Engine", "cell_importance", Receiver::Instance, kCellIdParam,
                                    "Return the cell's governance importance, or None when it has none."};
constexpr Signature kCellTier{"Engine", "cell_tier", Receiver::Instance, kCellIdParam,
                              "Return the cell's tier (0 Draft, 1 Validated, 2 Core), or None when it has none."};

Ref cell_importance(EngineObject& self, const Args& args) {
    const std::optional<GovernanceEntry> entry = entry_of(self, args.get<U64>(0));
    if (!entry) return Ref::borrow(Py_None);
    // The importance is returned as a Python float.
    return checked(PyFloat_FromDouble(entry->importance));
}

Ref cell_tier(EngineObject& self, const Args& args) {
    const std::optional<GovernanceEntry> entry = entry_of(self, args.get<U64>(0));
    if (!entry) return Ref::borrow(Py_None);
    // The tier enum is cast to its integer value, which the signature lists as 0 Draft, 1
    // Validated and 2 Core.
    return checked(PyLong_FromLong(static_cast<long>(entry->tier)));
}

constexpr Param kAdvanceDaysParams[] = {{"days", Kind::F32}};
constexpr Signature kAdvanceDays{
    "Engine", "advance_days", Receiver::Instance, kAdvanceDaysParams,
    "Age every governance entry by days (in memory only); each whole day crossed decays the\n"
    "importance. A negative value moves ages back without decay."};

Ref advance_days(EngineObject& self, const Args& args) {
    const float days = args.get<F32>(0);
    // A negative days value is passed through unchanged; the signature says it moves ages back
    // without decay.
    with_engine(self, [&](Engine& e) { e.advance_days(days); });
    return Ref::borrow(Py_None);
}

constexpr Param kSweepNowParams[] = {
    {"hours", Kind::F32, Presence::DefaultValue, false, "0.0"},
    {"eviction_threshold", Kind::F32, Presence::DefaultValue, false, "15.0"},
};
constexpr Signature kSweepNow{
    "Engine", "sweep_now", Receiver::Instance, kSweepNowParams,
    "Age every governance entry by hours (when above 0), then evict the Draft packs whose\n"
    "importance is below eviction_threshold. Return the number of packs evicted."};

Ref sweep_now(EngineObject& self, const Args& args) {
    const float hours = args.get_or<F32>(0, 0.0f);
    const float threshold = args.get_or<F32>(1, 15.0f);
    // The engine's count of evicted packs becomes a Python int; an engine error is raised by
    // value_or_raise, with the interpreter lock held throughout.
    return py_u64(value_or_raise(with_engine(self, [&](Engine& e) { return e.sweep_now(hours, threshold); })));
}

constexpr Param kEvictDraftPacksParams[] = {
    {"importance_threshold", Kind::F32},
    {"owner", Kind::U64, Presence::DefaultNone},
};
constexpr Signature kEvictDraftPacks{
    "Engine", "evict_draft_packs", Receiver::Instance, kEvictDraftPacksParams,
    "Delete the Draft packs (of owner, or of every owner when None) whose importance is below\n"
    "importance_threshold. Return the number of packs evicted."};

Ref evict_draft_packs(EngineObject& self, const Args& args) {
    const float threshold = args.get<F32>(0);
    // An omitted or None owner becomes nullopt, which the engine treats as every owner.
    const std::optional<OwnerId> owner = args.get_optional<U64>(1);
    return py_u64(
        value_or_raise(with_engine(self, [&](Engine& e) { return e.evict_draft_packs(threshold, owner); })));
}

constexpr Param kScheduleEvictDraftParams[] = {
    {"fires_at_unix_secs", Kind::Double},
    {"owner", Kind::U64},
    {"threshold", Kind::F32},
};
constexpr Signature kScheduleEvictDraft{
    "Engine", "schedule_evict_draft", Receiver::Instance, kScheduleEvictDraftParams,
    "Schedule an eviction of the owner's Draft packs below threshold at fires_at_unix_secs\n"
    "(seconds since the Unix epoch); the schedule is kept in the engine directory. Return the\n"
    "entry's id."};

Ref schedule_evict_draft(EngineObject& self, const Args& args) {
    const double fires_at = args.get<Double>(0);
    const OwnerId owner = args.get<U64>(1);
    const float threshold = args.get<F32>(2);
    // The time is split into whole seconds and nanoseconds, with the bound 2^63 so the seconds fit
    // in int64; for example, 1.5 becomes 1 second and 500000000 nanoseconds.
    const std::optional<SplitSeconds> split = split_seconds(fires_at, 9223372036854775808.0 /* 2^63 */);
    // NaN, infinity, a negative value or one at or above 2^63 gives no split, and the method
    // raises ValueError before the engine is locked.
    if (!split) {
        raise(PyExc_ValueError,
              "fires_at_unix_secs must be a finite number of seconds, at least 0 and below 2^63");
    }
    // This cast cannot overflow, because split_seconds has already rejected values of 2^63 and
    // above.
    const WallInstant at{static_cast<std::int64_t>(split->secs), split->nanos};
    return py_u64(value_or_raise(
        with_engine(self, [&](Engine& e) { return e.schedule_evict_draft(at, owner, threshold); })));
}

constexpr Param kCancelScheduledParams[] = {{"id", Kind::U64}};
constexpr Signature kCancelScheduled{
    "Engine", "cancel_scheduled", Receiver::Instance, kCancelScheduledParams,
    "Cancel the scheduled entry; return whether there was one."};

Ref cancel_scheduled(EngineObject& self, const Args& args) {
    const std::uint64_t id = args.get<U64>(0);
    const bool removed = value_or_raise(with_engine(self, [&](Engine& e) { return e.cancel_scheduled(id); }));
    // The engine's bool becomes a borrowed True or False.
    return Ref::borrow(removed ? Py_True : Py_False);
}

// The schedule holds only evict_draft actions, so "type" is a fixed string and the owner and
// threshold come from the entry's action.
Ref scheduled_entry_dict(const ScheduledEntry& entry) {
    Ref action = checked(PyDict_New());
    set_item(action.get(), "type", checked(PyUnicode_FromString("evict_draft")));
    set_item(action.get(), "owner", py_u64(entry.action.owner));
    set_item(action.get(), "threshold", checked(PyFloat_FromDouble(entry.action.threshold)));
    Ref dict = checked(PyDict_New());
    set_item(dict.get(), "id", py_u64(entry.id));
    // The seconds and nanoseconds are joined back into one double. Near 2^31 seconds the spacing
    // between doubles is 2^-22 s, about 0.24 microseconds, so the value may not return the exact
    // nanoseconds.
    const double secs = static_cast<double>(entry.fires_at.secs) + static_cast<double>(entry.fires_at.nanos) / 1e9;
    set_item(dict.get(), "fires_at_unix_secs", checked(PyFloat_FromDouble(secs)));
    set_item(dict.get(), "action", std::move(action));
    return dict;
}

constexpr Signature kListScheduled{
    "Engine", "list_scheduled", Receiver::Instance, {},
    "Return the pending scheduled entries, earliest first, as dicts {id, fires_at_unix_secs,\n"
    "action: {type, owner, threshold}}."};

Ref list_scheduled(EngineObject& self, const Args&) {
    // The entries are copied out under the engine mutex; the dicts are built after with_engine
    // returns.
    const std::vector<ScheduledEntry> entries = with_engine(self, [](Engine& e) { return e.list_scheduled(); });
    Ref list = checked(PyList_New(0));
    for (const ScheduledEntry& entry : entries) {
        // A negative return from PyList_Append raises the pending Python error; the temporary
        // dict's Ref drops this function's own reference.
        if (PyList_Append(list.get(), scheduled_entry_dict(entry).get()) < 0) throw_python_error();
    }
    return list;
}

constexpr Signature kFireDueScheduled{
    "Engine", "fire_due_scheduled", Receiver::Instance, {},
    "Run the scheduled entries that are due now and remove them; return how many ran."};

Ref fire_due_scheduled(EngineObject& self, const Args&) {
    return py_u64(value_or_raise(with_engine(self, [](Engine& e) {
        // The current time is read inside the lambda, after the mutex is taken, so time spent
        // waiting for the lock does not leave the due cutoff behind.
        return e.fire_due_scheduled(WallInstant::from_unix_nanos(now_unix_nanos_u128()));
    })));
}

}  // namespace

// Every entry binds a signature to its function for the Engine method table.
const MethodEntry kCellImportanceEntry{&kCellImportance, method_entry<EngineObject, kCellImportance, cell_importance>};
const MethodEntry kCellTierEntry{&kCellTier, method_entry<EngineObject, kCellTier, cell_tier>};
const MethodEntry kAdvanceDaysEntry{&kAdvanceDays, method_entry<EngineObject, kAdvanceDays, advance_days>};
const MethodEntry kSweepNowEntry{&kSweepNow, method_entry<EngineObject, kSweepNow, sweep_now>};
const MethodEntry kEvictDraftPacksEntry{&kEvictDraftPacks,
                                        method_entry<EngineObject, kEvictDraftPacks, evict_draft_packs>};
const MethodEntry kScheduleEvictDraftEntry{&kScheduleEvictDraft,
                                           method_entry<EngineObject, kScheduleEvictDraft, schedule_evict_draft>};
const MethodEntry kCancelScheduledEntry{&kCancelScheduled,
                                        method_entry<EngineObject, kCancelScheduled, cancel_scheduled>};
const MethodEntry kListScheduledEntry{&kListScheduled, method_entry<EngineObject, kListScheduled, list_scheduled>};
const MethodEntry kFireDueScheduledEntry{&kFireDueScheduled,
                                         method_entry<EngineObject, kFireDueScheduled, fire_due_scheduled>};

}  // namespace qmr::py
