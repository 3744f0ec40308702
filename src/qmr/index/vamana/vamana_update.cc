// Bringing a saved graph up to date with the cells stored now, with the
// lists a full build would give. Each list is the first max_degree of all
// other nodes under one total order (score, then node index); node order is
// ascending cell id on both sides, so ties between cells rank the same in
// the saved graph and here, whatever nodes came or went in between.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>

#include "qmr/index/vamana/vamana_bound.h"
#include "qmr/index/vamana/vamana_bound_kernel.h"
#include "qmr/index/vamana/vamana_index.h"
#include "qmr/index/vamana/vamana_neighbours.h"
#include "qmr/index/vamana/vamana_score.h"
#include "qmr/retrieval/simd_distance.h"

namespace qmr {

namespace {
constexpr std::size_t kGone = std::numeric_limits<std::size_t>::max();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Nodes scored per pass, interleaved so that they stay in cache while every
// relinked row is scored against them; and rows per kernel call.
constexpr std::size_t kChunkBlocks = 128;
constexpr std::size_t kChunkNodes = kChunkBlocks * F32_LANES;
constexpr std::size_t kRowGroup = 32;
// Offers to kept lists held before they are merged in.
constexpr std::size_t kMaxOffers = std::size_t{1} << 16;

// Kept: in the saved graph, its list carried over and only offered the
// added nodes. Added: not in the saved graph. Relinked: its saved list named
// a node that is gone, so it is scored against every node like an added one.
enum class Role : std::uint8_t { Kept, Added, Relinked };

bool ascending_ids(const std::vector<VamanaNode>& nodes) {
    for (std::size_t i = 1; i < nodes.size(); ++i) {
        if (!(nodes[i - 1].cell_id < nodes[i].cell_id)) return false;
    }
    return true;
}

// An added node that outranks the last entry of a kept node's list.
struct Offer {
    std::size_t kept;
    std::size_t added;
    float score;
};

}  // namespace

bool VamanaIndex::adopt_vectors(VamanaCells& cells) {
    if (nodes_.size() != cells.size()) return false;
    for (const auto& cell : cells) {
        if (!id_to_node_.contains(cell.first)) return false;
    }
    // As many nodes as cells and every cell with a node: no id repeats, and
    // every node is some cell's.
    for (auto& [cell_id, vector] : cells) {
        VamanaNode& node = nodes_[id_to_node_.at(cell_id)];
        node.vector = std::move(vector);
        node.zeros = 0;
    }
    return true;
}

bool VamanaIndex::link_from(const VamanaIndex& saved) {
    const std::size_t n = nodes_.size();
    const std::size_t m = saved.nodes_.size();
    if (n < 2 || m == 0 || dim_ == 0 || saved.dim_ != dim_ || saved.max_degree_ != max_degree_) return false;
    if (n > std::numeric_limits<std::uint32_t>::max()) return false;
    for (const VamanaNode& node : nodes_) {
        if (!node.neighbours.empty() || node.zeros != 0 || node.vector.size() != dim_) return false;
    }
    if (!ascending_ids(nodes_) || !ascending_ids(saved.nodes_)) return false;
    const std::size_t cap = std::min(max_degree_, n - 1);
    const std::size_t saved_cap = std::min(max_degree_, m - 1);
    const auto unlink = [this] {
        for (VamanaNode& node : nodes_) node.neighbours.clear();
        return false;
    };

    // Saved node -> node here, by merging the two ascending id lists.
    std::vector<std::size_t> here(m, kGone);
    std::vector<Role> role(n, Role::Added);
    for (std::size_t i = 0, k = 0; i < n && k < m;) {
        if (nodes_[i].cell_id < saved.nodes_[k].cell_id) {
            ++i;
        } else if (saved.nodes_[k].cell_id < nodes_[i].cell_id) {
            ++k;
        } else {
            here[k++] = i;
            role[i++] = Role::Kept;
        }
    }
    // Kept nodes take their saved lists over, renumbered. A build gives every
    // node saved_cap distinct other nodes; a list that is not so was not
    // written by one.
    std::vector<std::size_t> seen(n, kGone);
    for (std::size_t k = 0; k < m; ++k) {
        const std::size_t i = here[k];
        if (i == kGone) continue;
        const std::vector<std::size_t>& listed = saved.nodes_[k].neighbours;
        if (listed.size() != saved_cap) return unlink();
        std::vector<std::size_t>& list = nodes_[i].neighbours;
        for (std::size_t nb : listed) {
            if (nb == k) return unlink();
            const std::size_t j = here[nb];
            if (j == kGone) {
                role[i] = Role::Relinked;
                continue;
            }
            if (seen[j] == i) return unlink();
            seen[j] = i;
            list.push_back(j);
        }
        if (role[i] == Role::Relinked) list.clear();
    }
    std::vector<std::size_t> rows;
    bool any_added = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (role[i] == Role::Kept) continue;
        rows.push_back(i);
        any_added = any_added || role[i] == Role::Added;
    }
    // Relinking scores rows x n pairs; a build scores n x n / 2.
    if (rows.size() * 2 > n) return unlink();
    if (rows.empty()) return true;

