// Bringing a saved graph up to date with the cells stored now, with the
// lists a full build would give. Each list is the first max_degree of all
// other nodes under one total order (score, then node index); node order is
// ascending cell id on both sides, so ties between cells rank the same in
// the saved graph and here, whatever nodes came or went in between.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include "qmr/core/cache_line_allocator.h"
#include "qmr/core/page_stock.h"
#include "qmr/index/vamana/vamana_bound.h"
#include "qmr/index/vamana/vamana_bound_kernel.h"
#include "qmr/index/vamana/vamana_index.h"
#include "qmr/index/vamana/vamana_neighbours.h"
#include "qmr/index/vamana/vamana_score.h"
#include "qmr/index/vamana/vamana_tile_kernel.h"
#include "qmr/retrieval/simd_distance.h"

namespace qmr {

namespace {

constexpr std::uint32_t kGone32 = std::numeric_limits<std::uint32_t>::max();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::size_t kRoom = std::numeric_limits<std::size_t>::max();

// Nodes scored per pass, quantized and interleaved so that they stay in
// cache while every relinked row is scored against them; rows per kernel
// call; offers to kept lists held before they are merged in (a merge raises
// the floors, so that fewer offers follow).
constexpr std::size_t kChunkBlocks = 128;
constexpr std::size_t kChunkNodes = kChunkBlocks * F32_LANES;
constexpr std::size_t kRowGroup = 32;
constexpr std::size_t kMaxOffers = 512;
// The nodes an update scores exactly against every row before any bound
// applies: enough for a list's floor to rule out most pairs from the rest
// of the first chunk on, few enough to cost little. A whole number of the
// kernel's blocks of either width.
constexpr std::size_t kSeedNodes = 256;
static_assert(kSeedNodes % vamana::BOUND_WIDE_LANES == 0 && kSeedNodes < kChunkNodes);

// Float arrays whose pages come from an open PageStock where it holds
// some, and go back to it (else to the system) with this.
class StockedArrays {
public:
    StockedArrays() = default;
    StockedArrays(const StockedArrays&) = delete;
    StockedArrays& operator=(const StockedArrays&) = delete;
    ~StockedArrays() {
        for (const PageStock::Taken& t : taken_) PageStock::give(t.data, t.bytes, t.bytes);
    }

    // A new array of n floats, unset.
    float* add(std::size_t n) {
        const std::size_t page = PageStock::page_size();
        taken_.reserve(taken_.size() + 1);
        taken_.push_back(PageStock::take((n * sizeof(float) + page - 1) / page * page, false));
        return static_cast<float*>(taken_.back().data);
    }

private:
    std::vector<PageStock::Taken> taken_;
};

// Kept: in the saved graph, its list carried over and only offered the
// added nodes. Added: not in the saved graph. Relinked: its saved list named
// a node that is gone, so it is scored against every node like an added one.
enum class Role : std::uint8_t { Kept, Added, Relinked };

bool ascending_ids(const VamanaNodes& nodes) {
    for (std::size_t i = 1; i < nodes.size(); ++i) {
        if (!(nodes[i - 1].cell_id < nodes[i].cell_id)) return false;
    }
    return true;
}

// Gives every node here that the saved graph holds its saved list,
// renumbered, and returns each node's role; nothing when a saved list is
// not saved_cap distinct other nodes, as every build writes them. Both node
// lists are in ascending cell id order. The saved lists are renumbered
// into `links`, whose rows hold as many entries as a kept list can have
// (distinct other nodes here, no more than saved_cap).
std::optional<std::vector<Role>> carry_lists(const VamanaNodes& saved,
                                             const vamana::NeighbourTable& saved_links, std::size_t saved_cap,
                                             const VamanaNodes& nodes, vamana::NeighbourTable& links) {
    const std::size_t n = nodes.size();
    const std::size_t m = saved.size();
    // 32-bit indices (link_from takes no more nodes), so that the table,
    // read at random, stays in cache.
    std::vector<std::uint32_t> here(m, kGone32);
    std::vector<Role> role(n, Role::Added);
    // Whether every saved node is here at its saved index, as when cells
    // were only added above the saved ones: then no lookup is needed.
    std::size_t in_place = 0;
    for (std::size_t i = 0, k = 0; i < n && k < m;) {
        if (nodes[i].cell_id < saved[k].cell_id) {
            ++i;
        } else if (saved[k].cell_id < nodes[i].cell_id) {
            ++k;
        } else {
            in_place += i == k;
            here[k++] = static_cast<std::uint32_t>(i);
            role[i++] = Role::Kept;
        }
    }
    const bool same_index = in_place == m;
    // The list each node was last seen in, to find one listed twice.
    std::vector<std::uint32_t> seen_in(n, kGone32);
    for (std::size_t k = 0; k < m; ++k) {
        const std::uint32_t i = here[k];
        if (i == kGone32) continue;
        const std::span<const std::uint32_t> list = saved_links.of(k);
        if (list.size() != saved_cap) return std::nullopt;
        // Entries still here, renumbered; a list that loses one is dropped.
        std::uint32_t* out = links.row(i);
        std::size_t kept = 0;
        for (std::size_t t = 0; t < list.size(); ++t) {
            const std::size_t nb = list[t];
            if (nb == k) return std::nullopt;
            const std::uint32_t j = same_index ? static_cast<std::uint32_t>(nb) : here[nb];
            if (j == kGone32) {
                role[i] = Role::Relinked;
                continue;
            }
            if (seen_in[j] == i) return std::nullopt;
            seen_in[j] = i;
            out[kept++] = j;
        }
        if (role[i] == Role::Kept) links.set_count(i, kept);
    }
    return role;
}

// Scores each relinked row against every node, a chunk of nodes at a time.
// A row fills its own list from scratch; an added row is also offered to
// each kept node whose last entry it outranks. The first kSeedNodes nodes
// are scored exactly, every pair, which fills each row's list so that its
// floor is known. From there on a pair is scored exactly only when its
// bound, from integer dot products of quantized vectors, reaches the row's
// floor or the kept node's: a score below its bound is below both, and
// could enter neither list. Exact scores of single pairs are taken
// PAIR_LANES at a time.
//
// A full build (every node a row, none kept) scores each pair once and
// offers it to both nodes: the first chunk against every node exactly, which
// fills every list, then each later chunk only against the rows below its
// end, pairs above the diagonal, their bounds held to both nodes' floors.
class Relinker {
public:
    // Every node a row, filling every list from scratch.
    struct Full {};

