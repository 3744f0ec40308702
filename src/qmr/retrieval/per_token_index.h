// The per-token stage: every token row of every inserted key, searched row
// against row, plus running statistics over all rows for the refinement
// strategies.
//
// Two tiers hold the rows. The eager tier quantizes each row to INT8 with
// one scale and keeps it in flat arrays for the stage's whole life. The lazy
// tier quantizes rows in groups of 32 values and keeps them in a bounded
// least-recently-used cache; rows that dropped out are read back from
// storage through a KeyFetcher when a search needs them. In both tiers a
// second bounded cache holds full-precision matrices of recently scored
// cells. Each cache has its own mutex, because searches reach the stage
// through a const reference and still move cache entries; a caller holds at
// most one of the two at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qmr/core/engine_error.h"
#include "qmr/core/id_hash_map.h"
#include "qmr/core/ids.h"
#include "qmr/core/lru_cache.h"
#include "qmr/retrieval/int8_group.h"
#include "qmr/retrieval/key_fetcher.h"
#include "qmr/retrieval/key_view.h"
#include "qmr/retrieval/per_token_pooled_keys.h"
#include "qmr/retrieval/pipeline_config.h"
#include "qmr/retrieval/retrieval_index.h"
#include "qmr/retrieval/search_hit.h"

namespace qmr {

class FlatIndex;

class PerTokenIndex final : public RetrievalIndex {
public:
    // A cell's full-precision rows back to back; stays valid after eviction
    // for as long as a holder keeps it.
    using TokenMatrix = std::shared_ptr<const std::vector<float>>;
    using GroupRows = std::shared_ptr<const std::vector<Int8GroupRow>>;
    // One token row and the owner recorded for its cell.
    using TokenRow = std::pair<std::vector<float>, OwnerId>;

    using CellSummary = PerTokenCellSummary;

    // A decoded query ready for the row-pair kernel: its rows interleaved in
    // blocks of eight, each cut to the values compared.
    struct TokenQuery {
        std::size_t n_rows = 0;
        std::size_t len = 0;  // values per row pair: min(query row length, dim)
        float inv = 1.0f;     // 1 / sqrt(dim)
        std::vector<float> blocks;
        mutable std::vector<float> scratch;  // kernel output, reused per cell
    };

    // An empty stage. `cache_capacity` bounds the full-precision cache,
    // `int8_tier_capacity` the lazy tier's INT8 cache (both may be anything
    // up to SIZE_MAX; nothing is reserved from them).
    PerTokenIndex(bool top_n_enabled, PipelineConfig config, std::size_t cache_capacity,
                  std::size_t int8_tier_capacity, bool eager);

    // --- The stage interface.

    // The INT8 search over the eager rows.
    std::vector<SearchHit> search(std::span<const float> query, std::size_t k,
                                  std::optional<OwnerId> owner) const override;
    // Stores the key's rows and updates the statistics and summaries. A
    // malformed key changes nothing. Inserting an id again adds its rows
    // again. A row whose width differs from the eager tier's row width is not
    // put into the eager arrays (no search could score it).
    void insert(CellId cell_id, OwnerId owner, std::span<const float> key) override;
    // insert for a key just written, with the shape storage gives back for
    // it (the 4-bit round trip can make its header read differently).
    // Whether the cell's rows can be read from storage is decided by that
    // shape, as it is for a key read back from storage and inserted as is.
    // `pooled` is the key's pooled form (pool_key(key)).
    void insert(CellId cell_id, OwnerId owner, std::span<const float> key, std::span<const float> pooled,
                KeyView::Shape stored);
    void insert_pooled(CellId cell_id, OwnerId owner, std::span<const float> key,
                       std::span<const float> pooled) override;
    // Drops the cell's eager rows (the others keep their order), its INT8
    // cache entry and summaries. Statistics are kept; the full-precision
    // cache entry ages out.
    void remove(CellId cell_id) override;
    // Eager tier: the number of eager rows; lazy tier: the rows counted per
    // cell.
    std::size_t len() const override;
    void reserve(std::size_t cells, std::size_t pooled_len) override;
    void make_room(std::size_t cells, std::size_t pooled_len) override;
    void prefetch(CellId cell_id) const override {
        pooled_keys_.prefetch(cell_id);
    }
    // A load in which `flat` receives every key this stage does (the
    // pipeline's inserts): from an empty stage, until take_pooled_keys, the
    // pooled keys are not stored here; take_pooled_keys then takes them from
    // `flat`, sharing its memory where both hold the same cells in the same
    // order. Changes no result.
    // Keys of the statistics' dimension whose pooled forms have the length
    // of an existing table, of cells not held, while the second moments are
    // off: rows and statistics are worked out aside and the pooled keys
    // written ahead (see KeyBlocks::write_ahead); the commit swaps them in.
    bool prepare_inserts(std::span<const PendingKey> keys) override;
    void commit_inserts() override;
    void drop_inserts() override;
    void defer_pooled_keys();
    void take_pooled_keys(const FlatIndex& flat);
    PerTokenIndex* as_any() override { return this; }
    const PerTokenIndex* as_any() const override { return this; }
    // With a fetcher the fetcher search; without one the INT8 search, the
    // candidates ignored.
    std::vector<SearchHit> search_filtered(std::span<const float> query, std::size_t k, std::optional<OwnerId> owner,
                                           const CellIdSet* candidates, const KeyFetcher* fetcher) const override;

