#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>

#include "engine_test_util.h"
#include "qmr/engine/shared_engine.h"
#include "qmr/retrieval/key_view.h"
#include "qmr/storage/fault_injection.h"
#include "qmr/storage/quantization.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

using test::axis_key;
using test::layer;
using test::open_engine;
using test::pack_request;
using test::write_pack;

// A per-token key of one row: `axis_key` encoded.
std::vector<float> token_key(std::size_t axis, float tilt = 0.0f) { return encode_token_key(axis_key(axis, tilt), 8); }

CellId write_cell(Engine& e, OwnerId owner, std::vector<float> key, float salience = 50.0f) {
    auto id = e.mem_write(owner, 0, std::move(key), {static_cast<float>(owner)}, salience, std::nullopt);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
}

std::vector<CellId> cell_ids(const std::vector<CellReadResult>& results) {
    std::vector<CellId> out;
    for (const auto& r : results) out.push_back(r.cell.cell_id);
    return out;
}

TEST(CellRead, ReturnsTheBestCellsScoredBeforeTheirReinforcement) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    // Salience 78: importance 83, Validated; 90: 95, Core.
    const CellId validated = write_cell(e, 1, axis_key(0, 0.1f), 78.0f);
    const CellId core = write_cell(e, 2, axis_key(0, 0.3f), 90.0f);
    write_cell(e, 1, axis_key(4));

    const std::vector<SearchHit> raw = e.gather_candidates(axis_key(0), 2, std::nullopt);
    ASSERT_EQ(raw.at(0).cell_id, validated);
    auto results = e.mem_read(axis_key(0), 2, std::nullopt);
    ASSERT_TRUE(results) << results.error().message();
    // Core's boost puts it first although its raw score is lower.
    ASSERT_EQ(cell_ids(*results), (std::vector<CellId>{core, validated}));
    const CellReadResult& v = (*results)[1];
    EXPECT_EQ(v.cell, *e.block_pool().get_cell(validated));
    EXPECT_EQ(v.tier, Tier::Validated);
    // The boost of the tier it was scored with, though its entry is Core
    // (86) after the read.
    EXPECT_EQ(v.score, raw[0].score * 1.1f);
    EXPECT_EQ(e.governance().at(validated), (GovernanceEntry{86.0f, 0.0f, Tier::Core}));
    EXPECT_EQ((*results)[0].tier, Tier::Core);
    EXPECT_EQ((*results)[0].score, raw[1].score * 1.25f);
    EXPECT_EQ(e.governance().at(core).importance, 98.0f);

    // Now both are Core: the better raw score wins, and only the returned
    // cell is reinforced.
    auto again = e.mem_read(axis_key(0), 1, std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_EQ(cell_ids(*again), std::vector<CellId>{validated});
    EXPECT_EQ(again->front().tier, Tier::Core);
    EXPECT_EQ(e.governance().at(validated).importance, 89.0f);
    EXPECT_EQ(e.governance().at(core).importance, 98.0f);

    // Pack reads never return cells of the cell-level API.
    auto packs = e.mem_read_pack(axis_key(0), 3, std::nullopt);
    ASSERT_TRUE(packs);
    EXPECT_TRUE(packs->empty());
}

TEST(CellRead, QueriesThatReadNothing) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    write_cell(e, 1, token_key(0));
    struct Case {
        const char* name;
        std::vector<float> tokens;
        std::size_t n_tokens, dim;
    } token_cases[] = {
        {"length not n x dim", std::vector<float>(7, 1.0f), 1, 8},
        {"zero tokens", {}, 0, 8},
        {"zero dimension", {}, 2, 0},
        {"n x dim wraps", std::vector<float>(8, 1.0f), std::size_t{1} << 62, 4},
    };
    for (const Case& c : token_cases) {
        SCOPED_TRACE(c.name);
        auto r = e.mem_read_tokens(c.tokens, c.n_tokens, c.dim, 5, std::nullopt);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->empty());
    }
    auto empty = e.mem_read({}, 5, std::nullopt);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto none = e.mem_read(token_key(0), 0, std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // None of these returned a cell, so none was reinforced.
    EXPECT_EQ(e.governance().at(0).importance, 55.0f);
    // A key the SLB cannot score goes to the pipeline, without error.
    auto other_length = e.mem_read(axis_key(0, 0.0f, 5), 3, std::nullopt);
    ASSERT_TRUE(other_length) << other_length.error().message();
}