    Relinker(const KeyBlocks& keys, std::size_t n, vamana::NeighbourTable& links, std::size_t dim, std::size_t cap,
             const std::vector<Role>& role, std::vector<std::size_t> rows)
        : Relinker(keys, n, links, dim, cap, role, std::move(rows), false) {}
    Relinker(const KeyBlocks& keys, std::size_t n, vamana::NeighbourTable& links, std::size_t dim, std::size_t cap,
             const std::vector<Role>& role, Full)
        : Relinker(keys, n, links, dim, cap, role, every_node(n), true) {}

    // After run(), for an update: the node closest to the centroid of all
    // nodes, chosen as VamanaIndex::compute_entry chooses it.
    std::size_t entry() const { return entry_; }

    void run() {
        const std::size_t n = n_;
        for (std::size_t c0 = 0, c1 = 0; c0 < n; c0 = c1) {
            // Chunks end at whole multiples of kChunkNodes; an update's
            // first ends early, after the nodes scored exactly.
            c1 = std::min(n, c0 == 0 && !full_ ? kSeedNodes : (c0 / kChunkNodes + 1) * kChunkNodes);
            if (any_added_) load_floors(c0, c1);
            if (c0 == 0) {
                score_exact(c0, c1);
                if (!full_) score_entry(c0, c1);
            } else {
                load_chunk(c0, c1);
                if (!full_) score_entry(c0, c1);
                least_col_floor_ = any_added_ ? least_floor(floors_.data(), c1 - c0) : kInf;
                // A full build's rows of the first chunk met every node in it.
                const std::size_t g_begin = full_ ? kChunkNodes : 0;
                const std::size_t g_end = full_ ? c1 : rows_.size();
                for (std::size_t g0 = g_begin; g0 < g_end; g0 += kRowGroup) {
                    score_rows(c0, c1, g0, std::min(kRowGroup, g_end - g0));
                    if (offers_.size() >= kMaxOffers) merge_offers(c0);
                }
                score_pending(c0);
            }
            merge_offers(c0, true);
        }
        for (std::size_t slot = 0; slot < rows_.size(); ++slot) {
            links_.set_count(rows_[slot], sel_.take(slot, links_.row(rows_[slot])));
        }
    }

private:
    static std::vector<std::size_t> every_node(std::size_t n) {
        std::vector<std::size_t> rows(n);
        for (std::size_t i = 0; i < n; ++i) rows[i] = i;
        return rows;
    }

