/*
 * Keeps the per-token side of an index. It holds running token sums and optional second moments,
 * and stores rows in one of two ways: an eager tier of int8 rows with one scale per row, or (when
 * not eager) a lazy int8 cache of grouped rows per cell. A float cache of dequantized matrices and
 * a pooled-key store with a summary for each cell sit alongside. Keys come in one at a time
 * through insert_view, or as a batch through prepare_inserts followed by commit_inserts or
 * drop_inserts. remove takes back a cell's rows, counts and summary. cell_tokens reads rows from
 * the float cache first, then the int8 cache, then the fetcher. Only the two caches are guarded
 * here, each by its own mutex.
 */
#include "qmr/retrieval/per_token_index.h"

#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "qmr/core/vector_room.h"
#include "qmr/retrieval/flat_index.h"
#include "qmr/retrieval/int8_vector.h"
#include "qmr/retrieval/outer_product_kernel.h"

namespace qmr {

namespace {

// `v` := n zeros. False, with `v` emptied and its memory released, when n
// floats cannot be had: a huge key must cost an error, not the process.
bool try_zeros(std::vector<float>& v, std::size_t n) {
    try {
        // assign throws length_error when n is beyond max_size, and bad_alloc when the memory
        // cannot be had.
        v.assign(n, 0.0f);
        return true;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    // Swapping with an empty vector releases the capacity; clear alone would keep it.
    std::vector<float>().swap(v);
    return false;
}

// sum[i] += rows[r * t + i] for each of the n rows in turn. Eight sums are
// loaded and added before any is stored, so the compiler adds them as one
// vector; each sum still takes its rows in order.
void add_rows(float* sum, const float* rows, std::size_t n, std::size_t t) {
    for (std::size_t r = 0; r < n; ++r) {
        const float* row = rows + r * t;
        std::size_t i = 0;
        // Whole blocks of 8 sums are done here; the loop below handles the t % 8 sums that remain
        // at the tail.
        for (; i + 8 <= t; i += 8) {
            float s[8];
            for (std::size_t k = 0; k < 8; ++k) s[k] = sum[i + k] + row[i + k];
            for (std::size_t k = 0; k < 8; ++k) sum[i + k] = s[k];
        }
        for (; i < t; ++i) sum[i] += row[i];
    }
}

// Eager rows dequantized per batch when the moments are seeded.
constexpr std::size_t kSeedBatchRows = 64;

}  // namespace

PerTokenIndex::PerTokenIndex(bool top_n_enabled, PipelineConfig config, std::size_t cache_capacity,
                             std::size_t int8_tier_capacity, bool eager)
    : top_n_enabled_(top_n_enabled),
      config_(config),
      eager_(eager),
      float_cache_(cache_capacity),
      int8_cache_(int8_tier_capacity) {}

// In eager mode this counts the stored rows, which leaves out rows dropped for having the wrong
// width. Otherwise it counts every row passed to insert that has not been removed.
std::size_t PerTokenIndex::len() const { return eager_ ? row_cells_.size() : counted_rows_; }

void PerTokenIndex::reserve(std::size_t cells, std::size_t pooled_len) {
    pooled_keys_.reserve(cells, pooled_len);
}

void PerTokenIndex::make_room(std::size_t cells, std::size_t pooled_len) {
    pooled_keys_.make_room(cells, pooled_len);
}

void PerTokenIndex::defer_pooled_keys() { (void)pooled_keys_.begin_pending(); }

void PerTokenIndex::take_pooled_keys(const FlatIndex& flat) {
    pooled_keys_.end_pending([&](std::size_t len, std::span<const CellId> cells) {
        // When the flat stage's blocks already match this length and cell order, they are copied
        // whole instead of being rebuilt cell by cell.
        if (const KeyBlocks* keys = flat.keys_if_entries(len, cells)) return *keys;
        // The flat stage holds every key this stage was given, in another
        // order here (a cell given twice, say): the latest one of each cell.
        KeyBlocks keys(len);
        keys.reserve(cells.size());
        for (const CellId cell : cells) keys.append(flat.latest_key(cell, len));
        return keys;
    });
}

bool PerTokenIndex::in_int8_cache(CellId cell_id) const {
    std::lock_guard lock(int8_mutex_);
    return int8_cache_.contains(cell_id);
}

bool PerTokenIndex::in_float_cache(CellId cell_id) const {
    std::lock_guard lock(float_mutex_);
    return float_cache_.contains(cell_id);
}

// Each cache is checked under its own lock, and the two locks are never held together, so there is
// no lock order to keep. The answer is not taken atomically across both caches.
bool PerTokenIndex::caches_empty() const {
    {
        std::lock_guard lock(float_mutex_);
        if (!float_cache_.empty()) return false;
    }
    std::lock_guard lock(int8_mutex_);
    return int8_cache_.empty();
}

bool PerTokenIndex::zero_moments(std::size_t t) {
    // moment_count_ is cleared before the allocation, so a failure also leaves the count at zero.
    moment_count_ = 0;
    std::size_t n = 0;
    // The t*t overflow check comes before any allocation. For example, t = 2^32 on a 64-bit size_t
    // would wrap to 0. A failure empties both vectors, which makes moments_ready false.
    if (__builtin_mul_overflow(t, t, &n) || !try_zeros(moments_, n) || !try_zeros(moment_sum_, t)) {
        std::vector<float>().swap(moments_);
        std::vector<float>().swap(moment_sum_);
        return false;
    }
    return true;
}

bool PerTokenIndex::moments_ready() const {
    const std::size_t d = token_sum_.size();
    // The division catches a d*d that has wrapped around: a size equal to the wrapped product
    // still fails moments_.size() / d == d.
    return moments_enabled_ && moments_.size() == d * d && moment_sum_.size() == d && (d == 0 || moments_.size() / d == d);
}

void PerTokenIndex::reset_statistics(std::size_t t) {
    // A new width throws away the old sums and count, since rows of different widths cannot be
    // added together.
    token_sum_.assign(t, 0.0f);
    token_count_ = 0;
    if (moments_enabled_) {
        // A failure leaves the moments empty; the next covariance request
        // reports it.
        (void)zero_moments(t);
    } else {
        std::vector<float>().swap(moments_);
        moment_sum_.clear();
        moment_count_ = 0;
    }
    // The whitening cache is derived from these statistics, so it is dropped and its stamp cleared
    // along with them.
    whitening_cache_.reset();
    whitening_stamp_ = 0;
}

// rows must hold n*t floats. The moments are updated only when they are ready, so moment_count_
// can lag behind token_count_ after an allocation failure.
void PerTokenIndex::add_rows_to_statistics(std::span<const float> rows, std::size_t n) {
    const std::size_t t = token_sum_.size();
    add_rows(token_sum_.data(), rows.data(), n, t);
    token_count_ += n;
    if (moments_ready()) {
        add_outer_products(moments_.data(), rows.data(), n, t);
        add_rows(moment_sum_.data(), rows.data(), n, t);
        moment_count_ += n;
    }
}

namespace {

// The eager arrays, or arrays of rows to be appended to them.
struct EagerRows {
    // The fields are references so the same append code can fill the live arrays
    // (append_eager_row) or the staged copies in prepare_inserts.
    std::size_t& width;
    std::vector<std::int8_t>& codes;
    std::vector<float>& scales;
    std::vector<CellId>& cells;
    std::vector<OwnerId>& owners;

