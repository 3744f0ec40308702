/*
 * Keeps each edge twice, once under its source and once under its target, so edges_out and
 * edges_in are each a single map lookup plus a filter. reachable is a breadth-first walk built on
 * edges_out. clear empties both maps and zeroes the count together, so the three stay in step.
 */
#include "qmr/storage/trace_store.h"

#include <deque>
#include <unordered_set>

namespace qmr {

namespace {

std::vector<TraceEdge> filtered(const std::unordered_map<std::uint64_t, std::vector<TraceEdge>>& map, std::uint64_t id,
                                std::uint8_t kind) {
    std::vector<TraceEdge> out;
    auto it = map.find(id);
    if (it == map.end()) return out;
    for (const auto& e : it->second) {
        // The kind is compared as its raw byte, so a code that no edge carries yields an empty
        // list rather than an error.
        if (kind == EDGE_TYPE_ANY || static_cast<std::uint8_t>(e.kind) == kind) out.push_back(e);
    }
    return out;
}

}  // namespace

void TraceStore::add_edge(std::uint64_t from, std::uint64_t to, EdgeType kind, std::uint64_t created_at) {
    const TraceEdge e{from, to, created_at, kind};
    by_source_[from].push_back(e);
    by_target_[to].push_back(e);
    // The count grows by one on every call, duplicates included, matching the one entry added to
    // each map.
    ++edge_count_;
}

std::vector<TraceEdge> TraceStore::edges_out(std::uint64_t id, std::uint8_t kind) const {
    return filtered(by_source_, id, kind);
}

std::vector<TraceEdge> TraceStore::edges_in(std::uint64_t id, std::uint8_t kind) const {
    return filtered(by_target_, id, kind);
}

std::vector<std::uint64_t> TraceStore::reachable(std::uint64_t start, std::uint8_t kind) const {
    std::unordered_set<std::uint64_t> visited;
    std::vector<std::uint64_t> order;
    std::deque<std::uint64_t> queue{start};
    // The start is expanded first but not marked visited, so it appears in
    // the result only when a cycle leads back to it.
    while (!queue.empty()) {
        const std::uint64_t id = queue.front();
        queue.pop_front();
        for (const auto& e : edges_out(id, kind)) {
            // insert reports whether the id was new. Only an id's first arrival is recorded and
            // queued, which ends the walk on cycles.
            if (visited.insert(e.to).second) {
                order.push_back(e.to);
                queue.push_back(e.to);
            }
        }
    }
    return order;
}

void TraceStore::clear() {
    by_source_.clear();
    by_target_.clear();
    edge_count_ = 0;
}

}  // namespace qmr