    Relinker(const KeyBlocks& keys, std::size_t n, vamana::NeighbourTable& links, std::size_t dim, std::size_t cap,
             const std::vector<Role>& role, std::vector<std::size_t> rows, bool full)
        : full_(full),
          n_(n),
          keys_(keys),
          links_(links),
          dim_(dim),
          padded_((dim + vamana::BOUND_PAD - 1) / vamana::BOUND_PAD * vamana::BOUND_PAD),
          cap_(cap),
          role_(role),
          rows_(std::move(rows)),
          row_q_(rows_.size() * padded_),
          row_terms_(rows_.size()),
          row_factors_(rows_.size()),
          // A full build's floors are read as the columns' too, a block at a time.
          sel_(rows_.size(), (rows_.size() + F32_LANES - 1) / F32_LANES * F32_LANES, cap),
          blocks_(kChunkNodes * padded_),
          column_q_(F32_LANES * padded_),
          col_scale_(kChunkNodes),
          col_term_(kChunkNodes),
          col_norm_(kChunkNodes),
          col_excess_(kChunkNodes),
          dots_(kRowGroup * kChunkNodes),
          least_(kRowGroup),
          // Room for the word read past the last row's bits.
          reach_(kRowGroup * kChunkBlocks + 8, 0),
          floors_(kChunkNodes),
          col_last_(kChunkNodes, kRoom),
          closed_(kChunkNodes, kInf) {
        gather_values(keys);
        for (std::size_t r = 0; r < rows_.size(); ++r) {
            const float* v = vec_[rows_[r]];
            row_terms_[r] = vamana::quantize_for_bound(v, dim_, padded_, column_q_.data(), levels_);
            for (std::size_t k = 0; k < padded_; ++k) {
                row_q_[r * padded_ + k] = static_cast<std::uint8_t>(column_q_[k] + row_offset_);
            }
            row_factors_[r] = vamana::rounding_factor(row_terms_[r], dim_);
            any_added_ = !full_ && (any_added_ || role_[rows_[r]] == Role::Added);
        }
    }

    // An added node that outranks the last entry of a kept node's list.
    struct Offer {
        std::size_t kept;
        std::size_t added;
        float score;
    };
    // A list entry whose score is computed when first needed.
    struct Entry {
        std::size_t node;
        float score;
        bool scored;
    };
    // A pair whose bound passed, waiting to be scored exactly (slot: a
    // row's; or a kept node's index, for its floor).
    struct Pending {
        std::size_t slot;
        std::size_t node;
    };

    // Every row against nodes c0 .. c1, all pairs scored exactly by the f32
    // block kernel, eight rows at a time.
    void score_exact(std::size_t c0, std::size_t c1) {
        const std::size_t n_blocks = (c1 - c0 + F32_LANES - 1) / F32_LANES;
        const std::size_t stride = dim_ * F32_LANES;
        // Lanes past the last node or row are zeros; their scores are not read.
        std::vector<float> columns(n_blocks * stride, 0.0f), rows(stride), scores(F32_LANES * n_blocks * F32_LANES);
        for (std::size_t j = c0; j < c1; ++j) interleave(vec_[j], columns.data(), j - c0);
        for (std::size_t g0 = 0; g0 < rows_.size(); g0 += F32_LANES) {
            const std::size_t g = std::min(F32_LANES, rows_.size() - g0);
            std::fill(rows.begin(), rows.end(), 0.0f);
            for (std::size_t r = 0; r < g; ++r) interleave(vec_[rows_[g0 + r]], rows.data(), r);
            vamana::dot_block_blocks(rows.data(), columns.data(), dim_, n_blocks, scores.data());
            for (std::size_t r = 0; r < g; ++r) {
                const std::size_t slot = g0 + r, i = rows_[slot];
                const float* row = scores.data() + r * n_blocks * F32_LANES;
                // Only scores that could enter the row's list or a kept
                // node's (at or above a floor, or NaN) are taken. A full
                // build takes each pair within the chunk once, above the
                // diagonal.
                const float* col_floors = full_                     ? sel_.floors() + c0
                                          : role_[i] == Role::Added ? floors_.data()
                                                                    : closed_.data();
                for (std::size_t j = full_ && i < c1 ? i + 1 : c0; j < c1; ++j) {
                    const float s = row[j - c0];
                    if ((sel_.may_take(slot, s) || !(s < col_floors[j - c0])) && j != i) take_score(slot, j, s, c0);
                }
            }
            if (offers_.size() >= kMaxOffers) merge_offers(c0);
        }
    }

    // Every node's values, node after node, out of the interleaved key
    // blocks: the pairs scored one by one read a node's values at random,
    // which one array per run of blocks serves from few cache lines each.
    // Each block's rows are added to the centroid while they are at hand.
    void gather_values(const KeyBlocks& keys) {
        centroid_.assign(dim_, 0.0f);
        vec_.resize(n_);
        const float count = static_cast<float>(n_);
        const std::size_t stride = dim_ * F32_LANES;
        keys.for_each_run([&](std::size_t first, const float* blocks, std::size_t n_blocks) {
            // Pages an open stock holds are taken first; the rest come fresh
            // from the system, touched once, by the copy.
            const std::size_t slots = std::min(n_blocks * F32_LANES, n_ - std::min(n_, first));
            if (slots == 0) return;
            float* values = values_.add(slots * dim_);
            for (std::size_t i = 0; i < slots; ++i) vec_[first + i] = values + i * dim_;
            for (std::size_t b = 0; b < n_blocks; ++b) {
                const std::size_t lanes = std::min(F32_LANES, slots - std::min(slots, b * F32_LANES));
                float* rows = values + b * F32_LANES * dim_;
                if (lanes == F32_LANES) {
                    vamana::blocks_to_rows(blocks + b * stride, 1, dim_, rows);
                } else {
                    // A last block with lanes past n_.
                    for (std::size_t j = 0; j < dim_; ++j) {
                        const float* src = blocks + b * stride + j * F32_LANES;
                        for (std::size_t l = 0; l < lanes; ++l) rows[l * dim_ + j] = src[l];
                    }
                }
                for (std::size_t l = 0; l < lanes; ++l) {
                    vamana::add_quotients(centroid_.data(), rows + l * dim_, dim_, count);
                }
            }
        });
    }

