// In-memory trace edges: the edges leaving and arriving at each id, in
// insertion order. Nothing is deduplicated.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "qmr/core/trace_edge.h"

namespace qmr {

class TraceStore {
public:
    void add_edge(std::uint64_t from, std::uint64_t to, EdgeType kind, std::uint64_t created_at);

    // Edges of `kind` (an EdgeType code, or EDGE_TYPE_ANY for all) leaving or
    // arriving at `id`, in insertion order. Codes above 4 match nothing.
    std::vector<TraceEdge> edges_out(std::uint64_t id, std::uint8_t kind) const;
    std::vector<TraceEdge> edges_in(std::uint64_t id, std::uint8_t kind) const;

    // Every id reachable from `start` along outgoing edges of `kind`, each
    // once, in no defined order. `start` itself is included only when a cycle
    // leads back to it.
    std::vector<std::uint64_t> reachable(std::uint64_t start, std::uint8_t kind) const;

    // Drops every edge (before the log is replayed again).
    void clear();

    std::uint64_t edge_count() const { return edge_count_; }

private:
    std::unordered_map<std::uint64_t, std::vector<TraceEdge>> by_source_;
    std::unordered_map<std::uint64_t, std::vector<TraceEdge>> by_target_;
    std::uint64_t edge_count_ = 0;
};

}  // namespace qmr