TEST(CellRead, TokensReadAsTheirEncodedKey) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    for (std::size_t i = 0; i < 6; ++i) write_cell(e, 1, token_key(i % 8, 0.1f * static_cast<float>(i)));
    const std::vector<float> rows = {1, 0, 0, 0, 0, 0, 0, 0, 0.9f, 0.1f, 0, 0, 0, 0, 0, 0};
    auto by_tokens = e.mem_read_tokens(rows, 2, 8, 3, std::nullopt);
    ASSERT_TRUE(by_tokens) << by_tokens.error().message();
    ASSERT_FALSE(by_tokens->empty());
    EXPECT_EQ(by_tokens->front().cell.cell_id, 0u);
    // The same read through mem_read (the importances have moved on by one
    // reinforcement, so compare ids).
    auto by_key = e.mem_read(encode_token_key(rows, 8), 3, std::nullopt);
    ASSERT_TRUE(by_key);
    EXPECT_EQ(cell_ids(*by_key), cell_ids(*by_tokens));
}

TEST(CellRead, TheStoredOwnerFilters) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    // Another owner's cells are nearest the query.
    for (int i = 0; i < 6; ++i) write_cell(e, 2, axis_key(0, 0.01f * static_cast<float>(i)));
    const CellId mine_a = write_cell(e, 1, axis_key(0, 0.5f));
    const CellId mine_b = write_cell(e, 1, axis_key(0, 0.7f));
    for (const auto& query : {axis_key(0), token_key(0)}) {
        auto r = e.mem_read(query, 2, OwnerId{1});
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(cell_ids(*r), (std::vector<CellId>{mine_a, mine_b}));
        for (const auto& c : *r) EXPECT_EQ(c.cell.owner, 1u);
    }
}

TEST(CellRead, KeyLayerCellsOutsideAnyPackKeepTheirOwnOwner) {
    // Cell-level cells of the key layer belong to no pack: after a reopen
    // each hit on one is still its own owner's.
    test::TempDir dir;
    CellId mine = 0;
    CellId mine_further = 0;
    {
        Engine e = open_engine(dir.path());
        auto best = e.mem_write(1, KEY_CELL_LAYER, axis_key(0), {}, 50.0f, std::nullopt);
        ASSERT_TRUE(best);
        mine = *best;
        ASSERT_TRUE(e.mem_write(2, KEY_CELL_LAYER, axis_key(3), {}, 50.0f, std::nullopt));
        mine_further = write_cell(e, 1, axis_key(0, 0.5f));
    }
    Engine e = open_engine(dir.path());
    ASSERT_EQ(e.pack_directory().cells_of(0), nullptr);
    for (std::size_t k : {1u, 2u}) {
        auto r = e.mem_read(axis_key(0), k, OwnerId{1});
        ASSERT_TRUE(r) << r.error().message();
        const std::vector<CellId> all{mine, mine_further};
        EXPECT_EQ(cell_ids(*r), std::vector<CellId>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k)));
    }
}