    // Nodes c0 .. c1 (c0 a whole number of key blocks) scored against the
    // centroid straight from their key blocks, which the chunk's
    // quantization has just read: the sum over nodes, in node order, of
    // their values divided by the node count, as compute_entry sums it. Each
    // lane of the block kernel sums in element order from 0, as
    // compute_entry's scores are summed, and the nodes come in node order:
    // the first best is kept, NaN never wins, and node 0 stays when nothing
    // beats -inf.
    void score_entry(std::size_t c0, std::size_t c1) {
        constexpr std::size_t kPair = 2 * F32_LANES;
        float out[kPair];
        for (std::size_t b0 = c0; b0 < c1; b0 += kPair) {
            const std::size_t count = std::min(kPair, c1 - b0);
            // Two blocks in one call where they lie side by side (the
            // kernel keeps two sums in flight then).
            const std::size_t n_blocks = (count + F32_LANES - 1) / F32_LANES;
            const bool adjacent =
                n_blocks == 2 && keys_.slot_data(b0 + F32_LANES) == keys_.slot_data(b0) + dim_ * F32_LANES;
            for (std::size_t b = 0; b < n_blocks; b += adjacent ? 2 : 1) {
                dot_f32_blocks(centroid_.data(), keys_.slot_data(b0 + b * F32_LANES), dim_, adjacent ? 2 : 1,
                               out + b * F32_LANES);
            }
            for (std::size_t p = 0; p < count; ++p) {
                if (out[p] > entry_score_) {
                    entry_ = b0 + p;
                    entry_score_ = out[p];
                }
            }
        }
    }

    // Asks for the cache lines of a node's values ahead of their use.
    void prefetch(const float* v) const {
        for (std::size_t d = 0; d < dim_; d += 16) __builtin_prefetch(v + d);
    }

    // Vector v into lane `lane` of interleaved f32 blocks.
    void interleave(const float* v, float* blocks, std::size_t lane) const {
        float* base = blocks + (lane / F32_LANES) * dim_ * F32_LANES + lane % F32_LANES;
        for (std::size_t d = 0; d < dim_; ++d) base[d * F32_LANES] = v[d];
    }

    // Nodes c0 .. c1 (c0 a whole number of key blocks) quantized into
    // interleaved blocks, with their bound terms, straight from the key
    // blocks. Lanes past the last node hold zeros; their dots are not read.
    void load_chunk(std::size_t c0, std::size_t c1) {
        const std::size_t lanes = vamana::bound_block_lanes();
        const std::size_t n_whole = (c1 - c0 + lanes - 1) / lanes;
        // Every lane before the last block is written below.
        std::fill(blocks_.begin() + (n_whole - 1) * padded_ * lanes, blocks_.begin() + n_whole * padded_ * lanes,
                  std::int8_t{0});
        col_max_ = {};
        vamana::BoundTerms terms[F32_LANES];
        for (std::size_t b0 = c0; b0 < c1; b0 += F32_LANES) {
            // The block two on is fetched meanwhile, so that its loads never wait.
            const std::size_t ahead = b0 + 2 * F32_LANES;
            const float* next = ahead < c1 ? keys_.slot_data(ahead) : nullptr;
            const std::size_t n = std::min(F32_LANES, c1 - b0);
            // A whole block goes to its place at once; the last, short one
            // lane by lane, so that the lanes past the last node stay zero.
            if (n == F32_LANES) {
                vamana::quantize_into_blocks(keys_.slot_data(b0), dim_, padded_, b0 - c0, lanes, blocks_.data(),
                                             column_q_.data(), terms, levels_, next);
            } else {
                vamana::quantize_block_for_bound(keys_.slot_data(b0), dim_, padded_, column_q_.data(), terms, levels_);
                for (std::size_t l = 0; l < n; ++l) {
                    vamana::place_in_blocks(column_q_.data() + l * padded_, padded_, b0 + l - c0, lanes,
                                            blocks_.data());
                }
            }
            for (std::size_t l = 0; l < n; ++l) {
                const vamana::BoundTerms& t = terms[l];
                const std::size_t k = b0 + l - c0;
                col_scale_[k] = t.scale;
                col_term_[k] = t.col_term;
                col_norm_[k] = t.norm;
                col_excess_[k] = row_offset_ * t.q_sum;
                col_max_.scale = std::max(col_max_.scale, t.scale);
                col_max_.col_term = std::max(col_max_.col_term, t.col_term);
                col_max_.norm = std::max(col_max_.norm, t.norm);
            }
        }
    }

