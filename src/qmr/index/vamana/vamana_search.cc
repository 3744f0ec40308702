#include <algorithm>
#include <cstdint>

#include "qmr/core/saturating.h"
#include "qmr/index/vamana/vamana_index.h"
#include "qmr/index/vamana/vamana_score.h"
#include "qmr/retrieval/key_view.h"

namespace qmr {

namespace {
// Searches over fewer nodes than this start from the entry alone.
constexpr std::size_t kNodesPerStart = 100;
constexpr std::size_t kMaxStarts = 10;
}  // namespace

std::vector<VamanaCandidate> VamanaIndex::beam_search(std::span<const float> query, std::size_t list_size) const {
    std::vector<VamanaCandidate> list;
    const std::size_t n = nodes_.size();
    if (n == 0) return list;

    vamana::NodeScorer scorer(query, *this);
    std::vector<std::uint8_t> visited(n, 0);
    auto visit = [&](std::size_t node) {
        if (visited[node]) return false;
        visited[node] = 1;
        return true;
    };
    std::vector<std::size_t> fresh;  // nodes to score and append, in order
    std::vector<float> scores;
    auto append_fresh = [&] {
        scores.resize(fresh.size());
        scorer.score(fresh, scores.data());
        for (std::size_t i = 0; i < fresh.size(); ++i) list.push_back({fresh[i], scores[i], false});
    };

    // Start nodes: the entry, then evenly spaced nodes on large graphs.
    const std::size_t starts = n < kNodesPerStart ? 1 : std::min(n / kNodesPerStart, kMaxStarts);
    const std::size_t stride = n / starts;
    for (std::size_t s = 0; s < starts; ++s) {
        const std::size_t node = s == 0 ? entry_.value_or(0) : stride * s;
        if (visit(node)) fresh.push_back(node);
    }
    append_fresh();

    const auto by_score = [](const VamanaCandidate& a, const VamanaCandidate& b) {
        return score_ranks_before(a.score, b.score);
    };
    bool sorted = false;  // the start nodes come in start order
    for (;;) {
        // The best unexpanded candidate; among equal scores the later one.
        VamanaCandidate* pick = nullptr;
        for (VamanaCandidate& c : list) {
            if (c.expanded) continue;
            if (pick == nullptr || !(pick->score > c.score)) pick = &c;
        }
        if (pick == nullptr) break;
        pick->expanded = true;
        fresh.clear();
        for (std::size_t nb : links_.of(pick->node)) {
            if (visit(nb)) fresh.push_back(nb);
        }
        const std::size_t old = list.size();
        append_fresh();
        // A stable sort of the whole list. After the first round the old
        // part is sorted already, so sorting the new tail and merging it
        // behind equal old entries gives the same order.
        if (sorted) {
            std::stable_sort(list.begin() + static_cast<std::ptrdiff_t>(old), list.end(), by_score);
            std::inplace_merge(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(old), list.end(), by_score);
        } else {
            std::stable_sort(list.begin(), list.end(), by_score);
            sorted = true;
        }
        if (list.size() > list_size) list.resize(list_size);
    }
    return list;
}

std::vector<SearchHit> VamanaIndex::search(std::span<const float> query, std::size_t k,
                                           std::optional<OwnerId>) const {
    std::vector<SearchHit> hits;
    if (nodes_.empty()) return hits;
    const std::vector<float> pooled = pool_key(query);
    // Saturating: k may be anything the caller passes.
    const auto cands = beam_search(pooled, saturating_mul(2, std::max(k, max_degree_)));
    const std::size_t take = std::min(k, cands.size());
    hits.reserve(take);
    for (std::size_t i = 0; i < take; ++i) hits.push_back({nodes_[cands[i].node].cell_id, 0, cands[i].score});
    return hits;
}

std::vector<SearchHit> VamanaIndex::search_filtered(std::span<const float> query, std::size_t k,
                                                    std::optional<OwnerId> owner, const CellIdSet*,
                                                    const KeyFetcher*) const {
    return search(query, k, owner);
}

}  // namespace qmr
