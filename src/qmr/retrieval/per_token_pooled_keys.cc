#include "qmr/retrieval/per_token_pooled_keys.h"

#include <algorithm>
#include <utility>

#include "qmr/core/prefetch_ahead.h"
#include "qmr/core/vector_room.h"
#include "qmr/retrieval/search_hit.h"
#include "qmr/retrieval/row_block_kernel.h"

namespace qmr {

namespace {

using ScoredCell = PooledKeyTable::ScoredCell;

// A strict total order over distinct cells: score (NaN last), then cell id.
// A function object, so the heap operations inline it.
struct RanksBefore {
    bool operator()(const ScoredCell& a, const ScoredCell& b) const {
        if (score_ranks_before(a.score, b.score)) return true;
        if (score_ranks_before(b.score, a.score)) return false;
        return a.cell < b.cell;
    }
};

}  // namespace

PooledKeyTable::Table& PooledKeyTable::table_of(std::size_t len) {
    // Keys have one length as a rule: the only table is found without
    // hashing.
    if (tables_.size() == 1 && tables_.begin()->first == len) return tables_.begin()->second;
    auto [it, fresh] = tables_.try_emplace(len);
    if (fresh) {
        it->second.len = len;
        it->second.blocks = KeyBlocks(len);
    }
    return it->second;
}

void PooledKeyTable::reserve(std::size_t cells, std::size_t len) {
    Table& t = table_of(len);
    const std::size_t total = t.cells.size() + cells;
    t.blocks.reserve(total);
    // The blocks grow a chunk at a time; these arrays would move whole.
    t.cells.reserve(with_growth(total));
    t.summaries.reserve(with_growth(total));
    t.rows.reserve(with_growth(total));
    // While puts are deferred the place map takes its room when it is
    // written.
    places_wanted_ = std::max(places_wanted_, size() + cells);
    if (!defer_places_) where_.reserve(std::exchange(places_wanted_, 0));
}

void PooledKeyTable::make_room(std::size_t cells, std::size_t len) {
    const auto it = tables_.find(len);
    if (it == tables_.end()) return;
    if (!keys_pending_) it->second.blocks.make_room(cells);
    where_.reserve(where_.size() + cells);
}

bool PooledKeyTable::prepare_new(std::size_t len, std::size_t n) {
    const auto it = tables_.find(len);
    if (keys_pending_ || len == 0 || it == tables_.end()) return false;
    Table& t = it->second;
    t.blocks.make_room(n);
    touch_room(t.cells, n);
    touch_room(t.summaries, n);
    touch_room(t.rows, n);
    where_.reserve(where_.size() + n);
    return true;
}

void PooledKeyTable::commit_new(std::size_t len, std::span<const NewCell> cells) {
    Table& t = tables_.at(len);
    const auto prefetch = [&](std::size_t i) { where_.prefetch(cells[i].cell); };
    for_each_prefetched(cells.size(), prefetch, [&](std::size_t i) {
        const NewCell& c = cells[i];
        where_.try_emplace(c.cell, Place{t.len, t.cells.size()});
        t.cells.push_back(c.cell);
        t.summaries.push_back(c.summary);
        t.rows.push_back(c.rows);
    });
    t.blocks.take_ahead(cells.size());
}

bool PooledKeyTable::begin_pending() {
    if (!where_.empty()) return false;
    keys_pending_ = true;
    defer_places_ = true;
    return true;
}

void PooledKeyTable::enter_place_run() {
    const PlaceRun run = std::exchange(place_run_, PlaceRun{});
    if (run.count == 0) return;
    where_.reserve(std::exchange(places_wanted_, 0));
    const Table& t = tables_.at(run.len);
    // Every cell of the run is new, and new to the map.
    where_.insert_run(
        run.count, [&](std::size_t i) { return t.cells[run.first + i]; },
        [&](std::size_t i) { return Place{run.len, run.first + i}; }, [](std::size_t) {});
}

void PooledKeyTable::stop_deferring_places() {
    enter_place_run();
    where_.reserve(std::exchange(places_wanted_, 0));
    defer_places_ = false;
    deferred_any_ = false;
}

std::optional<PerTokenCellSummary> PooledKeyTable::put(CellId cell, const PerTokenCellSummary& summary,
                                                       std::span<const float> key, std::size_t rows) {
    // A cell above every one deferred is new: its place joins the run.
    const bool deferred = defer_places_ && (!deferred_any_ || cell > last_deferred_);
    if (defer_places_ && !deferred) stop_deferring_places();
    std::optional<PerTokenCellSummary> before;
    if (const Place* held = deferred ? nullptr : where_.find(cell)) {
        Table& t = tables_.at(held->len);
        before = t.summaries[held->slot];
        rows += t.rows[held->slot];
        if (held->len == key.size()) {
            if (!keys_pending_) t.blocks.write(held->slot, key);
            t.summaries[held->slot] = summary;
            t.rows[held->slot] = rows;
            return before;
        }
        erase(cell);
    }
    Table& t = table_of(key.size());
    const std::size_t slot = t.cells.size();
    if (!keys_pending_) t.blocks.append(key);
    t.cells.push_back(cell);
    t.summaries.push_back(summary);
    t.rows.push_back(rows);
    if (deferred) {
        if (place_run_.other_length(t.len)) enter_place_run();
        place_run_.add(t.len, slot);
        deferred_any_ = true;
        last_deferred_ = cell;
    } else {
        where_.try_emplace(cell, Place{t.len, slot});
    }
    return before;
}

void PooledKeyTable::erase(CellId cell) {
    if (defer_places_) stop_deferring_places();
    const Place* held = where_.find(cell);
    if (!held) return;
    const Place place = *held;
    where_.erase(cell);
    const auto tit = tables_.find(place.len);
    Table& t = tit->second;
    const std::size_t last = t.cells.size() - 1;
    if (place.slot != last) {
        if (!keys_pending_) {
            std::vector<float> moved(t.len);
            for (std::size_t j = 0; j < t.len; ++j) moved[j] = t.blocks.value(last, j);
            t.blocks.write(place.slot, moved);
        }
        t.cells[place.slot] = t.cells[last];
        t.summaries[place.slot] = t.summaries[last];
        t.rows[place.slot] = t.rows[last];
        where_.at(t.cells[place.slot]).slot = place.slot;
    }
    t.cells.pop_back();
    t.summaries.pop_back();
    t.rows.pop_back();
    if (t.cells.empty()) {
        tables_.erase(tit);
        return;
    }
    // Lanes past the last slot are zero, as in a freshly grown block.
    if (!keys_pending_) t.blocks.pop_back();
}

const PerTokenCellSummary* PooledKeyTable::summary(CellId cell) const {
    const Place* place = where_.find(cell);
    return place ? &tables_.at(place->len).summaries[place->slot] : nullptr;
}

std::optional<std::size_t> PooledKeyTable::rows(CellId cell) const {
    const Place* place = where_.find(cell);
    if (!place) return std::nullopt;
    return tables_.at(place->len).rows[place->slot];
}

std::optional<std::vector<float>> PooledKeyTable::key(CellId cell) const {
    const Place* place = where_.find(cell);
    if (!place) return std::nullopt;
    const Table& t = tables_.at(place->len);
    std::vector<float> out(t.len);
    for (std::size_t j = 0; j < t.len; ++j) out[j] = t.blocks.value(place->slot, j);
    return out;
}

std::vector<PooledKeyTable::ScoredCell> PooledKeyTable::best(std::span<const float> query, float scale,
                                                             std::optional<OwnerId> owner, std::size_t keep) const {
    const auto it = tables_.find(query.size());
    if (it == tables_.end() || keep == 0) return {};
    const Table& t = it->second;
    const std::size_t n = t.len;
    const std::size_t slots = t.cells.size();

    // Candidates gather in a buffer; whenever it holds twice `keep`, it is
    // cut to its best `keep`, and the worst of those becomes the bar every
    // later cell must rank before. Most cells fail the bar on one compare.
    const RanksBefore ranks_before;
    const std::size_t cap = keep > slots ? slots : 2 * keep;
    std::vector<ScoredCell> kept;
    kept.reserve(cap);
    bool have_bar = false;
    ScoredCell bar{};
    auto cut = [&] {
        std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(keep - 1), kept.end(), ranks_before);
        kept.resize(keep);
        bar = kept.back();
        have_bar = true;
    };
    const auto visit = [&](std::size_t slot, float dot) {
        const float score = dot * scale;
        if (have_bar && score < bar.score) return;
        const PerTokenCellSummary& summary = t.summaries[slot];
        if (owner && summary.owner != *owner) return;
        const ScoredCell e{t.cells[slot], score, &summary};
        if (have_bar && !ranks_before(e, bar)) return;
        kept.push_back(e);
        if (kept.size() == cap && cap > keep) cut();
    };
    // Each slot's dot is summed on its own: the chunk a slot lives in
    // changes no score, and slots are visited in order as before.
    t.blocks.for_each_run([&](std::size_t first_slot, const float* blocks, std::size_t) {
        const std::size_t count = std::min(KeyBlocks::CHUNK_SLOTS, slots - first_slot);
        for_each_block_dot(query.data(), blocks, n, count,
                           [&](std::size_t i, float dot) { visit(first_slot + i, dot); });
    });
    if (kept.size() > keep) cut();
    return kept;
}

}  // namespace qmr