    // The score of each kept node's last entry (-inf while its list has
    // room), +inf for the other nodes, which take no offers. The last
    // entries are nodes anywhere in memory: the pairs are listed first, and
    // their vectors fetched a batch ahead of the batch being scored.
    void load_floors(std::size_t c0, std::size_t c1) {
        floor_pairs_.clear();
        for (std::size_t j = c0; j < c1; ++j) {
            const std::span<const std::uint32_t> list = links_.of(j);
            col_last_[j - c0] = kRoom;
            if (role_[j] != Role::Kept) {
                floors_[j - c0] = kInf;
            } else if (list.size() < cap_) {
                floors_[j - c0] = -kInf;
            } else {
                col_last_[j - c0] = list.back();
                floor_pairs_.push_back({j, list.back()});
            }
        }
        constexpr std::size_t kLanes = vamana::PAIR_LANES;
        const auto prefetch_batch = [&](std::size_t p0) {
            for (std::size_t p = p0; p < std::min(p0 + kLanes, floor_pairs_.size()); ++p) {
                prefetch(vec_[floor_pairs_[p].node]);
            }
        };
        prefetch_batch(0);
        for (std::size_t p0 = 0; p0 < floor_pairs_.size(); p0 += kLanes) {
            prefetch_batch(p0 + kLanes);
            const std::size_t count = std::min(kLanes, floor_pairs_.size() - p0);
            const float* a[kLanes];
            const float* b[kLanes];
            for (std::size_t p = 0; p < kLanes; ++p) {
                const Pending& e = floor_pairs_[p0 + (p < count ? p : 0)];
                a[p] = vec_[e.slot];
                b[p] = vec_[e.node];
            }
            float out[kLanes];
            vamana::dot_pairs(a, b, dim_, out);
            for (std::size_t p = 0; p < count; ++p) floors_[floor_pairs_[p0 + p].slot - c0] = out[p];
        }
    }

    // The lowest of the first n floors (NaN if any is NaN).
    static float least_floor(const float* floors, std::size_t n) {
        float least = kInf;
        for (std::size_t k = 0; k < n; ++k) {
            if (std::isnan(floors[k])) return floors[k];
            least = std::min(least, floors[k]);
        }
        return least;
    }

    // Rows g0 .. g0 + g against nodes c0 .. c1.
    void score_rows(std::size_t c0, std::size_t c1, std::size_t g0, std::size_t g) {
        const std::size_t n_blocks = (c1 - c0 + F32_LANES - 1) / F32_LANES;
        // The columns' floors: a full build's own, which rise as rows are
        // offered to them; else a kept node's for an added row.
        const float full_least = full_ ? least_floor(sel_.floors() + c0, c1 - c0) : kInf;
        for (std::size_t slot = g0; slot < g0 + g; ++slot) {
            // The lowest floor any pair of this row must reach, and so the
            // least product that can reach it against any column of the
            // chunk. Floors only rise, so the row's floor as it is now holds
            // for every pair of it below.
            const float row_floor = sel_.floor(slot);
            const float col_floor = full_ ? full_least : role_[rows_[slot]] == Role::Added ? least_col_floor_ : kInf;
            const float floor = std::isnan(row_floor) || std::isnan(col_floor)
                                    ? std::numeric_limits<float>::quiet_NaN()
                                    : std::min(row_floor, col_floor);
            least_[slot - g0] = vamana::bound_threshold(row_terms_[slot], row_factors_[slot], col_max_, floor);
        }
        const vamana::ReachTest test{col_excess_.data(), col_scale_.data(), least_.data()};
        vamana::dot_u8i8_rows_blocks(&row_q_[g0 * padded_], g, padded_, blocks_.data(), n_blocks, test, dots_.data(),
                                     reach_.data());
        for (std::size_t slot = g0; slot < g0 + g; ++slot) {
            const std::size_t i = rows_[slot];
            const bool added = role_[i] == Role::Added;
            const std::int32_t* dots = dots_.data() + (slot - g0) * n_blocks * F32_LANES;
            const std::uint8_t* reach = reach_.data() + (slot - g0) * n_blocks;
            // Nearly every pair falls short of the least product: the bits
            // are scanned eight blocks at a time, as one word (bits past the
            // last node, or of the next row, are passed over).
            for (std::size_t w = 0; w < n_blocks; w += 8) {
                std::uint64_t bits;
                std::memcpy(&bits, reach + w, sizeof bits);
                for (; bits != 0; bits &= bits - 1) {
                    const std::size_t j = c0 + w * F32_LANES + static_cast<std::size_t>(std::countr_zero(bits));
                    if (j < c1 && (full_ ? j > i : j != i)) consider(slot, added, j, c0, dots[j - c0]);
                }
            }
        }
    }