    // Each relinked row against every node, a chunk of nodes at a time. A
    // row fills its own list from scratch; an added row is also offered to
    // each kept node it outranks the last entry of. A pair is scored exactly
    // only when its bound, from integer dot products of quantized vectors,
    // reaches the row's floor or the kept node's: a score below its bound is
    // below both, and could enter neither list.
    const std::size_t n_rows = rows.size();
    const std::size_t pairs = (dim_ + 1) / 2;
    std::vector<std::int16_t> row_q(n_rows * 2 * pairs);
    std::vector<vamana::BoundTerms> row_terms(n_rows);
    std::vector<float> row_factors(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
        row_terms[r] = vamana::quantize_for_bound(nodes_[rows[r]].vector.data(), dim_, pairs, &row_q[r * 2 * pairs]);
        row_factors[r] = vamana::rounding_factor(row_terms[r], dim_);
    }
    vamana::NeighbourSelectors sel(n_rows, n_rows, cap);
    std::vector<std::int16_t> blocks(kChunkNodes * 2 * pairs);
    std::vector<std::int16_t> column_q(2 * pairs);
    std::vector<float> col_scale(kChunkNodes), col_term(kChunkNodes), col_norm(kChunkNodes);
    const vamana::BoundColumns cols{col_scale.data(), col_term.data(), col_norm.data()};
    std::vector<std::int32_t> dots(kRowGroup * kChunkNodes);
    std::vector<float> bounds(kChunkNodes);
    std::vector<std::uint8_t> masks(kChunkBlocks);
    // The score of a kept node's last entry (-inf while its list has room),
    // +inf for the other nodes of the chunk; and +inf for all, for rows that
    // are offered to no list.
    std::vector<float> floors(kChunkNodes);
    const std::vector<float> closed(kChunkNodes, kInf);
    std::vector<Offer> offers;

