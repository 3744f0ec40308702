// A pipeline filled by a load (begin_load, insert_pooled, end_load), in which
// the flat stage and the per-token stage's pooled keys share memory, against
// the same pipeline filled by plain inserts: every stage answers alike, bit
// for bit, right after the load and through the inserts and removals that
// follow it (each of which may copy a shared chunk for one side only).
// Likewise the inserts of the write path, which make room ahead for a batch
// and ready its inserts (that may then never be made, as when its write
// fails) and give each key's pooled form and shape along.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <tuple>
#include <vector>

#include "qmr/core/page_array.h"
#include "qmr/core/page_stock.h"
#include "qmr/retrieval/flat_index.h"
#include "qmr/retrieval/key_view.h"
#include "qmr/retrieval/per_token_index.h"
#include "qmr/retrieval/pipeline.h"
#include "test_util/odd_value.h"

namespace qmr {
namespace {

using Rng = std::mt19937_64;

using test::odd_value;

// Mostly plain keys of 4 values (enough of them to fill more than one chunk
// of key blocks), some of 8, encoded keys of 1 to 3 rows of 4, malformed ones.
std::vector<float> random_key(Rng& rng) {
    const std::size_t kind = rng() % 20;
    if (kind == 0) {
        std::vector<float> rows(4 * (1 + rng() % 3));
        for (float& x : rows) x = odd_value(rng);
        return encode_token_key(rows, 4);
    }
    if (kind == 1) return {-1e9f, 1.0f, 2.0f};
    std::vector<float> k(kind < 4 ? 8 : 4);
    for (float& x : k) x = odd_value(rng);
    return k;
}

// A key of `rows` rows of 4 (pooled length 4): plain or encoded when one row,
// else encoded.
std::vector<float> width_4_key(Rng& rng, std::size_t rows) {
    std::vector<float> values(4 * rows);
    for (float& x : values) x = odd_value(rng);
    return rows == 1 && rng() % 2 ? values : encode_token_key(values, 4);
}

// A key of a write's batch: mostly of pooled length 4 and row width 4 (plain,
// or encoded with 1 to 3 rows), as the batches whose inserts the stages
// prepare are; now and then any key.
std::vector<float> batch_key(Rng& rng) {
    if (rng() % 25 == 0) return random_key(rng);
    return width_4_key(rng, rng() % 4 == 0 ? 1 + rng() % 3 : 1);
}

RetrievalPipeline make_pipeline(bool eager) {
    RetrievalPipeline p;
    p.add_stage(std::make_unique<PerTokenIndex>(true, PipelineConfig{}, 64, 64, eager));
    p.add_stage(std::make_unique<FlatIndex>());
    return p;
}

std::vector<std::tuple<CellId, OwnerId, std::uint32_t>> bits(const std::vector<SearchHit>& hits) {
    std::vector<std::tuple<CellId, OwnerId, std::uint32_t>> out;
    for (const SearchHit& h : hits) out.emplace_back(h.cell_id, h.owner, std::bit_cast<std::uint32_t>(h.score));
    return out;
}

std::vector<std::uint32_t> bits(const std::optional<std::vector<float>>& key) {
    std::vector<std::uint32_t> out;
    if (key) {
        for (float v : *key) out.push_back(std::bit_cast<std::uint32_t>(v));
    }
    return out;
}

std::vector<CellId> sorted(const std::optional<CellIdSet>& cells) {
    std::vector<CellId> out;
    if (cells) out.assign(cells->begin(), cells->end());
    std::sort(out.begin(), out.end());
    return out;
}

void expect_same(const RetrievalPipeline& loaded, const RetrievalPipeline& plain, CellId max_cell, Rng& rng) {
    const auto* lp = loaded.stages()[0]->as_any();
    const auto* pp = plain.stages()[0]->as_any();
    for (int q = 0; q < 10; ++q) {
        const std::vector<float> query = random_key(rng);
        const std::optional<OwnerId> owner = q % 3 ? std::nullopt : std::optional<OwnerId>(rng() % 3);
        for (std::size_t s = 0; s < plain.stages().size(); ++s) {
            EXPECT_EQ(bits(loaded.stages()[s]->search(query, 9, owner)), bits(plain.stages()[s]->search(query, 9, owner)))
                << "stage " << s;
            EXPECT_EQ(loaded.stages()[s]->len(), plain.stages()[s]->len()) << "stage " << s;
        }
        EXPECT_EQ(sorted(lp->coarse_candidates(query, 5, owner)), sorted(pp->coarse_candidates(query, 5, owner)));
        EXPECT_EQ(lp->cell_count(), pp->cell_count());
    }
    // The per-token stage's statistics and eager rows.
    EXPECT_EQ(bits(lp->token_sum()), bits(pp->token_sum()));
    EXPECT_EQ(lp->token_count(), pp->token_count());
    EXPECT_EQ(lp->row_width(), pp->row_width());
    EXPECT_EQ(lp->row_codes(), pp->row_codes());
    EXPECT_EQ(bits(lp->row_scales()), bits(pp->row_scales()));
    EXPECT_EQ(lp->row_cells(), pp->row_cells());
    EXPECT_EQ(lp->row_owners(), pp->row_owners());
    for (int c = 0; c < 40; ++c) {
        const CellId cell = rng() % (max_cell + 1);
        EXPECT_EQ(lp->cell_token_count(cell), pp->cell_token_count(cell)) << "cell " << cell;
        EXPECT_EQ(lp->in_int8_cache(cell), pp->in_int8_cache(cell)) << "cell " << cell;
        EXPECT_EQ(bits(lp->pooled_key(cell)), bits(pp->pooled_key(cell))) << "cell " << cell;
        const PerTokenCellSummary* ls = lp->cell_summary(cell);
        const PerTokenCellSummary* ps = pp->cell_summary(cell);
        ASSERT_EQ(ls == nullptr, ps == nullptr) << "cell " << cell;
        if (ls) {
            EXPECT_EQ(*ls, *ps) << "cell " << cell;
        }
    }
}

// Each load also runs, as an open does, with a page stock open whose pages
// hold values, so that its large key blocks take written pages (closed once
// the load is over, as at the end of an open). With long runs, the first
// half of a load's keys have one pooled length, as a store's keys do, so
// that the stages' place maps take thousands of entries at once.
TEST(PipelineLoad, AnswersAsPlainInsertsThroughLaterInsertsAndRemovals) {
    for (const bool long_runs : {false, true})
    for (const bool stocked : {false, true})
    for (const bool eager : {false, true}) {
        for (const bool repeat_in_load : {false, true}) {
            SCOPED_TRACE(testing::Message() << "eager " << eager << " repeat " << repeat_in_load << " stocked "
                                            << stocked << " long runs " << long_runs);
            Rng rng(eager * 2 + repeat_in_load + 7);
            RetrievalPipeline loaded = make_pipeline(eager);
            RetrievalPipeline plain = make_pipeline(eager);
            const CellId n = 11000;
            std::optional<PageStock> stock;
            if (stocked) {
                stock.emplace();
                PageArray<float> written;
                for (std::size_t i = 0; i < 2 * n * 8; ++i) written.push_back(std::numeric_limits<float>::quiet_NaN());
            }
            loaded.begin_load(n, 4);
            // The load gets every key and pooled key through one buffer
            // each, overwritten by the next and spoilt once the load is
            // over, as an open hands them over: no stage may keep a view.
            std::vector<float> key_buffer, pooled_buffer;
            for (CellId id = 0; id < n; ++id) {
                // A cell given twice in one load (no engine path does) still
                // keeps its latest key, now in another slot order than the
                // flat stage's entries.
                const CellId cell = repeat_in_load && id % 997 == 5 ? id - 3 : id;
                const OwnerId owner = rng() % 3;
                const std::vector<float> key = long_runs && id < n / 2 ? width_4_key(rng, 1 + rng() % 3) : random_key(rng);
                key_buffer.assign(key.begin(), key.end());
                const std::vector<float> pooled = pool_key(key);
                pooled_buffer.assign(pooled.begin(), pooled.end());
                loaded.insert_pooled(cell, owner, key_buffer, pooled_buffer);
                plain.insert(cell, owner, key);
            }
            loaded.end_load();
            stock.reset();
            std::fill(key_buffer.begin(), key_buffer.end(), 3.0f);
            std::fill(pooled_buffer.begin(), pooled_buffer.end(), 3.0f);
            expect_same(loaded, plain, n, rng);
            CellId next = n;
            for (int round = 0; round < 4; ++round) {
                for (int op = 0; op < 300; ++op) {
                    if (rng() % 3 == 0) {
                        const CellId cell = rng() % next;
                        loaded.remove(cell);
                        plain.remove(cell);
                        continue;
                    }
                    // New cells, and now and then a cell held already.
                    const CellId cell = rng() % 8 == 0 ? rng() % next : next++;
                    const OwnerId owner = rng() % 3;
                    const std::vector<float> key = random_key(rng);
                    loaded.insert(cell, owner, key);
                    plain.insert(cell, owner, key);
                }
                expect_same(loaded, plain, next, rng);
            }
        }
    }
}

TEST(PipelineWrite, BatchesWithRoomMadeAheadAnswerAsPlainInserts) {
    for (const bool eager : {false, true}) {
        for (const bool after_load : {false, true}) {
            SCOPED_TRACE(testing::Message() << "eager " << eager << " after a load " << after_load);
            Rng rng(eager * 2 + after_load + 31);
            RetrievalPipeline written = make_pipeline(eager);
            RetrievalPipeline plain = make_pipeline(eager);
            CellId next = 0;
            if (after_load) {
                // Chunks shared by the flat and per-token stages, the last
                // one partly filled.
                const CellId n = 9000;
                written.begin_load(n, 4);
                for (; next < n; ++next) {
                    const OwnerId owner = rng() % 3;
                    const std::vector<float> key = random_key(rng);
                    written.insert_pooled(next, owner, key, pool_key(key));
                    plain.insert(next, owner, key);
                }
                written.end_load();
            }
            // Enough batches to cross from one chunk of key blocks into the
            // next (a chunk holds 8192 keys).
            for (int round = 0; round < 12; ++round) {
                for (int batch = 0; batch < 20; ++batch) {
                    const std::size_t n = 1 + rng() % 90;
                    // Mostly new cells in ascending order, as a write takes
                    // them; else any keys, cells held already among them.
                    const bool as_written = rng() % 4 != 0;
                    std::vector<std::vector<float>> keys, pooled;
                    std::vector<PendingKey> pending;
                    for (std::size_t i = 0; i < n; ++i) {
                        keys.push_back(as_written ? batch_key(rng) : random_key(rng));
                        pooled.push_back(pool_key(keys.back()));
                    }
                    for (std::size_t i = 0; i < n; ++i) {
                        const CellId cell = !as_written && rng() % 10 == 0 && next > 0 ? rng() % next : next++;
                        const KeyView view = KeyView::decode(keys[i]);
                        pending.push_back({cell, static_cast<OwnerId>(rng() % 3), keys[i], pooled[i],
                                           KeyView::Shape{view.kind(), view.dim()}});
                    }
                    // Room for keys of the first one's pooled length, or for
                    // a length no stage holds yet.
                    written.make_room(n, rng() % 8 ? pooled.front().size() : 5);
                    // The inserts readied, and then made, or dropped when
                    // the batch's write failed (before or after the prepare).
                    const std::uint64_t outcome = rng() % 8;
                    if (outcome != 0) written.prepare_inserts(pending);
                    if (outcome < 2) {
                        written.drop_inserts();
                        continue;
                    }
                    written.commit_inserts(pending);
                    for (const PendingKey& k : pending) plain.insert(k.cell_id, k.owner, k.key);
                    for (int r = 0, removals = static_cast<int>(rng() % 4); r < removals && next > 0; ++r) {
                        const CellId cell = rng() % next;
                        written.remove(cell);
                        plain.remove(cell);
                    }
                }
                expect_same(written, plain, next, rng);
            }
        }
    }
}

}  // namespace
}  // namespace qmr