    // Row slot's pair with node j (integer dot `dot`), whose product
    // reached the row's least product: kept for exact scoring when its
    // bound reaches the row's floor or the column's.
    void consider(std::size_t slot, bool added, std::size_t j, std::size_t c0, std::int32_t dot) {
        const std::size_t k = j - c0;
        const vamana::BoundTerms col{col_scale_[k], 0.0f, col_term_[k], col_norm_[k]};
        const float u = vamana::upper_bound(row_terms_[slot], row_factors_[slot], col, dot - col_excess_[k]);
        const bool to_column = added && role_[j] == Role::Kept;
        if (!sel_.may_take(slot, u) && !(to_column && !(u < floors_[j - c0])) && !(full_ && sel_.may_take(j, u))) {
            return;
        }
        // Both vectors are fetched while the rest of the batch is found.
        prefetch(vec_[j]);
        if (pending_count_ == 0 || pending_[pending_count_ - 1].slot != slot) prefetch(vec_[rows_[slot]]);
        pending_[pending_count_++] = {slot, j};
        if (pending_count_ == vamana::PAIR_LANES) score_pending(c0);
    }

    // The pending pairs scored exactly and taken.
    void score_pending(std::size_t c0) {
        if (pending_count_ == 0) return;
        const float* a[vamana::PAIR_LANES];
        const float* b[vamana::PAIR_LANES];
        for (std::size_t p = 0; p < vamana::PAIR_LANES; ++p) {
            const Pending& e = pending_[p < pending_count_ ? p : 0];
            a[p] = vec_[rows_[e.slot]];
            b[p] = vec_[e.node];
        }
        float out[vamana::PAIR_LANES];
        vamana::dot_pairs(a, b, dim_, out);
        const std::size_t count = pending_count_;
        pending_count_ = 0;
        for (std::size_t p = 0; p < count; ++p) take_score(pending_[p].slot, pending_[p].node, out[p], c0);
    }

    // The exact score s of row slot against node j (in the chunk at c0):
    // offered to the row's list, and kept as an offer to j's list when the
    // row is added, j is kept, and s outranks j's last entry.
    void take_score(std::size_t slot, std::size_t j, float s, std::size_t c0) {
        if (sel_.may_take(slot, s)) sel_.offer(slot, j, s);
        const std::size_t i = rows_[slot];
        if (full_) {
            // Slots are nodes: the pair is offered to the column too.
            if (sel_.may_take(j, s)) sel_.offer(j, i, s);
            return;
        }
        if (role_[i] != Role::Added || role_[j] != Role::Kept) return;
        const std::size_t last = col_last_[j - c0];
        if (last == kRoom || vamana::neighbour_before(s, i, floors_[j - c0], last)) {
            offers_.push_back({j, i, s});
        }
    }

    // Merges the offers into the kept lists of the chunk at c0. Each offer
    // goes to its place by a binary search over the list; list entries are
    // scored only as the searches need them. PAIR_LANES lists are searched
    // side by side, so that the entries they need are scored together. The
    // last merge of a chunk (`last`) leaves the lists' floors unknown: no
    // offer to them follows, and a floor would cost a score of its own.
    void merge_offers(std::size_t c0, bool last = false) {
        floors_after_merge_ = !last;
        std::sort(offers_.begin(), offers_.end(), [](const Offer& a, const Offer& b) { return a.kept < b.kept; });
        constexpr std::size_t kLanes = vamana::PAIR_LANES;
        Merge lanes[kLanes];
        merge_entries_.resize(kLanes * (cap_ + 1));
        std::size_t next = 0;  // the first offer of the next list to merge
        for (;;) {
            std::size_t busy = 0;
            for (std::size_t l = 0; l < kLanes; ++l) {
                Merge& m = lanes[l];
                m.entries = merge_entries_.data() + l * (cap_ + 1);
                while (m.active || start(m, next, c0)) {
                    m.active = true;
                    if (search(m)) break;
                    finish(m, c0);
                }
                if (m.active) ++busy;
            }
            if (busy == 0) break;
            const float* a[kLanes];
            const float* b[kLanes];
            std::size_t first = 0;
            while (!lanes[first].active) ++first;
            for (std::size_t l = 0; l < kLanes; ++l) {
                const Merge& m = lanes[lanes[l].active ? l : first];
                a[l] = vec_[m.j];
                b[l] = vec_[m.entries[m.need].node];
                if (lanes[l].active) prefetch_next_probes(m);
            }
            float out[kLanes];
            vamana::dot_pairs(a, b, dim_, out);
            for (std::size_t l = 0; l < kLanes; ++l) {
                Merge& m = lanes[l];
                if (m.active) m.entries[m.need] = {m.entries[m.need].node, out[l], true};
            }
        }
        offers_.clear();
    }