    // --- Searches.

    // Exact float32 scoring of the candidate cells whose rows can be had from
    // the caches or through `fetcher`. `candidates` (null: none) narrows the
    // cells scored.
    std::vector<SearchHit> search_with_fetcher(std::span<const float> query, std::size_t k,
                                               std::optional<OwnerId> owner, const CellIdSet* candidates,
                                               const KeyFetcher& fetcher) const;
    // With more cells than the coarse threshold, the ids of the cells whose
    // pooled keys score best against the pooled query (equal scores taken by
    // ascending cell id); otherwise nothing.
    std::optional<CellIdSet> coarse_candidates(std::span<const float> query, std::size_t k,
                                               std::optional<OwnerId> owner) const;
    // The query prepared for score_candidate; `dim` must be set and non-zero.
    TokenQuery prepare_query(const KeyView& view) const;
    // One candidate's hit: nothing when the cell is unknown, belongs to
    // another owner than a given one, or its rows cannot be had.
    std::optional<SearchHit> score_candidate(CellId cell_id, const TokenQuery& query, std::optional<OwnerId> owner,
                                             const KeyFetcher& fetcher) const;
    // A cell's row-pair scores reduced by this stage's rule (top-n mean or
    // maximum; minus infinity for none).
    float aggregate_cell_scores(std::span<const float> scores) const;

    // --- Rows.

    // The cell's full-precision rows of `dim` values: from the float cache,
    // else dequantized from the INT8 cache, else read through the fetcher
    // (accepted only as an encoded key of dimension `dim`). Nothing when none
    // gives them.
    TokenMatrix cell_tokens(CellId cell_id, const KeyFetcher& fetcher, std::size_t dim) const;
    // The cell's rows paired with its owner: through cell_tokens when a
    // fetcher is given and it answers, else the cell's eager rows
    // dequantized (none in the lazy tier).
    std::vector<TokenRow> token_rows(CellId cell_id, const KeyFetcher* fetcher) const;

    // --- Statistics for the refinement strategies.

    // Switches the second moments on (once for good). The eager tier seeds
    // them from its rows; the lazy tier starts them empty and they then cover
    // only rows inserted later. Fails when the d x d matrix cannot be
    // allocated; the switch stays on and later calls try again.
    Result<void> enable_second_moments();
    // The d x d covariance of the rows the second moments cover, switching
    // them on if needed. Nothing with fewer than two rows counted or covered.
    Result<std::optional<std::vector<float>>> covariance();
    // The ZCA whitening matrix of the covariance, cached until the next
    // insert. Nothing when there is no covariance or the eigendecomposition
    // fails.
    Result<std::optional<std::vector<float>>> whitening_matrix();

    // --- State, read-only.

    std::optional<std::size_t> dim() const { return dim_; }
    std::size_t stats_dim() const { return token_sum_.size(); }
    const std::vector<float>& token_sum() const { return token_sum_; }
    std::uint64_t token_count() const { return token_count_; }
    bool second_moments_enabled() const { return moments_enabled_; }
    const std::vector<float>& second_moments() const { return moments_; }
    // The rows the second moments cover and their sum.
    std::uint64_t moment_count() const { return moment_count_; }
    const std::vector<float>& moment_sum() const { return moment_sum_; }
    bool has_whitening_cache() const { return whitening_cache_.has_value(); }
    std::uint64_t whitening_stamp() const { return whitening_stamp_; }
    // How many eigendecompositions the stage has run.
    std::uint64_t eigendecompositions() const { return eigendecompositions_; }

    // The rows counted for the cell over its inserts since it was last
    // removed; nothing for a cell the stage does not hold.
    std::optional<std::size_t> cell_token_count(CellId cell_id) const { return pooled_keys_.rows(cell_id); }
    // The summary of a cell the stage holds, or null; valid until the stage
    // next changes.
    const CellSummary* cell_summary(CellId cell_id) const { return pooled_keys_.summary(cell_id); }
    std::size_t cell_count() const { return pooled_keys_.size(); }
    // The cell's pooled key (KeyView::to_vector of its key); nothing for an
    // unknown cell.
    std::optional<std::vector<float>> pooled_key(CellId cell_id) const { return pooled_keys_.key(cell_id); }
    const PipelineConfig& config() const { return config_; }
    bool top_n_enabled() const { return top_n_enabled_; }
    bool eager() const { return eager_; }