    void append(CellId cell_id, OwnerId owner, std::span<const float> row) {
        // Every eager row has `width` codes, so a row of another width (or
        // an empty one) stays out: no search could score it, and keeping it
        // would shift every later row's codes.
        if (row.empty()) return;
        // The first non-empty row fixes the width for good. Example: once width is 128, a later
        // row of 96 floats is skipped.
        if (width == 0) width = row.size();
        if (row.size() != width) return;
        // at is the old end of codes; the resize makes room for one row, and the quantizer writes
        // its codes there and returns the row's single scale.
        const std::size_t at = codes.size();
        codes.resize(at + width);
        scales.push_back(quantize_int8_into(row, codes.data() + at));
        cells.push_back(cell_id);
        owners.push_back(owner);
    }
};

}  // namespace

void PerTokenIndex::append_eager_row(CellId cell_id, OwnerId owner, std::span<const float> row) {
    EagerRows{row_width_, row_codes_, row_scales_, row_cells_, row_owners_}.append(cell_id, owner, row);
}

PerTokenIndex::GroupRows PerTokenIndex::lazy_rows(const KeyView& view) const {
    std::vector<Int8GroupRow> groups;
    groups.reserve(view.n_tokens());
    // Each token row becomes one group row, and the whole list is shared as const so it can sit in
    // the int8 cache.
    for (std::size_t i = 0; i < view.n_tokens(); ++i) groups.push_back(quantize_int8_groups(view.dim(), view.row(i)));
    return std::make_shared<const std::vector<Int8GroupRow>>(std::move(groups));
}

void PerTokenIndex::insert(CellId cell_id, OwnerId owner, std::span<const float> key) {
    const KeyView view = KeyView::decode(key);
    // With no stored shape given, the decoded shape stands for it; a plain key records its whole
    // length as its width.
    insert_view(cell_id, owner, view, KeyView::Shape{view.kind(), view.dim()}, nullptr);
}

void PerTokenIndex::insert(CellId cell_id, OwnerId owner, std::span<const float> key, std::span<const float> pooled,
                           KeyView::Shape stored) {
    insert_view(cell_id, owner, KeyView::decode(key), stored, &pooled);
}

void PerTokenIndex::insert_pooled(CellId cell_id, OwnerId owner, std::span<const float> key,
                                  std::span<const float> pooled) {
    const KeyView view = KeyView::decode(key);
    insert_view(cell_id, owner, view, KeyView::Shape{view.kind(), view.dim()}, &pooled);
}

void PerTokenIndex::insert_view(CellId cell_id, OwnerId owner, const KeyView& view, KeyView::Shape stored,
                                const std::span<const float>* pooled) {
    // A malformed key changes nothing, not even the counts or the pooled store.
    if (view.is_malformed()) return;
    const std::size_t t = view.dim();
    const std::size_t n = view.n_tokens();
    // Only the first key that is not malformed sets dim_. Later keys of another width leave it
    // alone, though they do reset the statistics below.
    if (!dim_) dim_ = t;

    // Example: the sums have width 128 and a key of width 64 arrives. The sums are reset to 64
    // zeros and the count to 0 before this key's rows are added.
    if (t != token_sum_.size()) {
        reset_statistics(t);
    } else if (moments_enabled_ && !moments_ready()) {
        (void)zero_moments(t);
    }

    add_rows_to_statistics(view.rows(), n);
    if (eager_) {
        // In eager mode each token row is quantized into the shared eager arrays. In lazy mode
        // only per-token keys are cached; a plain key gets no group rows.
        for (std::size_t i = 0; i < n; ++i) append_eager_row(cell_id, owner, view.row(i));
    } else if (view.is_per_token()) {
        GroupRows rows = lazy_rows(view);
        std::lock_guard lock(int8_mutex_);
        int8_cache_.put(cell_id, std::move(rows));
    }
    counted_rows_ += n;
    const CellSummary summary{owner, stored.kind == KeyView::Kind::PerToken, stored.width};
    std::vector<float> scratch;
    // Re-inserting a cell returns its earlier summary, so that cell's old contribution to
    // row_yielding_cells_ is taken back before the new one is counted.
    const std::optional<CellSummary> held =
        pooled_keys_.put(cell_id, summary, pooled != nullptr ? *pooled : view.pooled(scratch), n);
    if (held && yields_rows(*held)) --row_yielding_cells_;
    if (yields_rows(summary)) ++row_yielding_cells_;
}

bool PerTokenIndex::prepare_inserts(std::span<const PendingKey> keys) {
    const std::size_t t = token_sum_.size();
    // The batch path is refused whenever it would need a statistics reset or a moment update,
    // which only insert_view performs.
    if (keys.empty() || !dim_ || t == 0 || moments_enabled_) return false;
    const std::size_t len = keys.front().pooled.size();
    for (const PendingKey& k : keys) {
        const KeyView view = KeyView::decode(k.key);
        // Every key is checked before anything is staged, so a false return here leaves no state
        // behind.
        if (view.is_malformed() || view.dim() != t || k.pooled.size() != len || pooled_keys_.contains(k.cell_id))
            return false;
    }
    // A false return here also stages nothing; the earlier staged state is cleared only after this
    // succeeds.
    if (!pooled_keys_.prepare_new(len, keys.size())) return false;
    forget_prepared();
    Prepared& p = prepared_;
    p.keys = keys;
    p.pooled_len = len;
    // The live sums are copied, so they stay untouched until commit_inserts swaps the copy in.
    p.token_sum.assign(token_sum_.begin(), token_sum_.end());
    // The width is staged too, so a batch that fixes the width for the first time does so only
    // when it is committed.
    p.row_width = row_width_;
    p.rows = 0;
    p.yielding = 0;
    EagerRows eager{p.row_width, p.row_codes, p.row_scales, p.row_cells, p.row_owners};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const PendingKey& k = keys[i];
        const KeyView view = KeyView::decode(k.key);
        const std::size_t n = view.n_tokens();
        add_rows(p.token_sum.data(), view.rows().data(), n, t);
        if (eager_) {
            for (std::size_t r = 0; r < n; ++r) eager.append(k.cell_id, k.owner, view.row(r));
        } else if (view.is_per_token()) {
            p.lazy.emplace_back(k.cell_id, lazy_rows(view));
        }
        p.rows += n;
        const CellSummary summary{k.owner, k.stored.kind == KeyView::Kind::PerToken, k.stored.width};
        p.cells.push_back({k.cell_id, summary, n});
        if (yields_rows(summary)) ++p.yielding;
        // Pooled key i goes into slot i of the space that prepare_new reserved.
        pooled_keys_.write_new(len, i, k.pooled);
    }
    // Each live array is passed the number of elements the commit will append to it.
    touch_room(row_codes_, p.row_codes.size());
    touch_room(row_scales_, p.row_scales.size());
    touch_room(row_cells_, p.row_cells.size());
    touch_room(row_owners_, p.row_owners.size());
    return true;
}

void PerTokenIndex::commit_inserts() {
    Prepared& p = prepared_;
    // After the swap, p.token_sum holds the old sums, which the next prepare_inserts overwrites
    // with assign.
    token_sum_.swap(p.token_sum);
    token_count_ += p.rows;
    row_width_ = p.row_width;
    row_codes_.insert(row_codes_.end(), p.row_codes.begin(), p.row_codes.end());
    row_scales_.insert(row_scales_.end(), p.row_scales.begin(), p.row_scales.end());
    row_cells_.insert(row_cells_.end(), p.row_cells.begin(), p.row_cells.end());
    row_owners_.insert(row_owners_.end(), p.row_owners.begin(), p.row_owners.end());
    if (!p.lazy.empty()) {
        std::lock_guard lock(int8_mutex_);
        // The shared row lists are moved into the cache under a single acquisition of the lock.
        for (auto& [cell, rows] : p.lazy) int8_cache_.put(cell, std::move(rows));
    }
    counted_rows_ += p.rows;
    pooled_keys_.commit_new(p.pooled_len, p.cells);
    row_yielding_cells_ += p.yielding;
    forget_prepared();
}

void PerTokenIndex::drop_inserts() {
    // Only the pooled store holds anything outside prepared_, so releasing its new slots and
    // clearing the staged copies undoes the prepare.
    pooled_keys_.drop_new(prepared_.pooled_len, prepared_.keys.size());
    forget_prepared();
}

void PerTokenIndex::forget_prepared() {
    Prepared& p = prepared_;
    // token_sum is left as it is; the next prepare_inserts reassigns it.
    p.keys = {};
    p.row_codes.clear();
    p.row_scales.clear();
    p.row_cells.clear();
    p.row_owners.clear();
    p.lazy.clear();
    p.cells.clear();
}

bool PerTokenIndex::yields_rows(const CellSummary& summary) const {
    // Example: with dim_ equal to 128, a per-token cell of width 128 yields rows; a cell of width
    // 64, or a plain one, does not.
    return summary.per_token && dim_ && summary.width == *dim_;
}

void PerTokenIndex::remove(CellId cell_id) {
    // A width of 0 means no eager row was ever stored, so there is nothing to compact.
    if (eager_ && row_width_ != 0) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < row_cells_.size(); ++i) {
            if (row_cells_[i] == cell_id) continue;
            // Kept rows slide down in place, so their order is preserved; each removal scans every
            // eager row.
            if (kept != i) {
                std::copy_n(row_codes_.begin() + static_cast<std::ptrdiff_t>(i * row_width_), row_width_,
                            row_codes_.begin() + static_cast<std::ptrdiff_t>(kept * row_width_));
                row_scales_[kept] = row_scales_[i];
                row_cells_[kept] = row_cells_[i];
                row_owners_[kept] = row_owners_[i];
            }
            ++kept;
        }
        row_codes_.resize(kept * row_width_);
        row_scales_.resize(kept);
        row_cells_.resize(kept);
        row_owners_.resize(kept);
    }
    {
        std::lock_guard lock(int8_mutex_);
        int8_cache_.remove(cell_id);
    }
    // The row count and the summary are read before erase, which drops both.
    if (const std::optional<std::size_t> rows = pooled_keys_.rows(cell_id)) counted_rows_ -= *rows;
    if (const CellSummary* summary = pooled_keys_.summary(cell_id); summary && yields_rows(*summary))
        --row_yielding_cells_;
    pooled_keys_.erase(cell_id);
}

