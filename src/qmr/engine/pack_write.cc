// Pack writes: direct, buffered and in batches. Every path ends in
// store_packs, which lays a pack out as one key cell followed by one cell
// per layer payload.
#include <algorithm>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "qmr/core/clock.h"
#include "qmr/core/prefetch_ahead.h"
#include "qmr/engine/engine.h"
#include "qmr/retrieval/key_view.h"
#include "qmr/storage/quantization.h"

namespace qmr {

namespace {

// A cell of a pack, its vectors borrowed from the request: every cell
// carries the pack's retrieval key, layer cells their payload as value.
CellView pack_cell(CellId cell_id, PackId pack_id, const PackWriteRequest& r, std::uint16_t layer,
                   std::span<const float> value, std::uint64_t now, float importance, Tier tier) {
    CellView c;
    c.cell_id = cell_id;
    c.owner = r.owner;
    c.layer = layer;
    c.key = r.retrieval_key;
    c.value = value;
    c.pack_id = pack_id;
    c.created_at_ns = now;
    c.updated_at_ns = now;
    c.importance = importance;
    c.tier = tier;
    return c;
}

}  // namespace

std::optional<SLB> Engine::size_slb_on_first_key(std::size_t pooled_len) {
    if (slb_dim_) return std::nullopt;
    slb_dim_ = pooled_len;
    return std::exchange(slb_, SLB(SLB_CAPACITY, pooled_len));
}

void Engine::unsize_slb(std::optional<SLB> replaced) {
    if (!replaced) return;
    slb_dim_.reset();
    slb_ = std::move(*replaced);
}

Result<void> Engine::check_cell_ids_left(std::uint64_t count) const {
    if (count > std::numeric_limits<CellId>::max() - next_cell_id_)
        return fail(EngineError::CapacityExceeded("no cell ids left"));
    return {};
}

Result<void> Engine::check_pack_ids_left(std::uint64_t count) const {
    if (count > std::numeric_limits<PackId>::max() - next_pack_id_)
        return fail(EngineError::CapacityExceeded("no pack ids left"));
    return {};
}

namespace {

// The shape a key reads with once stored: only the header decides it, and
// the header's two 4-bit groups are cheap to round-trip (on the stack: this
// runs for every key written).
KeyView::Shape stored_shape(std::span<const float> key) {
    const std::size_t n = std::min(key.size(), ENCODING_HEADER_SIZE);
    float head[ENCODING_HEADER_SIZE];
    q4_round_trip(key.first(n), head);
    return KeyView::shape(std::span<const float>(head, n), key.size());
}

}  // namespace

void Engine::release_payloads(std::span<std::pair<PackId, PackWriteRequest>> items) {
    for (auto& item : items) item.second.layer_payloads = {};
}

void Engine::insert_searchable(CellId cell_id, OwnerId owner, std::span<const float> stored_key,
                               std::span<const float> pooled_key) {
    pipeline_.insert(cell_id, owner, stored_key, pooled_key, stored_shape(stored_key));
    slb_.insert(cell_id, owner, pooled_key);
}

std::expected<void, Engine::StoreFailure> Engine::store_packs(
    std::span<const std::pair<PackId, PackWriteRequest>> items, const WhileSyncing& once_encoded) {
    if (items.empty()) return {};
    std::uint64_t cell_total = 0;
    for (const auto& item : items) cell_total += 1 + item.second.layer_payloads.size();
    if (auto r = check_cell_ids_left(cell_total); !r) return std::unexpected(StoreFailure{r.error(), false});
    const std::uint64_t now = now_unix_nanos();
    std::vector<CellView> cells;
    std::vector<std::size_t> first_cell;  // of each pack in `cells`
    std::vector<TextEntry> texts;
    cells.reserve(static_cast<std::size_t>(cell_total));
    first_cell.reserve(items.size());
    for (const auto& [pack, request] : items) {
        const float importance = initial_importance(request.salience);
        const Tier tier = initial_tier(importance);
        first_cell.push_back(cells.size());
        cells.push_back(pack_cell(next_cell_id_++, pack, request, KEY_CELL_LAYER, {}, now, importance, tier));
        for (const LayerPayload& p : request.layer_payloads)
            cells.push_back(pack_cell(next_cell_id_++, pack, request, p.layer_idx, p.data, now, importance, tier));
        if (request.text) texts.push_back(TextEntry{pack, *request.text});
    }
    // What memory needs of the keys is worked out while the device writes
    // the cells, so that only committing it is left for after the sync; only
    // the first key is pooled before, as it sizes the SLB.
    struct PreparedKey {
        std::vector<float> pooled;
        SLB::Prepared slb;
    };
    std::vector<PreparedKey> keys(items.size());
    std::vector<std::int8_t> slb_codes;  // room for each key's SLB codes
    std::vector<PendingKey> pending(items.size());
    keys.front().pooled = pool_key(items.front().second.retrieval_key);
    std::optional<SLB> unsized = size_slb_on_first_key(keys.front().pooled.size());
    const WhileSyncing prepare = [&] {
        // Room in the stages, so that entering the keys below neither
        // allocates nor touches fresh memory (which changes no result).
        pipeline_.make_room(items.size(), keys.front().pooled.size());
        slb_.make_room(items.size());
        slb_codes.resize(items.size() * slb_.dim());
        governance_.make_room(static_cast<std::size_t>(next_cell_id_));
        pack_directory_.make_room(static_cast<std::size_t>(items.back().first) + 1,
                                  static_cast<std::size_t>(next_cell_id_), static_cast<std::size_t>(cell_total));
        for (std::size_t i = 0; i < items.size(); ++i) {
            const PackWriteRequest& request = items[i].second;
            PreparedKey& k = keys[i];
            if (i > 0) k.pooled = pool_key(request.retrieval_key);
            k.slb = slb_.prepare(k.pooled, std::span(slb_codes).subspan(i * slb_.dim(), slb_.dim()));
            pending[i] = PendingKey{cells[first_cell[i]].cell_id, request.owner, request.retrieval_key, k.pooled,
                                    stored_shape(request.retrieval_key)};
        }
        pipeline_.prepare_inserts(pending);
        if (once_encoded) once_encoded();
    };

    if (auto r = block_pool_.append_views(cells, prepare); !r) {
        pipeline_.drop_inserts();
        unsize_slb(std::move(unsized));
        return std::unexpected(StoreFailure{r.error(), false});
    }

    // The cells are durable from here on: memory must know them whatever
    // happens to the texts.
    std::optional<EngineError> text_failure;
    if (!texts.empty()) {
        if (auto r = text_store_.append_batch(texts); !r) text_failure = EngineError::Io(r.error());
    }
    pipeline_.commit_inserts(pending);
    std::vector<CellId> ids;
    const auto prefetch = [&](std::size_t i) { slb_.prefetch(pending[i].cell_id); };
    for_each_prefetched(items.size(), prefetch, [&](std::size_t i) {
        const auto& [pack, request] = items[i];
        const std::size_t begin = first_cell[i];
        const std::size_t end = i + 1 < items.size() ? first_cell[i + 1] : cells.size();
        const CellView& key_cell = cells[begin];
        slb_.insert(key_cell.cell_id, request.owner, keys[i].slb);
        governance_.insert_or_assign(key_cell.cell_id, GovernanceEntry{key_cell.importance, 0.0f, key_cell.tier});
        ids.clear();
        for (std::size_t c = begin; c < end; ++c) ids.push_back(cells[c].cell_id);
        pack_directory_.register_pack(pack, ids, request.owner);
    });
    if (text_failure) return std::unexpected(StoreFailure{*text_failure, true});
    return {};
}

Result<void> Engine::write_packs(std::span<const std::pair<PackId, PackWriteRequest>> items,
                                 const WhileSyncing& once_encoded) {
    if (items.empty()) return {};
    auto hold = lock_directory();
    if (!hold) return fail(hold.error());
    if (auto r = store_packs(items, once_encoded); !r) return fail(r.error().error);
    return run_vamana_activation_test(VamanaTrigger::Write);
}

Result<PackId> Engine::mem_write_pack(PackWriteRequest request) {
    auto hold = lock_directory();
    if (!hold) return fail(hold.error());
    if (auto r = check_pack_ids_left(1); !r) return fail(r.error());
    const PackId pack = next_pack_id_++;
    if (write_buffer_) {
        write_buffer_->pending.emplace_back(pack, std::move(request));
        if (write_buffer_->pending.size() >= write_buffer_->max_batch_size) {
            if (auto r = flush_pending(true); !r) return fail(r.error());
        }
        return pack;
    }
    // A direct single write does not run the activation test.
    std::pair<PackId, PackWriteRequest> item{pack, std::move(request)};
    if (auto r = store_packs(std::span(&item, 1), [&] { release_payloads(std::span(&item, 1)); }); !r)
        return fail(r.error().error);
    retry_vamana_save();
    return pack;
}

Result<std::vector<PackId>> Engine::mem_write_batch_packs(std::vector<PackWriteRequest> requests) {
    std::vector<PackId> ids;
    if (requests.empty()) return ids;
    auto hold = lock_directory();
    if (!hold) return fail(hold.error());
    // Packs waiting in the buffer are stored first and keep their smaller ids.
    if (auto r = flush_buffer(); !r) return fail(r.error());
    if (auto r = check_pack_ids_left(requests.size()); !r) return fail(r.error());
    std::vector<std::pair<PackId, PackWriteRequest>> items;
    items.reserve(requests.size());
    ids.reserve(requests.size());
    for (PackWriteRequest& r : requests) {
        ids.push_back(next_pack_id_);
        items.emplace_back(next_pack_id_++, std::move(r));
    }
    if (auto r = write_packs(items, [&] { release_payloads(items); }); !r) return fail(r.error());
    return ids;
}

Result<PackId> Engine::mem_write_pack_tokens(OwnerId owner, std::span<const float> tokens, std::size_t n_tokens,
                                             std::size_t dim, std::vector<LayerPayload> layer_payloads,
                                             float salience, std::optional<std::string> text) {
    std::size_t expected_len = 0;
    if (n_tokens == 0 || dim == 0 || __builtin_mul_overflow(n_tokens, dim, &expected_len) ||
        expected_len != tokens.size())
        return fail(EngineError::MalformedTokenMatrix(n_tokens, dim, tokens.size()));
    PackWriteRequest request{owner, encode_token_key(tokens, dim), std::move(layer_payloads), salience,
                             std::move(text)};
    return mem_write_pack(std::move(request));
}

Result<void> Engine::flush_buffer() { return flush_pending(false); }

Result<void> Engine::flush_pending(bool drop_last_on_failure) {
    if (!write_buffer_ || write_buffer_->pending.empty()) return {};
    auto hold = lock_directory();
    if (!hold) return fail(hold.error());
    std::vector<std::pair<PackId, PackWriteRequest>> taken = std::move(write_buffer_->pending);
    write_buffer_->pending.clear();
    // The packs whose callers were told they succeeded wait again, in front,
    // with their ids; the one whose write triggered this flush is not among
    // them when that write fails.
    auto wait_again = [&] {
        if (drop_last_on_failure && !taken.empty()) taken.pop_back();
        auto& pending = write_buffer_->pending;
        pending.insert(pending.begin(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
    };
    // A pack another engine stored or deleted under a waiting pack's id
    // would merge with the waiting one, or hide it: such waiting packs are
    // dropped, and the flush fails before it stores anything. The catch-ups
    // note those ids; a refresh lists the packs it found instead. The pack
    // whose write triggered the flush took its id after the catch-up, so it
    // is never one.
    auto is_taken = [this](const std::pair<PackId, PackWriteRequest>& item) {
        return write_buffer_->taken_elsewhere.contains(item.first) || pack_directory_.cells_of(item.first);
    };
    if (auto clash = std::find_if(taken.begin(), taken.end(), is_taken); clash != taken.end()) {
        const EngineError error = EngineError::WriteBufferFlush(
            static_cast<std::uint64_t>(clash - taken.begin()),
            "pack id " + std::to_string(clash->first) + " was taken by another engine on the directory");
        std::erase_if(taken, is_taken);
        write_buffer_->taken_elsewhere.clear();
        wait_again();
        return fail(error);
    }
    auto stored = store_packs(taken);
    if (!stored) {
        // Nothing was stored: the packs wait again.
        if (!stored.error().durable) wait_again();
        return fail(stored.error().error);
    }
    return run_vamana_activation_test(VamanaTrigger::Write);
}

Result<void> Engine::flush() {
    if (auto r = flush_buffer(); !r) return r;
    if (auto r = trace_wal_.sync(); !r) return fail(EngineError::Io(r.error()));
    return {};
}

}  // namespace qmr