    std::size_t row_width() const { return row_width_; }
    const std::vector<std::int8_t>& row_codes() const { return row_codes_; }
    const std::vector<float>& row_scales() const { return row_scales_; }
    const std::vector<CellId>& row_cells() const { return row_cells_; }
    const std::vector<OwnerId>& row_owners() const { return row_owners_; }

    bool in_int8_cache(CellId cell_id) const;
    bool in_float_cache(CellId cell_id) const;

private:
    void reset_statistics(std::size_t t);
    // The second moments := t x t zeros covering no row. False, with them
    // left empty, when that does not fit in memory.
    bool zero_moments(std::size_t t);
    // Whether the second moments are on and hold d x d values.
    bool moments_ready() const;
    // Adds n rows of the statistics' dimension, back to back.
    void add_rows_to_statistics(std::span<const float> rows, std::size_t n);
    // Whether a cell of this summary can have rows read from storage: its
    // stored key is encoded with rows of the stage's dimension.
    bool yields_rows(const CellSummary& summary) const;
    // Whether both caches are empty (taking each mutex in turn).
    bool caches_empty() const;
    // cell_tokens with the cell's summary already looked up (null: the cell
    // has none).
    TokenMatrix cell_tokens(CellId cell_id, const KeyFetcher& fetcher, std::size_t dim,
                            const CellSummary* summary) const;
    // score_candidate with the cell's summary already looked up.
    std::optional<SearchHit> score_cell(CellId cell_id, const CellSummary& summary, const TokenQuery& query,
                                        std::optional<OwnerId> owner, const KeyFetcher& fetcher) const;
    // coarse_candidates with the cells' pooled scores, as a list.
    std::optional<std::vector<PooledKeyTable::ScoredCell>> coarse_scores(std::span<const float> query, std::size_t k,
                                                                         std::optional<OwnerId> owner) const;
    void append_eager_row(CellId cell_id, OwnerId owner, std::span<const float> row);
    // The rows of a per-token key, quantized for the lazy tier's cache.
    GroupRows lazy_rows(const KeyView& view) const;
    // insert of a decoded key, with its pooled form when the caller has it
    // (null: computed here).
    void insert_view(CellId cell_id, OwnerId owner, const KeyView& view, KeyView::Shape stored,
                     const std::span<const float>* pooled);

    bool top_n_enabled_;
    PipelineConfig config_;
    bool eager_;

    std::optional<std::size_t> dim_;

    // Eager tier: row i has codes [i * row_width, (i + 1) * row_width).
    std::vector<std::int8_t> row_codes_;
    std::vector<float> row_scales_;
    std::vector<CellId> row_cells_;
    std::vector<OwnerId> row_owners_;
    std::size_t row_width_ = 0;

    std::vector<float> token_sum_;
    std::uint64_t token_count_ = 0;
    bool moments_enabled_ = false;
    std::vector<float> moments_;  // d x d, row-major, or empty
    std::uint64_t moment_count_ = 0;
    std::vector<float> moment_sum_;
    std::optional<std::vector<float>> whitening_cache_;
    std::uint64_t whitening_stamp_ = 0;
    std::uint64_t eigendecompositions_ = 0;

    std::size_t counted_rows_ = 0;  // the sum of the cells' counted rows
    // Every cell the stage holds, with its pooled key, its summary and the
    // rows counted for it.
    PooledKeyTable pooled_keys_;
    std::size_t row_yielding_cells_ = 0;  // the cells of pooled_keys_ whose summary yields rows

    // What prepare_inserts readied: the statistics with the keys' rows
    // added, the eager rows to append (and the row width then), the lazy
    // rows to cache, the puts of the pooled keys and the counts to add.
    struct Prepared {
        std::span<const PendingKey> keys;
        std::size_t pooled_len = 0;
        std::vector<float> token_sum;
        std::size_t row_width = 0;
        std::vector<std::int8_t> row_codes;
        std::vector<float> row_scales;
        std::vector<CellId> row_cells;
        std::vector<OwnerId> row_owners;
        std::vector<std::pair<CellId, GroupRows>> lazy;
        std::vector<PooledKeyTable::NewCell> cells;
        std::size_t rows = 0;
        std::size_t yielding = 0;
    };
    Prepared prepared_;
    // Empties prepared_ (keeping the memory of its arrays).
    void forget_prepared();

    mutable std::mutex float_mutex_;
    mutable LruCache<CellId, TokenMatrix> float_cache_;
    mutable std::mutex int8_mutex_;
    mutable LruCache<CellId, GroupRows> int8_cache_;
};

}  // namespace qmr