// A key written plain can be stored as an encoded one: the 4-bit quantizer
// moves its first element past the sentinel threshold. Whether the
// per-token search reads the cell's rows from storage is decided by the
// stored key, so the read answers the same before and after a reopen, for
// cell and pack reads alike.
TEST(CellRead, APlainKeyStoredAsEncodedReadsTheSameAfterAReopen) {
    auto plain_key = [](float row_scale) {
        std::vector<float> k(ENCODING_HEADER_SIZE + 8, 0.0f);
        k[0] = -0.95e8f;  // above the threshold: a plain key
        k[1] = 1.4e8f;    // the group's scale 2e7 makes element 0 -1e8
        k[ENCODING_DIM_IDX] = 4.0f;
        k[ENCODING_HEADER_SIZE] = row_scale;
        k[ENCODING_HEADER_SIZE + 5] = row_scale;
        return k;
    };
    const std::vector<float> plain = plain_key(1.0f);
    ASSERT_TRUE(KeyView::decode(plain).is_plain());
    ASSERT_TRUE(KeyView::decode(dequantize_q4(quantize_q4(plain))).is_per_token());
    const std::vector<float> query = encode_token_key(std::vector<float>{1, 0, 0, 0, 0, 1, 0, 0}, 4);

    test::TempDir dir;
    std::vector<CellId> before;
    std::vector<PackId> packs_before;
    {
        Engine e = open_engine(dir.path());
        // Fixes the per-token dimension at 4, rows away from the query's.
        write_cell(e, 1, encode_token_key(std::vector<float>{0, 0, 1, 0, 0, 0, 0, 1}, 4));
        write_pack(e, pack_request(1, encode_token_key(std::vector<float>{0, 0, 1, 0}, 4)));
        const CellId cell = write_cell(e, 2, plain);
        const PackId pack = write_pack(e, pack_request(2, plain_key(0.5f)));
        before = cell_ids(*e.mem_read(query, 1, std::nullopt));
        packs_before = test::pack_ids(*e.mem_read_pack(query, 1, std::nullopt));
        EXPECT_EQ(before, std::vector<CellId>{cell});
        EXPECT_EQ(packs_before, std::vector<PackId>{pack});
    }
    Engine e = open_engine(dir.path());
    EXPECT_EQ(cell_ids(*e.mem_read(query, 1, std::nullopt)), before);
    EXPECT_EQ(test::pack_ids(*e.mem_read_pack(query, 1, std::nullopt)), packs_before);
}

TEST(CellRead, PackKeyCellsAreCellsToo) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    const PackId p = write_pack(e, pack_request(4, axis_key(2), {layer(0), layer(1)}));
    auto r = e.mem_read(axis_key(2), 5, std::nullopt);
    ASSERT_TRUE(r) << r.error().message();
    // The key cell only: layer cells are not searchable.
    ASSERT_EQ(r->size(), 1u);
    const Cell& key_cell = (*r)[0].cell;
    EXPECT_EQ(key_cell.cell_id, e.pack_directory().cells_of(p)->front());
    EXPECT_EQ(key_cell.layer, KEY_CELL_LAYER);
    EXPECT_EQ(key_cell.pack_id, p);
    EXPECT_TRUE(key_cell.value.empty());
}

TEST(CellRead, AStorageErrorEndsTheReadBeforeAnyReinforcement) {
    io::faults::Scope faults;
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    const CellId id = write_cell(e, 1, axis_key(0));
    io::faults::fail_from(io::FaultOp::Read, 1);
    auto r = e.mem_read(axis_key(0), 1, std::nullopt);
    io::faults::reset();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_EQ(e.governance().at(id).importance, 55.0f);
    EXPECT_TRUE(e.mem_read(axis_key(0), 1, std::nullopt));
    EXPECT_EQ(e.governance().at(id).importance, 58.0f);
}

TEST(CellRead, AReturnedCellIsBackInTheSlb) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    // Cell 0 alone lies on axis 0; enough cells after it push it out of the
    // SLB.
    std::vector<CellWriteRequest> batch;
    batch.push_back(CellWriteRequest{1, 0, token_key(0), {}, 50.0f, std::nullopt});
    for (std::size_t i = 0; i < SLB_CAPACITY + 3; ++i)
        batch.push_back(CellWriteRequest{1, 0, token_key(1 + i % 7), {}, 50.0f, std::nullopt});
    ASSERT_TRUE(e.mem_write_batch(std::move(batch)));
    auto slb_top = [&] {
        SLB copy = e.slb();
        auto hits = copy.search(axis_key(0), 1);
        return hits.empty() ? CellId{999999} : hits[0].cell_id;
    };
    ASSERT_NE(slb_top(), 0u);
    auto r = e.mem_read(token_key(0), 1, std::nullopt);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(cell_ids(*r), std::vector<CellId>{0});
    EXPECT_EQ(slb_top(), 0u);
    EXPECT_EQ(e.slb().occupancy(), SLB_CAPACITY);
}

