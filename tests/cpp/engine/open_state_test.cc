// The state an open builds, against the plain reading of the directory:
// every cell read whole through BlockPool::get_cell in ascending id order,
// registered as the refresh rules say, with stages built by inserting those
// cells one by one. Random stores mix pack and cell writes, view keys,
// deletions, compaction, keys of several lengths, encoded per-token keys,
// malformed keys and NaN, infinite, subnormal and tied values.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <tuple>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>

#include "engine_test_util.h"
#include "qmr/engine/pipeline_builder.h"
#include "qmr/index/vamana/vamana_index.h"
#include "qmr/retrieval/key_view.h"
#include "qmr/retrieval/slb.h"
#include "qmr/storage/deletion_log.h"
#include "test_util/odd_value.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

using Rng = std::mt19937_64;
constexpr std::uint64_t kSegmentSize = 16 * 1024;
constexpr std::size_t kGraphThreshold = 40;

using test::odd_value;

std::vector<float> random_key(Rng& rng) {
    const std::size_t kind = rng() % 10;
    if (kind == 0) {  // an encoded per-token key of 2 or 3 rows of 8
        std::vector<float> rows(8 * (2 + rng() % 2));
        for (float& x : rows) x = odd_value(rng);
        return encode_token_key(rows, 8);
    }
    if (kind == 1) return {-1e9f, 1.0f, 2.0f};  // malformed
    std::vector<float> k(kind == 2 ? 4 : 8);
    for (float& x : k) x = odd_value(rng);
    return k;
}

PackWriteRequest random_pack(Rng& rng) {
    PackWriteRequest r;
    r.owner = rng() % 3;
    r.retrieval_key = random_key(rng);
    for (std::size_t l = 0, n = rng() % 3; l < n; ++l)
        r.layer_payloads.push_back({static_cast<std::uint16_t>(l), std::vector<float>(16 + rng() % 40, 0.25f)});
    r.salience = static_cast<float>(rng() % 120) - 10.0f;
    return r;
}

// A store of a few hundred cells written through an engine.
void fill(const std::string& dir, Rng& rng) {
    Engine e = test::open_engine(dir, kSegmentSize, kGraphThreshold);
    std::vector<PackId> packs;
    for (int step = 0; step < 60; ++step) {
        switch (rng() % 8) {
            case 0:
            case 1: {
                std::vector<PackWriteRequest> batch;
                for (std::size_t i = 0, n = 1 + rng() % 6; i < n; ++i) batch.push_back(random_pack(rng));
                auto ids = e.mem_write_batch_packs(std::move(batch));
                ASSERT_TRUE(ids) << ids.error().message();
                packs.insert(packs.end(), ids->begin(), ids->end());
                break;
            }
            case 2: {
                auto id = e.mem_write_pack(random_pack(rng));
                ASSERT_TRUE(id);
                packs.push_back(*id);
                break;
            }
            case 3: {
                const std::uint16_t layer = rng() % 2 ? KEY_CELL_LAYER : static_cast<std::uint16_t>(rng() % 4);
                ASSERT_TRUE(e.mem_write(rng() % 3, layer, random_key(rng), {1.0f, 2.0f},
                                        static_cast<float>(rng() % 100), std::nullopt));
                break;
            }
            case 4:
                if (!packs.empty()) {
                    const std::vector<std::vector<float>> views{random_key(rng), random_key(rng)};
                    (void)e.add_view_keys(packs[rng() % packs.size()], views);
                }
                break;
            case 5:
                if (!packs.empty()) (void)e.delete_pack(packs[rng() % packs.size()]);
                break;
            case 6:
                if (rng() % 3 == 0) {
                    ASSERT_TRUE(e.compact());
                }
                break;
            default:
                break;
        }
    }
}

struct Plain {
    IdMap<GovernanceEntry> governance;
    std::map<PackId, std::vector<CellId>> cells;
    std::map<PackId, OwnerId> owners;
    CellId next_cell = 0;
    PackId next_pack = 1;
    std::optional<std::size_t> slb_dim;
    SLB slb{4096, 128};
    RetrievalPipeline pipeline;
    std::size_t graph_cells = 0;
};

