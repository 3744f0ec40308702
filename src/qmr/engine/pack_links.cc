// Pack links: typed edges between packs, stored between their key cells in
// the trace log and the trace store.
#include <unordered_set>
#include <vector>

#include "qmr/core/clock.h"
#include "qmr/engine/engine.h"

namespace qmr {

Result<void> Engine::add_pack_edge(PackId first, PackId second, std::uint8_t kind) {
    // A refresh drops logged edges of any other kind: a link of one would
    // be acknowledged now and gone after the next open.
    const std::optional<EdgeType> type = edge_type_from_byte(kind);
    if (!type) {
        return fail(EngineError::InvalidArgument("edge kind " + std::to_string(kind) +
                                                 " is not 0 (CausedBy) to 3 (Supports)"));
    }
    auto hold = lock_directory();
    if (!hold) return fail(hold.error());
    if (auto r = store_if_waiting({first, second}); !r) return fail(r.error());
    const std::optional<CellId> a = stored_key_cell(first);
    if (!a) return fail(EngineError::CellNotFound(first));
    const std::optional<CellId> b = stored_key_cell(second);
    if (!b) return fail(EngineError::CellNotFound(second));
    const std::uint64_t now = now_unix_nanos();

    // Each direction enters the store only once it is in the log.
    for (const TraceEdge& edge : {TraceEdge{*a, *b, now, *type}, TraceEdge{*b, *a, now, *type}}) {
        if (auto r = log_edge(edge); !r) return r;
    }
    return {};
}

Result<void> Engine::log_edge(const TraceEdge& edge) {
    auto logged = trace_wal_.append(edge);
    // Under the directory lock the log held nothing unseen before this
    // append, so the next catch-up need not read this engine's own edges
    // back (nor what a failed append left of one).
    if (auto size = io::file_size(trace_wal_.path())) trace_edges_seen_ = *size;
    if (!logged) return fail(EngineError::WalRecovery(logged.error().to_string()));
    trace_store_.add_edge(edge.from, edge.to, edge.kind, edge.created_at_unix_nanos);
    return {};
}

std::vector<PackId> Engine::pack_links(PackId pack_id, std::uint8_t kind) const {
    std::vector<PackId> linked;
    const PackDirectory::CellList* cells = pack_directory_.cells_of(pack_id);
    if (!cells || cells->empty()) return linked;
    const CellId key_cell = cells->front();
    std::unordered_set<PackId> seen;
    auto add = [&](CellId other_end) {
        const std::optional<PackId> other = pack_directory_.pack_of(other_end);
        if (other && *other != pack_id && seen.insert(*other).second) linked.push_back(*other);
    };
    for (const TraceEdge& e : trace_store_.edges_out(key_cell, kind)) add(e.to);
    for (const TraceEdge& e : trace_store_.edges_in(key_cell, kind)) add(e.from);
    return linked;
}

}  // namespace qmr
