/*
 * These tests cover the read side of packs. They check the rule that reinforces a governance entry
 * and then weights a raw score by recency and tier, and the candidate gathering that combines the
 * SLB with the retrieval pipeline. They also check ranking of cell hits into packs through the
 * pack directory, and the engine calls mem_read_pack, load_pack_by_id and fetch_cell_key.
 * FakeStage answers every pipeline search with fixed hits and records each k it was asked for, so
 * tests can see when and how widely the pipeline was consulted. Engine tests write packs with the
 * shared helpers into a temporary directory and read them back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "engine_test_util.h"
#include "qmr/engine/candidates.h"
#include "qmr/engine/pack_scoring.h"
#include "qmr/retrieval/key_view.h"
#include "test_util/hit_ids.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

using test::axis_key;
using test::hit_ids;
using test::layer;
using test::open_engine;
using test::pack_ids;
using test::pack_request;
using test::write_pack;

TEST(PackScoring, RecencyTimesRawTimesTierBoostAfterReinforcement) {
    const float nan = std::nanf("");
    struct Case {
        const char* name;
        std::optional<GovernanceEntry> entry;
        float raw;
        Tier tier;
        float score;
        float importance_after;
    } cases[] = {
        {"core, age 0", GovernanceEntry{85.0f, 0.0f, Tier::Core}, 100.0f, Tier::Core, 125.0f, 88.0f},
        {"validated, 30 days", GovernanceEntry{70.0f, 30.0f, Tier::Validated}, 100.0f, Tier::Validated,
         100.0f * std::exp(-1.0f) * 1.1f, 73.0f},
        {"draft rising to validated", GovernanceEntry{62.0f, 0.0f, Tier::Draft}, 10.0f, Tier::Validated, 11.0f,
         65.0f},
        {"validated rising to core", GovernanceEntry{82.5f, 0.0f, Tier::Validated}, 2.0f, Tier::Core, 2.5f, 85.5f},
        {"a NaN or negative age counts as 0", GovernanceEntry{10.0f, nan, Tier::Draft}, 3.0f, Tier::Draft, 3.0f,
         13.0f},
        {"negative age", GovernanceEntry{10.0f, -2.0f, Tier::Draft}, 3.0f, Tier::Draft, 3.0f, 13.0f},
        {"capped at 100", GovernanceEntry{99.0f, 0.0f, Tier::Core}, 4.0f, Tier::Core, 5.0f, 100.0f},
        {"no entry: draft, raw score", std::nullopt, 7.5f, Tier::Draft, 7.5f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<GovernanceEntry> entry = c.entry;
        // The entry is passed by pointer so the call can raise its importance in place. With
        // nullptr, the result is Draft with the raw score unchanged.
        auto [tier, score] = reinforce_and_score(entry ? &*entry : nullptr, c.raw);
        EXPECT_EQ(tier, c.tier);
        EXPECT_NEAR(score, c.score, 1e-4f);
        if (entry) {
            EXPECT_EQ(entry->importance, c.importance_after);
        }
    }
}

// A stage that answers every search with fixed hits and records what it was
// asked for.
class FakeStage final : public RetrievalIndex {
public:
    // asked points to a vector owned by the test, which must outlive the stage; each search
    // appends one k to it.
    FakeStage(std::vector<SearchHit> hits, std::vector<std::size_t>* asked) : hits_(std::move(hits)), asked_(asked) {}
    std::vector<SearchHit> search(std::span<const float> q, std::size_t k, std::optional<OwnerId> o) const override {
        // Plain search goes through search_filtered, so both entry points record the k they were
        // given.
        return search_filtered(q, k, o, nullptr, nullptr);
    }
    void insert(CellId, OwnerId, std::span<const float>) override {}
    void remove(CellId) override {}
    std::size_t len() const override { return hits_.size(); }
    std::vector<SearchHit> search_filtered(std::span<const float>, std::size_t k, std::optional<OwnerId>,
                                           const CellIdSet*, const KeyFetcher*) const override {
        // The query, owner and filters are ignored and the first k fixed hits are returned. Any
        // owner filtering seen in a test's results therefore comes from gather_candidates.
        asked_->push_back(k);
        std::vector<SearchHit> out = hits_;
        if (out.size() > k) out.resize(k);
        return out;
    }

private:
    std::vector<SearchHit> hits_;
    std::vector<std::size_t>* asked_;
};

TEST(GatherCandidates, OrderOfTheSources) {
    // The SLB holds cells 1..3 (owner 10, 20, 10); the stage returns 3, 4, 5.
    auto slb_with_three = [] {
        SLB slb(16, 2);
        slb.insert(1, 10, std::vector<float>{1.0f, 0.0f});
        slb.insert(2, 20, std::vector<float>{0.9f, 0.1f});
        slb.insert(3, 10, std::vector<float>{0.8f, 0.2f});
        return slb;
    };
    const std::vector<SearchHit> stage_hits = {{3, 10, 0.7f}, {4, 10, 0.6f}, {5, 20, 0.5f}};
    // Each hit's owner is read from the hit itself.
    const HitOwner owner_of = [](const SearchHit& h) { return h.owner; };
    std::vector<float> per_token(64, 0.0f);
    // This builds a per-token key: 64 header floats with ENCODING_SENTINEL in slot 0 and dimension
    // 2 at ENCODING_DIM_IDX, followed by one row of two floats.
    per_token[0] = ENCODING_SENTINEL;
    per_token[ENCODING_DIM_IDX] = 2.0f;
    per_token.insert(per_token.end(), {1.0f, 0.0f});
    const std::vector<float> plain = {1.0f, 0.0f};
    struct Case {
        const char* name;
        const std::vector<float>* query;
        std::size_t k;
        std::optional<OwnerId> owner;
        bool slb_filled;
        std::vector<CellId> want;
        std::vector<std::size_t> stage_asked;  // the pipeline asks each stage for twice its count
    } cases[] = {
        {"plain, the SLB answers enough", &plain, 2, std::nullopt, true, {1, 2, 3}, {}},
        {"plain, too few SLB hits", &plain, 4, std::nullopt, true, {1, 2, 3, 4, 5}, {16}},
        {"plain, empty SLB", &plain, 2, std::nullopt, false, {3, 4, 5}, {8}},
        {"plain, other owners neither kept nor counted", &plain, 3, 10, true, {1, 3, 4, 5}, {12}},
        {"per-token, the pipeline answers enough", &per_token, 1, std::nullopt, true, {3, 4, 5}, {8}},
        {"per-token, then the SLB once", &per_token, 4, std::nullopt, true, {3, 4, 5, 1, 2}, {32}},
        {"per-token, owner", &per_token, 4, 10, true, {3, 4, 5, 1}, {32}},
    };
    // Going by the cases, a plain query uses the SLB first and asks the stage for 4 × k only when
    // the SLB has fewer than k hits; owner 20's cell 2 does not count toward k. A per-token query
    // asks the stage for 8 × k first and adds SLB hits once, without repeating cell 3.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SLB slb = c.slb_filled ? slb_with_three() : SLB(16, 2);
        std::vector<std::size_t> asked;
        RetrievalPipeline pipeline;
        pipeline.add_stage(std::make_unique<FakeStage>(stage_hits, &asked));
        auto hits = gather_candidates(*c.query, c.k, c.owner, slb, pipeline, nullptr, nullptr, owner_of);
        EXPECT_EQ(hit_ids(hits), c.want);
        EXPECT_EQ(asked, c.stage_asked);
    }
}

TEST(RankPacks, BestHitPerListedPackOfTheOwner) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    const PackId a = write_pack(e, pack_request(1, axis_key(0), {layer(0)}));  // cells 0, 1
    const PackId b = write_pack(e, pack_request(2, axis_key(1), {layer(0)}));  // cells 2, 3
    const PackId c = write_pack(e, pack_request(1, axis_key(2)));              // cell 4
    // Cell 99 belongs to no pack and is dropped. Pack a's cells 0 and 1 both hit, and its better
    // hit, 0.95, ranks it above b (0.9) and c (0.1).
    std::vector<SearchHit> hits = {{0, 1, 0.5f}, {2, 2, 0.9f}, {99, 1, 5.0f}, {1, 1, 0.95f}, {4, 1, 0.1f}};
    auto ranked = e.rank_packs(hits, 10, std::nullopt);
    ASSERT_EQ(ranked.size(), 3u);
    // Pack a counts once, with its best hit.
    EXPECT_EQ(ranked[0], (RankedPack{{0, 1}, a, 1, 1, 0.95f}));
    EXPECT_EQ(ranked[1].pack_id, b);
    EXPECT_EQ(ranked[2].pack_id, c);
    EXPECT_EQ(e.rank_packs(hits, 2, std::nullopt).size(), 2u);
    auto mine = e.rank_packs(hits, 10, OwnerId{1});
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].pack_id, a);
    EXPECT_EQ(mine[1].pack_id, c);
    // The directory's owner decides, not an owner carried by the hit.
    auto by_directory = e.rank_packs({{2, 0, 1.0f}}, 10, OwnerId{0});
    EXPECT_TRUE(by_directory.empty());
    auto reported = e.rank_packs({{2, 0, 1.0f}}, 10, std::nullopt);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].owner, 2u);
}

TEST(PackRead, ReturnsTheBestPacksWithLayersTextAndGovernance) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    // Layers written out of order come back ascending, equal layers in cell order.
    const PackId near = write_pack(
        e, pack_request(5, axis_key(0, 0.1f), {layer(3, 2, 30), layer(1, 2, 10), layer(2, 2, 20), layer(1, 3, 11)},
                        80.0f, "near"));
    // Salience 80 gives near importance 85 (Core); salience 10 leaves far in Draft. The third pack
    // lies on axis 4, and with k = 2 it is not returned.
    const PackId far = write_pack(e, pack_request(5, axis_key(0, 0.9f), {layer(0)}, 10.0f));
    write_pack(e, pack_request(5, axis_key(4)));

    auto results = e.mem_read_pack(axis_key(0), 2, std::nullopt);
    ASSERT_TRUE(results) << results.error().message();
    ASSERT_EQ(pack_ids(*results), (std::vector<PackId>{near, far}));
    const PackReadResult& r = (*results)[0];
    EXPECT_EQ(r.owner, 5u);
    EXPECT_EQ(r.tier, Tier::Core);
    EXPECT_EQ(r.text, "near");
    ASSERT_EQ(r.layers.size(), 4u);
    EXPECT_EQ(r.layers[0].layer_idx, 1);
    EXPECT_EQ(r.layers[0].data.size(), 2u);
    EXPECT_EQ(r.layers[1].layer_idx, 1);
    EXPECT_EQ(r.layers[1].data.size(), 3u);
    EXPECT_EQ(r.layers[2].layer_idx, 2);
    EXPECT_EQ(r.layers[3].layer_idx, 3);
    EXPECT_FALSE((*results)[1].text);
    EXPECT_EQ((*results)[1].tier, Tier::Draft);
    // Reads reinforce the matched key cell in memory: 85 + 3.
    const CellId near_key = e.pack_directory().cells_of(near)->front();
    EXPECT_EQ(e.governance().at(near_key).importance, 88.0f);
    // The Core pack's score is its raw score x 1.25.
    auto raw = e.rank_packs(e.gather_candidates(axis_key(0), 1, std::nullopt), 1, std::nullopt);
    EXPECT_EQ(r.score, raw[0].score * 1.25f);
}

TEST(PackRead, PerTokenQueries) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    const std::vector<float> rows_a = {1, 0, 0, 0, 0.9f, 0.1f, 0, 0};
    const std::vector<float> rows_b = {0, 0, 1, 0, 0, 0, 0.8f, 0.2f};
    // Each pack is two tokens of dimension 4. A query encoded from b's rows must rank b first when
    // k is 1.
    auto a = e.mem_write_pack_tokens(1, rows_a, 2, 4, {layer(0)}, 50.0f, {});
    auto b = e.mem_write_pack_tokens(1, rows_b, 2, 4, {layer(0)}, 50.0f, {});
    ASSERT_TRUE(a && b);
    auto results = e.mem_read_pack(encode_token_key(rows_b, 4), 1, std::nullopt);
    ASSERT_TRUE(results) << results.error().message();
    EXPECT_EQ(pack_ids(*results), (std::vector<PackId>{*b}));
}

TEST(PackRead, QueriesTheSlbCannotScore) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    write_pack(e, pack_request(1, axis_key(0)));
    std::vector<float> malformed(70, 0.0f);
    malformed[0] = ENCODING_SENTINEL;
    // Another length, a malformed key, nothing: no error, the engine stays usable.
    for (const std::vector<float>& q : {axis_key(0, 0.0f, 5), malformed, std::vector<float>{}}) {
        auto r = e.mem_read_pack(q, 3, std::nullopt);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE(r->empty());
    }
    // The same engine still answers a valid key after the three unusable queries.
    EXPECT_EQ(e.mem_read_pack(axis_key(0), 3, std::nullopt)->size(), 1u);
}

TEST(PackRead, LoadPackById) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    const PackId p = write_pack(e, pack_request(8, axis_key(0), {layer(2), layer(1)}, 60.0f, "t"));
    // An unknown id is an error here, whereas pack_links and mem_read_pack return empty results
    // for it.
    auto missing = e.load_pack_by_id(77);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "cell not found: 77");

    auto r = e.load_pack_by_id(p);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->owner, 8u);
    // A load by id involves no query, so its score is 0. The layers are still sorted: 2, 1 comes
    // back as 1, 2.
    EXPECT_EQ(r->score, 0.0f);
    EXPECT_EQ(r->text, "t");
    ASSERT_EQ(r->layers.size(), 2u);
    EXPECT_EQ(r->layers[0].layer_idx, 1);
    // 65 + 3 = 68: still Validated.
    EXPECT_EQ(r->tier, Tier::Validated);
    // Salience 60 gives 65; the load reinforces it by 3, and 68 is still below Core's 85.
    EXPECT_EQ(e.governance().at(e.pack_directory().cells_of(p)->front()).importance, 68.0f);
}

TEST(PackRead, FetchCellKeyReadsTheStoredKey) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    write_pack(e, pack_request(1, axis_key(2), {layer(0)}));
    // Cell 1 is the pack's layer cell, and it returns the same key as the key cell 0.
    // fetch_cell_key and key_fetcher both read the stored key, and cell 5 does not exist.
    EXPECT_EQ(e.fetch_cell_key(1), e.block_pool().get_cell(1)->key);
    EXPECT_EQ(e.key_fetcher().fetch(0), e.block_pool().get_cell(0)->key);
    EXPECT_FALSE(e.fetch_cell_key(5));
}

}  // namespace
}  // namespace qmr