    // One kept list being merged: its entries, the offers to it, and the
    // binary search for the current one.
    struct Merge {
        Entry* entries = nullptr;  // cap_ + 1 places
        std::size_t j = 0, size = 0, o = 0, o_end = 0, lo = 0, hi = 0;
        std::size_t need = 0;  // the entry whose score the search waits for
        bool active = false;
    };

    // Starts merging the list of the kept node offered at `next` (in the
    // chunk at c0); false when no offers are left.
    bool start(Merge& m, std::size_t& next, std::size_t c0) {
        if (next >= offers_.size()) return false;
        m.j = offers_[next].kept;
        m.o = next;
        while (next < offers_.size() && offers_[next].kept == m.j) ++next;
        m.o_end = next;
        const std::span<const std::uint32_t> list = links_.of(m.j);
        m.size = list.size();
        for (std::size_t t = 0; t < m.size; ++t) m.entries[t] = {list[t], 0.0f, false};
        // A full list's last score is its floor, already known.
        if (m.size == cap_) m.entries[m.size - 1].score = floors_[m.j - c0], m.entries[m.size - 1].scored = true;
        m.lo = 0;
        m.hi = m.size;
        return true;
    }

    // Runs m's searches, inserting each offer where it ranks, until an entry
    // must be scored (true, with m.need set) or every offer is in and, where
    // floors are kept, the last entry scored (false).
    bool search(Merge& m) const {
        Entry* e = m.entries;
        while (m.o < m.o_end) {
            const Offer& offer = offers_[m.o];
            if (m.lo < m.hi) {
                const std::size_t mid = (m.lo + m.hi) / 2;
                if (!e[mid].scored) {
                    m.need = mid;
                    return true;
                }
                if (vamana::neighbour_before(e[mid].score, e[mid].node, offer.score, offer.added)) {
                    m.lo = mid + 1;
                } else {
                    m.hi = mid;
                }
                continue;
            }
            if (m.lo < cap_) {
                // Entries from lo move down one place; a full list loses its last.
                for (std::size_t t = std::min(m.size, cap_ - 1); t > m.lo; --t) e[t] = e[t - 1];
                e[m.lo] = {offer.added, offer.score, true};
                m.size = std::min(m.size + 1, cap_);
            }
            ++m.o;
            m.lo = 0;
            m.hi = m.size;
        }
        if (floors_after_merge_ && m.size == cap_ && !e[m.size - 1].scored) {
            m.need = m.size - 1;
            return true;
        }
        return false;
    }

    // Asks for the values of the entries m's search may need after the one
    // it waits for: the middle of either half that the pending comparison
    // leaves.
    void prefetch_next_probes(const Merge& m) const {
        if (!(m.lo < m.hi)) return;
        const std::size_t mid = m.need;
        if (m.lo < mid && !m.entries[(m.lo + mid) / 2].scored) prefetch(vec_[m.entries[(m.lo + mid) / 2].node]);
        if (mid + 1 < m.hi && !m.entries[(mid + 1 + m.hi) / 2].scored) {
            prefetch(vec_[m.entries[(mid + 1 + m.hi) / 2].node]);
        }
    }

    // Stores m's merged list and, where kept, its floor.
    void finish(Merge& m, std::size_t c0) {
        std::uint32_t* list = links_.row(m.j);
        for (std::size_t t = 0; t < m.size; ++t) list[t] = static_cast<std::uint32_t>(m.entries[t].node);
        links_.set_count(m.j, m.size);
        m.active = false;
        if (!floors_after_merge_) return;
        floors_[m.j - c0] = m.size < cap_ ? -kInf : m.entries[m.size - 1].score;
        col_last_[m.j - c0] = m.size < cap_ ? kRoom : m.entries[m.size - 1].node;
    }