PerTokenIndex::TokenMatrix PerTokenIndex::cell_tokens(CellId cell_id, const KeyFetcher& fetcher,
                                                      std::size_t dim) const {
    return cell_tokens(cell_id, fetcher, dim, pooled_keys_.summary(cell_id));
}

PerTokenIndex::TokenMatrix PerTokenIndex::cell_tokens(CellId cell_id, const KeyFetcher& fetcher, std::size_t dim,
                                                      const CellSummary* summary) const {
    {
        std::lock_guard lock(float_mutex_);
        // A hit returns a copy of the shared pointer, which stays valid even if the cache later
        // evicts the entry.
        if (TokenMatrix* m = float_cache_.get(cell_id)) return *m;
    }
    GroupRows groups;
    {
        std::lock_guard lock(int8_mutex_);
        // The shared pointer is copied out so dequantizing happens without the lock, and an
        // eviction cannot free the rows while they are in use.
        if (GroupRows* g = int8_cache_.get(cell_id)) groups = *g;
    }
    if (groups) {
        bool whole = true;
        // Every group row must have the requested width. For example, rows cached at width 64 are
        // passed over when 128 is asked for.
        for (const Int8GroupRow& row : *groups) whole = whole && row.len == dim;
        if (whole) {
            auto matrix = std::make_shared<std::vector<float>>(groups->size() * dim);
            for (std::size_t i = 0; i < groups->size() && whole; ++i) {
                // When dequantizing fails, the cached rows go unused and the key is read from
                // storage instead.
                whole = dequantize_int8_groups_into(dim, (*groups)[i], matrix->data() + i * dim);
            }
            if (whole) {
                TokenMatrix shared = std::move(matrix);
                std::lock_guard lock(float_mutex_);
                float_cache_.put(cell_id, shared);
                return shared;
            }
        }
    }
    // The summary holds the shape of the stored key: a cell whose stored key
    // is plain, or encoded with another width, cannot pass the test below,
    // so it is not read at all.
    if (summary != nullptr && (!summary->per_token || summary->width != dim)) return nullptr;
    // A cell with no summary is still read from storage.
    std::optional<std::vector<float>> key = fetcher.fetch(cell_id);
    if (!key) return nullptr;
    const KeyView view = KeyView::decode(*key);
    // The stored key is decoded again, so only a per-token key of the requested width is cached
    // and returned.
    if (!view.is_per_token() || view.dim() != dim) return nullptr;
    TokenMatrix shared = std::make_shared<const std::vector<float>>(view.rows().begin(), view.rows().end());
    std::lock_guard lock(float_mutex_);
    float_cache_.put(cell_id, shared);
    return shared;
}

