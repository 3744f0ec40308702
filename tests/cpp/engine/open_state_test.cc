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
#include <unordered_set>

#include "engine_test_util.h"
#include "qmr/engine/pipeline_builder.h"
#include "qmr/index/vamana/vamana_index.h"
#include "qmr/retrieval/key_view.h"
#include "qmr/retrieval/slb.h"
#include "qmr/storage/deletion_log.h"
#include "test_util/file_bytes.h"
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

// What an engine held before a refresh that finds cells it did not know
// (written by another engine): those enter the stages and the SLB it keeps
// first, in ascending id order, the first of them fixing the SLB's
// dimension, then the cells it knew.
struct Before {
    std::unordered_set<CellId> known;
    SLB slb;
    std::optional<std::size_t> slb_dim;

    explicit Before(const Engine& e) : slb(e.slb()), slb_dim(e.slb_dim()) {
        for (const auto& [id, entry] : e.governance()) known.insert(id);
    }
};

Plain plain_state(const std::string& dir, const Engine& e, const Before* before = nullptr) {
    Plain p;
    auto pool = BlockPool::open(dir, kSegmentSize);
    auto deletions = DeletionLog::open(dir);
    EXPECT_TRUE(pool && deletions);
    p.pipeline = build_pipeline(PipelineConfig{});
    VamanaVectors graph_vectors;
    bool slb_sized = false;
    struct Searchable {
        CellId id;
        OwnerId owner;
        std::vector<float> key;
    };
    std::vector<Searchable> fresh, known;
    std::vector<CellId> deleted_cells;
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
        if (deleted) deleted_cells.push_back(id);
        if (!is_searchable(cell->layer, cell->pack_id) || deleted) continue;
        const bool is_known = before && before->known.contains(id);
        (is_known ? known : fresh).push_back({id, cell->owner, cell->key});
    }
    if (before) {
        p.slb = before->slb;
        p.slb_dim = before->slb_dim;
    }
    for (const auto* run : {&fresh, &known}) {
        for (const Searchable& c : *run) {
            const std::vector<float> pooled = pool_key(c.key);
            if (!slb_sized && run == &fresh) {
                slb_sized = true;
                if (pooled.size() != p.slb.dim()) p.slb = SLB(4096, pooled.size());
                if (!before || pooled.size() != before->slb.dim() || !p.slb_dim) p.slb_dim = pooled.size();
            }
            p.pipeline.insert(c.id, c.owner, c.key);
            p.slb.insert(c.id, c.owner, pooled);
            graph_vectors.emplace(c.id, pooled);
        }
    }
    for (CellId cell : deleted_cells) p.slb.remove(cell);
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
        // So do the writes and deletions of another engine, which the
        // refresh reads from what its scan kept of them.
        const Before before(e);
        {
            Engine other = test::open_engine(dir.path(), kSegmentSize, kGraphThreshold);
            for (int step = 0; step < 3; ++step) {
                std::vector<PackWriteRequest> batch;
                for (std::size_t i = 0, n = 1 + rng() % 4; i < n; ++i) batch.push_back(random_pack(rng));
                ASSERT_TRUE(other.mem_write_batch_packs(std::move(batch)));
            }
            ASSERT_TRUE(other.mem_write(rng() % 3, KEY_CELL_LAYER, random_key(rng), {1.0f}, 50.0f, std::nullopt));
            std::vector<PackId> packs;
            for (const auto& [pack, cells] : other.pack_directory().cells_by_pack()) packs.push_back(pack);
            ASSERT_TRUE(other.delete_pack(packs[rng() % packs.size()]));
        }
        ASSERT_TRUE(e.refresh());
        Plain shared = plain_state(dir.path(), e, &before);
        expect_same_state(e, shared, rng);
        expect_same_key_stages(e, shared, rng);
    }
}

// The byte of a record that holds its tier.
constexpr std::uint64_t kTierByte = 74;