    const bool full_;
    const std::size_t n_;
    const KeyBlocks& keys_;
    vamana::NeighbourTable& links_;
    StockedArrays values_;  // the nodes' values, one array per run of key blocks
    std::vector<float> centroid_;
    std::size_t entry_ = 0;
    float entry_score_ = -kInf;
    std::vector<const float*> vec_;  // each node's values
    const std::size_t dim_, padded_, cap_;
    const std::vector<Role>& role_;
    const std::vector<std::size_t> rows_;
    bool any_added_ = false;
    // The levels the kernel's vectors take, and the offset of its rows.
    const int levels_ = vamana::bound_levels();
    const int row_offset_ = vamana::bound_row_offset(levels_);
    // Per row: its quantized vector (shifted up by the row offset), bound
    // terms and rounding factor.
    std::vector<std::uint8_t> row_q_;
    std::vector<vamana::BoundTerms> row_terms_;
    std::vector<float> row_factors_;
    vamana::NeighbourSelectors sel_;
    // Per chunk: the quantized blocks and the column terms of the bound.
    // The kernel reads the blocks, scales and excesses and writes the dots
    // in whole cache lines.
    CacheLineVector<std::int8_t> blocks_;
    std::vector<std::int8_t> column_q_;  // the quantized vectors of one key block
    CacheLineVector<float> col_scale_;
    std::vector<float> col_term_, col_norm_;
    CacheLineVector<std::int32_t> col_excess_;
    vamana::BoundTerms col_max_;  // the largest column terms of the chunk
    float least_col_floor_ = kInf;  // the lowest floor of a kept node in the chunk
    CacheLineVector<std::int32_t> dots_;
    std::vector<float> least_;  // per row of the group: its least product
    std::vector<std::uint8_t> reach_;
    std::vector<float> floors_;
    // The last entry of each kept node's list in the chunk (kRoom while the
    // list has room), beside its floor.
    std::vector<std::size_t> col_last_;
    const std::vector<float> closed_;  // the floors of rows offered to no list
    std::vector<Offer> offers_;
    std::vector<Entry> merge_entries_;
    bool floors_after_merge_ = true;  // whether a merge leaves the floors known
    std::vector<Pending> floor_pairs_;
    Pending pending_[vamana::PAIR_LANES];
    std::size_t pending_count_ = 0;
};

}  // namespace

bool VamanaIndex::adopt_vectors(VamanaCells& cells, const KeyBlocks* keys) {
    const std::size_t n = nodes_.size();
    if (n != cells.size()) return false;
    for (const auto& cell : cells) {
        if (!id_to_node_.contains(cell.first)) return false;
    }
    // As many nodes as cells and every cell with a node: no id repeats, and
    // every node is some cell's.
    if (keys != nullptr) {
        share_keys(*keys);
        return true;
    }
    keys_ = KeyBlocks(dim_);
    apart_.clear();
    for (VamanaNode& node : nodes_) node.zeros = 0, node.apart = true;
    for (auto& [cell_id, vector] : cells) apart_.emplace(id_to_node_.at(cell_id), std::move(vector));
    settle_keys();
    return true;
}

void VamanaIndex::share_keys(const KeyBlocks& keys) {
    check_keys(keys, nodes_.size());
    apart_.clear();
    keys_ = keys;
    for (VamanaNode& node : nodes_) node.zeros = 0, node.apart = false;
}

void VamanaIndex::link_all_bounded() {
    const std::size_t n = nodes_.size();
    const std::size_t cap = std::min(max_degree_, n - 1);
    const std::vector<Role> role(n, Role::Added);
    Relinker(keys_, n, links_, dim_, cap, role, Relinker::Full{}).run();
}

bool VamanaIndex::link_from(VamanaIndex&& saved) {
    const std::size_t n = nodes_.size();
    const std::size_t m = saved.nodes_.size();
    if (n < 2 || m == 0 || dim_ == 0 || saved.dim_ != dim_ || saved.max_degree_ != max_degree_) return false;
    if (n > std::numeric_limits<std::uint32_t>::max()) return false;
    if (keys_.slots() != n) return false;  // a node not of dim, or standing for zeros
    if (links_.any_linked()) return false;
    if (!ascending_ids(nodes_) || !ascending_ids(saved.nodes_)) return false;
    const std::size_t cap = std::min(max_degree_, n - 1);
    links_.relayout(cap);
    const auto unlink = [this] {
        links_.relayout(0);
        return false;
    };
    const std::optional<std::vector<Role>> role =
        carry_lists(saved.nodes_, saved.links_, std::min(max_degree_, m - 1), nodes_, links_);
    if (!role) return unlink();
    // The saved lists are carried over: their pages, and those of the saved
    // nodes and id map, go back to an open stock, to serve the relinking's
    // copies of the vectors.
    saved.links_ = vamana::NeighbourTable{};
    saved.nodes_ = VamanaNodes{};
    saved.id_to_node_.clear();
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < n; ++i) {
        if ((*role)[i] != Role::Kept) rows.push_back(i);
    }
    // Relinking scores rows x n pairs, a build n x n / 2 through the same
    // bounds; a relinked row pairs with fewer nodes that both sides can
    // take, and stays the cheaper up to about three fifths of the nodes.
    if (rows.size() * 5 > n * 3) return unlink();
    // With a degree of 0 every list stays empty, as a build leaves it.
    if (rows.empty() || cap == 0) {
        compute_entry();
        return true;
    }
    Relinker relinker(keys_, n, links_, dim_, cap, *role, std::move(rows));
    relinker.run();
    entry_ = relinker.entry();
    return true;
}

}  // namespace qmr