std::vector<PerTokenIndex::TokenRow> PerTokenIndex::token_rows(CellId cell_id, const KeyFetcher* fetcher) const {
    std::vector<TokenRow> out;
    // The fetcher path is used only when a fetcher is given and dim_ is set to a non-zero width.
    if (fetcher != nullptr && dim_ && *dim_ != 0) {
        // Without a summary the rows below are the only answer, so the cell
        // is not looked up in the caches or storage at all.
        if (const CellSummary* summary = pooled_keys_.summary(cell_id)) {
            if (TokenMatrix m = cell_tokens(cell_id, *fetcher, *dim_, summary)) {
                const std::size_t d = *dim_;
                // The matrix is cut into full rows of d floats; any trailing floats that do not
                // fill a row are not returned.
                for (std::size_t r = 0; r + d <= m->size(); r += d) {
                    out.emplace_back(std::vector<float>(m->begin() + static_cast<std::ptrdiff_t>(r),
                                                        m->begin() + static_cast<std::ptrdiff_t>(r + d)),
                                     summary->owner);
                }
                return out;
            }
        }
    }
    // The fallback dequantizes eager rows as code times the row's scale. With no eager rows, as in
    // lazy mode, it returns nothing.
    for (std::size_t i = 0; i < row_cells_.size(); ++i) {
        if (row_cells_[i] != cell_id) continue;
        std::vector<float> row(row_width_);
        const std::int8_t* codes = row_codes_.data() + i * row_width_;
        for (std::size_t j = 0; j < row_width_; ++j) row[j] = static_cast<float>(codes[j]) * row_scales_[i];
        out.emplace_back(std::move(row), row_owners_[i]);
    }
    return out;
}