// Records how it was called; gives the hits scores that reverse their order.
class ReversingStrategy final : public RefinementStrategy {
public:
    struct Call {
        std::size_t hits;
        std::size_t k;
        std::optional<OwnerId> owner;
        bool had_fetcher;
    };
    explicit ReversingStrategy(std::vector<Call>* calls) : calls_(calls) {}
    void describe(std::ostream& out) const override { out << "ReversingStrategy"; }
    Result<std::vector<SearchHit>> refine(PerTokenIndex&, std::span<const float>, std::vector<SearchHit> hits,
                                          std::size_t k, std::optional<OwnerId> owner,
                                          const KeyFetcher* fetcher) const override {
        calls_->push_back({hits.size(), k, owner, fetcher != nullptr});
        for (std::size_t i = 0; i < hits.size(); ++i) hits[i].score = static_cast<float>(i);
        return hits;
    }
    std::string_view name() const override { return "reversing"; }

private:
    std::vector<Call>* calls_;
};

TEST(CellRead, TheConfiguredRefinementAppliesToPerTokenQueriesOnly) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    EXPECT_EQ(e.refinement().name(), "none");
    EXPECT_FALSE(e.token_reweighting());
    for (std::size_t i = 0; i < 4; ++i) write_cell(e, 1, token_key(0, 0.2f * static_cast<float>(i)));
    const std::vector<CellId> unrefined = {0, 1, 2};

    auto per_token = e.mem_read(token_key(0), 3, std::nullopt);
    ASSERT_TRUE(per_token);
    EXPECT_EQ(cell_ids(*per_token), unrefined);

    std::vector<ReversingStrategy::Call> calls;
    e.set_refinement(std::make_unique<ReversingStrategy>(&calls));
    EXPECT_EQ(e.refinement().name(), "reversing");
    auto plain = e.mem_read(pool_key(token_key(0)), 3, std::nullopt);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(calls.empty());

    auto refined = e.mem_read(token_key(0), 3, OwnerId{1});
    ASSERT_TRUE(refined) << refined.error().message();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].k, 6u);
    EXPECT_EQ(calls[0].owner, OwnerId{1});
    EXPECT_TRUE(calls[0].had_fetcher);
    // The refined scores decide: the last candidate now ranks first.
    ASSERT_EQ(refined->size(), 3u);
    EXPECT_EQ(refined->front().cell.cell_id, 3u);

    // Null stands for the no-op strategy.
    e.set_refinement(nullptr);
    EXPECT_TRUE(e.refinement().is_noop());
}

TEST(CellRead, RealStrategiesRefinePerTokenReads) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    for (std::size_t i = 0; i < 12; ++i) write_cell(e, 1, token_key(i % 8, 0.05f * static_cast<float>(i)));
    for (const char* mode : {"centered", "whitened", "prf"}) {
        SCOPED_TRACE(mode);
        e.set_refinement(parse_refinement_mode(mode));
        auto r = e.mem_read(token_key(0), 2, std::nullopt);
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_FALSE(r->empty());
        EXPECT_EQ(r->front().cell.cell_id, 0u);
    }
}

TEST(CellRead, ConcurrentCellWritesAndRefinedReads) {
    test::TempDir dir;
    auto shared = SharedEngine::make(open_engine(dir.path()));
    {
        auto guard = shared->lock_engine();
        ASSERT_TRUE(guard);
        (*guard)->set_refinement(parse_refinement_mode("whitened"));
    }
    constexpr int kThreads = 4, kWrites = 15;
    const auto all = test::ids_from_locked_threads(shared, kThreads, kWrites, [](Engine& e, int t, int i) {
        const std::vector<float> key = token_key(static_cast<std::size_t>(i));
        auto id = e.mem_write(static_cast<OwnerId>(t), 0, key, {}, 50.0f, std::nullopt);
        EXPECT_TRUE(id);
        EXPECT_TRUE(e.mem_read(key, 3, static_cast<OwnerId>(t)));
        return id ? *id : CellId{0};
    });
    EXPECT_EQ(all.size(), std::size_t{kThreads * kWrites});
}

}  // namespace
}  // namespace qmr