    const auto floor_of = [&](std::size_t j) {
        const std::vector<std::size_t>& list = nodes_[j].neighbours;
        if (list.size() < cap) return -kInf;
        return vamana::similarity(nodes_[j], nodes_[list.back()]);
    };
    // Merges the offers into the kept lists. Each offer goes to its place by
    // a binary search over the list; the scores of list entries are computed
    // only as the search needs them.
    struct Entry {
        std::size_t node;
        float score;
        bool scored;
    };
    std::vector<Entry> entries;
    const auto merge_offers = [&](std::size_t c0) {
        std::sort(offers.begin(), offers.end(), [](const Offer& a, const Offer& b) { return a.kept < b.kept; });
        for (std::size_t o = 0; o < offers.size();) {
            const std::size_t j = offers[o].kept;
            const auto score_of = [&](Entry& e) {
                if (!e.scored) e = {e.node, vamana::similarity(nodes_[j], nodes_[e.node]), true};
                return e.score;
            };
            std::vector<std::size_t>& list = nodes_[j].neighbours;
            entries.clear();
            for (std::size_t nb : list) entries.push_back({nb, 0.0f, false});
            for (; o < offers.size() && offers[o].kept == j; ++o) {
                const Offer& offer = offers[o];
                std::size_t lo = 0, hi = entries.size();
                while (lo < hi) {
                    const std::size_t mid = (lo + hi) / 2;
                    Entry& e = entries[mid];
                    if (vamana::neighbour_before(score_of(e), e.node, offer.score, offer.added)) {
                        lo = mid + 1;
                    } else {
                        hi = mid;
                    }
                }
                if (lo >= cap) continue;
                entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(lo), {offer.added, offer.score, true});
                if (entries.size() > cap) entries.pop_back();
            }
            list.clear();
            for (const Entry& e : entries) list.push_back(e.node);
            floors[j - c0] = list.size() < cap ? -kInf : score_of(entries.back());
        }
        offers.clear();
    };

    for (std::size_t c0 = 0; c0 < n; c0 += kChunkNodes) {
        const std::size_t c1 = std::min(n, c0 + kChunkNodes);
        const std::size_t n_blocks = (c1 - c0 + F32_LANES - 1) / F32_LANES;
        // Lanes past the last node hold zeros and are never read.
        std::fill(blocks.begin(), blocks.begin() + n_blocks * 2 * pairs * F32_LANES, std::int16_t{0});
        for (std::size_t j = c0; j < c1; ++j) {
            const vamana::BoundTerms t = vamana::quantize_for_bound(nodes_[j].vector.data(), dim_, pairs, column_q.data());
            col_scale[j - c0] = t.scale;
            col_term[j - c0] = t.col_term;
            col_norm[j - c0] = t.norm;
            std::int16_t* base = blocks.data() + ((j - c0) / F32_LANES) * 2 * pairs * F32_LANES + 2 * ((j - c0) % F32_LANES);
            for (std::size_t p = 0; p < pairs; ++p) {
                base[p * 2 * F32_LANES] = column_q[2 * p];
                base[p * 2 * F32_LANES + 1] = column_q[2 * p + 1];
            }
        }
        if (any_added) {
            // The last entries are nodes anywhere in memory: their vectors are
            // fetched a few nodes ahead.
            constexpr std::size_t kAhead = 4;
            const auto prefetch = [&](std::size_t j) {
                if (j >= c1 || role[j] != Role::Kept || nodes_[j].neighbours.size() < cap) return;
                const float* v = nodes_[nodes_[j].neighbours.back()].vector.data();
                for (std::size_t d = 0; d < dim_; d += 16) __builtin_prefetch(v + d);
            };
            for (std::size_t j = c0; j < std::min(c1, c0 + kAhead); ++j) prefetch(j);
            for (std::size_t j = c0; j < c1; ++j) {
                prefetch(j + kAhead);
                floors[j - c0] = role[j] == Role::Kept ? floor_of(j) : kInf;
            }
        }
        for (std::size_t g0 = 0; g0 < n_rows; g0 += kRowGroup) {
            const std::size_t g = std::min(kRowGroup, n_rows - g0);
            vamana::dot_i16_rows_blocks(&row_q[g0 * 2 * pairs], g, pairs, blocks.data(), n_blocks, dots.data());
            for (std::size_t r = 0; r < g; ++r) {
                const std::size_t slot = g0 + r;
                const std::size_t i = rows[slot];
                const bool added = role[i] == Role::Added;
                vamana::bound_masks(dots.data() + r * n_blocks * F32_LANES, n_blocks, row_terms[slot],
                                    row_factors[slot], cols, sel.floor(slot), added ? floors.data() : closed.data(),
                                    bounds.data(), masks.data());
                for (std::size_t b = 0; b < n_blocks; ++b) {
                    for (unsigned bits = masks[b]; bits != 0; bits &= bits - 1) {
                        const std::size_t l = static_cast<std::size_t>(std::countr_zero(bits));
                        const std::size_t j = c0 + b * F32_LANES + l;
                        if (j >= c1 || j == i) continue;
                        // The row's floor rises as the chunk goes on.
                        const float u = bounds[b * F32_LANES + l];
                        const bool to_column = added && role[j] == Role::Kept;
                        if (!sel.may_take(slot, u) && !(to_column && !(u < floors[j - c0]))) continue;
                        const float s = vamana::similarity(nodes_[i], nodes_[j]);
                        if (sel.may_take(slot, s)) sel.offer(slot, j, s);
                        if (!to_column) continue;
                        const std::vector<std::size_t>& list = nodes_[j].neighbours;
                        if (list.size() < cap || vamana::neighbour_before(s, i, floors[j - c0], list.back())) {
                            offers.push_back({j, i, s});
                        }
                    }
                }
            }
            if (offers.size() >= kMaxOffers) merge_offers(c0);
        }
        merge_offers(c0);
    }
    for (std::size_t slot = 0; slot < n_rows; ++slot) sel.take(slot, nodes_[rows[slot]].neighbours);
    return true;
}

}  // namespace qmr