// Hits as (cell, owner, score bits): a NaN score equals itself here.
std::vector<std::tuple<CellId, OwnerId, std::uint32_t>> bits(const std::vector<SearchHit>& hits) {
    std::vector<std::tuple<CellId, OwnerId, std::uint32_t>> out;
    for (const SearchHit& h : hits) out.emplace_back(h.cell_id, h.owner, std::bit_cast<std::uint32_t>(h.score));
    return out;
}

float clamped(float v) { return v < 0.0f ? 0.0f : v > 100.0f ? 100.0f : v; }

Plain plain_state(const std::string& dir, const Engine& e) {
    Plain p;
    auto pool = BlockPool::open(dir, kSegmentSize);
    auto deletions = DeletionLog::open(dir);
    EXPECT_TRUE(pool && deletions);
    p.pipeline = build_pipeline(PipelineConfig{});
    VamanaVectors graph_vectors;
    bool slb_sized = false;
    for (auto [id, location] : pool->index()) {
        auto cell = pool->get_cell(id);
        EXPECT_TRUE(cell) << cell.error().message();
        p.governance.try_emplace(id, GovernanceEntry{clamped(cell->importance), 0.0f, cell->tier});
        p.next_cell = std::max(p.next_cell, id + 1);
        const bool deleted = cell->pack_id != 0 && deletions->contains(cell->pack_id);
        if (cell->pack_id != 0) {  // pack id 0 is no pack
            p.next_pack = std::max(p.next_pack, cell->pack_id + 1);
            if (!deleted) {
                p.cells[cell->pack_id].push_back(id);
                p.owners[cell->pack_id] = cell->owner;
            }
        }
        if (!is_searchable(cell->layer, cell->pack_id) || deleted) continue;
        const std::vector<float> pooled = pool_key(cell->key);
        if (!slb_sized) {
            slb_sized = true;
            p.slb_dim = pooled.size();
            if (pooled.size() != p.slb.dim()) p.slb = SLB(4096, pooled.size());
        }
        p.pipeline.insert(id, cell->owner, cell->key);
        p.slb.insert(id, cell->owner, pooled);
        graph_vectors.emplace(id, pooled);
    }
    for (PackId d : deletions->deleted()) p.next_pack = std::max(p.next_pack, d + 1);
    if (pool->cell_count() >= kGraphThreshold) {
        // The engine has loaded the saved graph or saved the one it built.
        auto graph = VamanaIndex::load(dir, graph_vectors);
        EXPECT_TRUE(graph && *graph);
        if (graph && *graph) {
            p.graph_cells = (*graph)->len();
            p.pipeline.add_stage(std::make_unique<VamanaIndex>(std::move(**graph)));
        }
    }
    (void)e;
    return p;
}

// The per-token and flat stages (the first two) answer alike, the
// per-token stage's coarse selection included.
void expect_same_key_stages(const Engine& e, const Plain& p, Rng& rng) {
    const auto* ep = e.pipeline().stages()[0]->as_any();
    const auto* pp = p.pipeline.stages()[0]->as_any();
    ASSERT_TRUE(ep && pp);
    const auto sorted = [](const std::optional<CellIdSet>& cells) {
        std::vector<CellId> out;
        if (cells) out.assign(cells->begin(), cells->end());
        std::sort(out.begin(), out.end());
        return out;
    };
    for (int q = 0; q < 12; ++q) {
        const std::vector<float> query = random_key(rng);
        const std::optional<OwnerId> owner = q % 3 ? std::nullopt : std::optional<OwnerId>(rng() % 3);
        for (std::size_t s = 0; s < 2; ++s) {
            EXPECT_EQ(bits(e.pipeline().stages()[s]->search(query, 7, owner)),
                      bits(p.pipeline.stages()[s]->search(query, 7, owner)))
                << "stage " << s;
            EXPECT_EQ(e.pipeline().stages()[s]->len(), p.pipeline.stages()[s]->len());
        }
        EXPECT_EQ(sorted(ep->coarse_candidates(query, 3, owner)), sorted(pp->coarse_candidates(query, 3, owner)));
    }
}