Result<void> PerTokenIndex::enable_second_moments() {
    // Calling this again once the moments are ready does nothing.
    if (moments_enabled_ && moments_ready()) return {};
    if (!moments_enabled_) {
        moments_enabled_ = true;
        // The whitening cache is dropped only when the moments are first switched on.
        whitening_cache_.reset();
        whitening_stamp_ = 0;
    }
    const std::size_t d = token_sum_.size();
    if (!zero_moments(d)) {
        return fail(EngineError::CapacityExceeded("second moments of dimension " + std::to_string(d) +
                                                  " do not fit in memory"));
    }
    // In lazy mode, or with no width yet, the moments start at zero and count only rows added from
    // now on.
    if (!eager_ || d == 0) return {};
    // The eager tier seeds the moments from every eager row it holds and
    // counts them as covering every row since the last reset.
    std::vector<float> batch(kSeedBatchRows * d);
    // Eager rows narrower than d are padded with zeros, and wider ones are cut to d.
    const std::size_t width = std::min(d, row_width_);
    // Example: 150 eager rows are added in batches of 64, 64 and 22 rows.
    for (std::size_t first = 0; first < row_cells_.size(); first += kSeedBatchRows) {
        const std::size_t rows = std::min(kSeedBatchRows, row_cells_.size() - first);
        // The batch is cleared each time so the padding columns stay zero.
        std::fill(batch.begin(), batch.end(), 0.0f);
        for (std::size_t r = 0; r < rows; ++r) {
            const std::size_t i = first + r;
            const std::int8_t* codes = row_codes_.data() + i * row_width_;
            for (std::size_t j = 0; j < width; ++j) batch[r * d + j] = static_cast<float>(codes[j]) * row_scales_[i];
        }
        add_outer_products(moments_.data(), batch.data(), rows, d);
    }
    // The count and the sum are taken from the token statistics, while the moments come from the
    // dequantized eager rows added above.
    moment_count_ = token_count_;
    moment_sum_ = token_sum_;
    return {};
}

}  // namespace qmr