std::string segment_path(const BlockPool& pool, std::uint32_t id) {
    for (const Segment& s : pool.segments()) {
        if (s.id() == id) return s.path();
    }
    return {};
}

// Damaged records open as the plain reading of the directory says: a torn
// tail is left out, a tier byte this system never wrote in a cell's newest
// record fails the open with the error reading that cell gives (the first
// such cell in id order), and one in a record a newer one hides changes
// nothing.
TEST(OpenState, DamagedRecordsOpenAsThePlainReadingSays) {
    enum class Damage { TornTail, KeyCellTier, LayerCellTier, LooseCellTier, HiddenRecordTier };
    const std::pair<Damage, const char*> cases[] = {
        {Damage::TornTail, "torn tail"},
        {Damage::KeyCellTier, "tier of a key cell"},
        {Damage::LayerCellTier, "tier of a layer cell"},
        {Damage::LooseCellTier, "tier of a cell outside any pack"},
        {Damage::HiddenRecordTier, "tier of a hidden record"},
    };
    for (const auto& [damage, name] : cases) {
        for (std::uint64_t seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE(testing::Message() << name << " seed " << seed);
            test::TempDir dir;
            Rng rng(seed);
            fill(dir.path(), rng);
            if (testing::Test::HasFatalFailure()) return;
            auto pool = BlockPool::open(dir.path(), kSegmentSize);
            ASSERT_TRUE(pool);
            std::vector<std::pair<CellId, CellLocation>> stored;
            for (const auto& [id, location] : pool->index()) stored.emplace_back(id, location);
            std::vector<CellLocation> targets;
            if (damage == Damage::HiddenRecordTier) {
                // A cell stored again: its first record is hidden.
                const auto& [id, location] = stored[rng() % stored.size()];
                targets.push_back(location);
                ASSERT_TRUE(pool->append_cell(*pool->get_cell(id)));
            }
            for (const auto& [id, location] : pool->index()) {
                auto cell = pool->get_cell(id);
                ASSERT_TRUE(cell);
                const bool key_cell = cell->layer == KEY_CELL_LAYER;
                if ((damage == Damage::KeyCellTier && key_cell && cell->pack_id != 0) ||
                    (damage == Damage::LayerCellTier && !key_cell && cell->pack_id != 0) ||
                    (damage == Damage::LooseCellTier && cell->pack_id == 0)) {
                    targets.push_back(location);
                }
            }
            if (damage == Damage::TornTail) {
                // The head of a whole record and part of its body.
                const std::string last = pool->segments().back().path();
                const test::Bytes bytes = test::read_bytes(segment_path(*pool, stored.front().second.segment_id));
                const std::uint64_t first = stored.front().second.offset;
                test::write_bytes(last, test::Bytes(bytes.begin() + first, bytes.begin() + first + 100), true);
            } else {
                ASSERT_FALSE(targets.empty());
                const CellLocation at = targets[rng() % targets.size()];
                const std::string path = segment_path(*pool, at.segment_id);
                test::Bytes bytes = test::read_bytes(path);
                bytes[at.offset + kTierByte] = static_cast<std::uint8_t>(3 + rng() % 253);
                test::write_bytes(path, bytes);
            }
            std::optional<std::string> want_error;
            auto plain = BlockPool::open(dir.path(), kSegmentSize);
            ASSERT_TRUE(plain);
            for (const auto& [id, location] : plain->index()) {
                if (auto cell = plain->get_cell(id); !cell) {
                    want_error = cell.error().message();
                    break;
                }
            }
            auto opened = Engine::open(dir.path(), kSegmentSize, kGraphThreshold);
            if (want_error) {
                ASSERT_FALSE(opened);
                EXPECT_EQ(opened.error().message(), *want_error);
                continue;
            }
            ASSERT_TRUE(opened) << opened.error().message();
            Plain p = plain_state(dir.path(), *opened);
            expect_same_state(*opened, p, rng);
            expect_same_key_stages(*opened, p, rng);
        }
    }
}

}  // namespace
}  // namespace qmr