void expect_same_state(const Engine& e, Plain& p, Rng& rng) {
    EXPECT_EQ(e.governance(), p.governance);
    EXPECT_EQ(e.next_cell_id(), p.next_cell);
    EXPECT_EQ(e.next_pack_id(), p.next_pack);
    EXPECT_EQ(e.slb_dim(), p.slb_dim);
    EXPECT_EQ(e.pack_count(), p.cells.size());
    for (const auto& [pack, cells] : p.cells) {
        std::vector<CellId> sorted = cells;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_NE(e.pack_directory().cells_of(pack), nullptr) << pack;
        EXPECT_EQ(*e.pack_directory().cells_of(pack), sorted);
        EXPECT_EQ(e.pack_directory().owner_of(pack), p.owners.at(pack));
        for (CellId c : sorted) EXPECT_EQ(e.pack_directory().pack_of(c), pack);
    }
    std::size_t mapped = 0;
    for (const auto& [pack, cells] : p.cells) mapped += cells.size();
    EXPECT_EQ(e.pack_directory().pack_by_cell().size(), mapped);

    ASSERT_EQ(e.pipeline().stages().size(), p.pipeline.stages().size());
    SLB slb = e.slb();
    for (int q = 0; q < 12; ++q) {
        const std::vector<float> query = random_key(rng);
        const std::optional<OwnerId> owner = q % 3 ? std::nullopt : std::optional<OwnerId>(rng() % 3);
        for (std::size_t s = 0; s < p.pipeline.stages().size(); ++s) {
            EXPECT_EQ(bits(e.pipeline().stages()[s]->search(query, 7, owner)),
                      bits(p.pipeline.stages()[s]->search(query, 7, owner)))
                << "stage " << s;
            EXPECT_EQ(e.pipeline().stages()[s]->len(), p.pipeline.stages()[s]->len());
        }
        EXPECT_EQ(bits(slb.search(pool_key(query), 7)), bits(p.slb.search(pool_key(query), 7)));
    }
    EXPECT_EQ(slb.occupancy(), p.slb.occupancy());
}

TEST(OpenState, MatchesThePlainReadingOfTheDirectory) {
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        test::TempDir dir;
        Rng rng(seed);
        fill(dir.path(), rng);
        if (testing::Test::HasFatalFailure()) return;
        Engine e = test::open_engine(dir.path(), kSegmentSize, kGraphThreshold);
        Plain p = plain_state(dir.path(), e);
        expect_same_state(e, p, rng);
        // A refresh over cells memory already knows rebuilds the same stages.
        ASSERT_TRUE(e.refresh());
        Plain again = plain_state(dir.path(), e);
        expect_same_state(e, again, rng);
        expect_same_key_stages(e, again, rng);
        // Deletions after the open leave the stages whose memory the open
        // shared between them as a fresh reading does.
        for (int d = 0; d < 3 && e.pack_count() > 0; ++d) {
            const auto listed = e.pack_directory().cells_by_pack();
            std::vector<PackId> packs;
            for (const auto& [pack, cells] : listed) packs.push_back(pack);
            ASSERT_TRUE(e.delete_pack(packs[rng() % packs.size()]));
        }
        expect_same_key_stages(e, plain_state(dir.path(), e), rng);
        // New writes reach the stages at the next refresh.
        for (int step = 0; step < 4; ++step) {
            std::vector<PackWriteRequest> batch;
            for (std::size_t i = 0, n = 1 + rng() % 4; i < n; ++i) batch.push_back(random_pack(rng));
            ASSERT_TRUE(e.mem_write_batch_packs(std::move(batch)));
        }
        ASSERT_TRUE(e.refresh());
        Plain written = plain_state(dir.path(), e);
        expect_same_state(e, written, rng);
        expect_same_key_stages(e, written, rng);
    }
}

}  // namespace
}  // namespace qmr
