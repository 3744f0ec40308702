// Several threads on one shared engine mixing every kind of call (pack and
// cell writes, reads of every flavour, deletions, links, view keys,
// compaction, refresh, snapshots, refinement changes) while the maintenance
// thread sweeps and compacts every few milliseconds.
//
// Each writer thread has an owner of its own, and only it deletes or changes
// that owner's packs, so what the engine acknowledged to it (ids, layers,
// texts, view keys, deletions) is a model the final state must match
// exactly: in memory, and again after the directory is reopened. Packs of
// one further owner are written at a salience the sweeps evict; they may be
// present or not, but nothing else may vanish. The run is bounded by counts,
// not by time; under ThreadSanitizer it is the race detector's input.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_test_util.h"
#include "qmr/core/clock.h"
#include "qmr/engine/maintenance.h"
#include "qmr/retrieval/key_view.h"
#include "qmr/retrieval/refinement.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kDim = 16;
constexpr std::size_t kTokens = 3;
constexpr OwnerId kCellOwner = 50;
// Their packs may or may not survive, and the final check accepts either.
constexpr OwnerId kVictim = 99;  // written at salience 0: the sweeps evict these
// The same threshold drives the maintenance sweeps and the admin thread's scheduled evictions.
constexpr float kEvictBelow = 10.0f;
constexpr int kWriters = 3;
constexpr int kReaders = 2;
// Steps per writer, cell writer and reader; the admin thread runs half as many.
constexpr int kSteps = 120;

// What `load_pack_by_id` must return for one acknowledged pack. Layers are kept sorted because
// reads return them in ascending layer order, and `views` counts view keys added.
struct ExpectedPack {
    OwnerId owner = 0;
    std::vector<LayerPayload> written;  // ascending by layer index
    std::optional<std::string> text;
    std::size_t views = 0;
    // Quantisation prevents an exact match with `written`. The first read-back is therefore kept,
    // and every later read, including after compaction and reopening, must equal it exactly.
    std::optional<std::vector<PackLayer>> stored;  // as first read back
};

// What one thread was told by the engine.
struct Model {
    // Packs this thread acknowledged and has not deleted.
    std::map<PackId, ExpectedPack> live;
    std::set<PackId> deleted;
    std::vector<PackId> pack_ids;  // every acknowledged pack id, repeats kept
    std::vector<CellId> cell_ids;  // every acknowledged standalone cell id
    std::set<PackId> victims;

    // Map and set inserts would silently drop a repeated id, which is why the id vectors are
    // concatenated in full and checked for uniqueness separately.
    void merge(const Model& other) {
        live.insert(other.live.begin(), other.live.end());
        deleted.insert(other.deleted.begin(), other.deleted.end());
        pack_ids.insert(pack_ids.end(), other.pack_ids.begin(), other.pack_ids.end());
        cell_ids.insert(cell_ids.end(), other.cell_ids.begin(), other.cell_ids.end());
        victims.insert(other.victims.begin(), other.victims.end());
    }
};

std::vector<float> random_key(std::mt19937& rng, std::size_t n = kDim) {
    std::normal_distribution<float> d;
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// Three token rows of 16 floats, 48 values, before encoding.
std::vector<float> token_rows(std::mt19937& rng) { return random_key(rng, kTokens * kDim); }

std::vector<float> token_key(std::mt19937& rng) { return encode_token_key(token_rows(rng), kDim); }

// Layer indices run from 0 to count-1, each with 8 random floats.
std::vector<LayerPayload> random_layers(std::mt19937& rng, std::size_t count) {
    std::vector<LayerPayload> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(LayerPayload{static_cast<std::uint16_t>(i), random_key(rng, 8)});
    return out;
}

// Values come back through the segments' 4-bit quantizer: close, not equal.
void expect_layers_close(const std::vector<PackLayer>& got, const std::vector<LayerPayload>& written, PackId id) {
    ASSERT_EQ(got.size(), written.size()) << "pack " << id;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].layer_idx, written[i].layer_idx) << "pack " << id;
        ASSERT_EQ(got[i].data.size(), written[i].data.size()) << "pack " << id;
        for (std::size_t j = 0; j < got[i].data.size(); ++j) {
            // Each stored value must lie within 0.75 of the value written.
            EXPECT_NEAR(got[i].data[j], written[i].data[j], 0.75f) << "pack " << id << " layer " << i;
        }
    }
}

// Checks only shape: at most k results, the owner filter honoured, scores non-increasing, and
// layers ascending within each result.
void expect_ranked(const std::vector<PackReadResult>& results, std::size_t k, std::optional<OwnerId> owner) {
    EXPECT_LE(results.size(), k);
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (owner) {
            EXPECT_EQ(results[i].owner, *owner);
        }
        if (i > 0) {
            EXPECT_GE(results[i - 1].score, results[i].score);
        }
        for (std::size_t j = 1; j < results[i].layers.size(); ++j) {
            EXPECT_LE(results[i].layers[j - 1].layer_idx, results[i].layers[j].layer_idx);
        }
    }
}

// Records a failed call without stopping the thread and hands back a value-initialised T, so one
// failure does not end the run; for void it returns nothing.
template <class T>
T ok(Result<T>&& r, const char* what) {
    EXPECT_TRUE(r) << what << ": " << r.error().message();
    if constexpr (!std::is_void_v<T>) {
        if (!r) return T{};
        return std::move(*r);
    }
}

class Stress : public ::testing::TestWithParam<bool /* write buffer */> {
protected:
    Engine open() const {
        if (GetParam()) {
            auto e = Engine::open_with_write_buffer(dir_.path(), 4, 0);
            EXPECT_TRUE(e) << e.error().message();
            // With no engine there is nothing to return, so the whole run stops.
            if (!e) std::abort();
            return std::move(*e);
        }
        // Small segments so that compaction finds sealed ones to rewrite;
        // a low graph threshold so that the graph stage joins mid-run.
        return test::open_engine(dir_.path(), 16 * 1024, 150);
    }

    // One writer: its owner's packs, changed only here.
    Model writer(SharedEngine& shared, OwnerId owner) const {
        Model m;
        // Seeding by owner gives each writer its own repeatable sequence of keys and choices.
        std::mt19937 rng(static_cast<unsigned>(owner));
        std::vector<PackId> pending;  // acknowledged, maybe still in the write buffer
        auto expect_of = [&](const PackWriteRequest& r) {
            ExpectedPack x{r.owner, r.layer_payloads, r.text, 0, std::nullopt};
            std::sort(x.written.begin(), x.written.end(),
                      [](const LayerPayload& a, const LayerPayload& b) { return a.layer_idx < b.layer_idx; });
            return x;
        };
        auto acknowledge = [&](PackId id, ExpectedPack x) {
            m.pack_ids.push_back(id);
            pending.push_back(id);
            m.live.emplace(id, std::move(x));
        };
        // Only settled packs, not ones still pending, are chosen for view keys, edges, deletion,
        // retitling and read-back.
        auto pick_live = [&]() -> std::optional<PackId> {
            std::vector<PackId> settled;
            for (const auto& [id, x] : m.live) {
                if (std::find(pending.begin(), pending.end(), id) == pending.end()) settled.push_back(id);
            }
            if (settled.empty()) return std::nullopt;
            return settled[rng() % settled.size()];
        };
        for (int i = 0; i < kSteps; ++i) {
            auto guard = shared.lock_engine();
            // A poisoned engine ends this writer, returning what was acknowledged so far.
            if (!guard) {
                ADD_FAILURE() << "engine poisoned";
                return m;
            }
            Engine& e = **guard;
            // Salience cycles from 50 to 89, always well above kEvictBelow.
            const float salience = 50.0f + static_cast<float>(i % 40);
            // Six kinds of write or change, taken in turn.
            switch (i % 6) {
                case 0: {
                    auto r = test::pack_request(owner, random_key(rng), random_layers(rng, 2), salience,
                                                "w" + std::to_string(owner) + "-" + std::to_string(i));
                    ExpectedPack x = expect_of(r);
                    acknowledge(ok(e.mem_write_pack(std::move(r)), "pack write"), std::move(x));
                    break;
                }
                case 1: {
                    std::vector<PackWriteRequest> batch;
                    for (int j = 0; j < 3; ++j) batch.push_back(test::pack_request(owner, random_key(rng), random_layers(rng, 1 + j), salience));
                    std::vector<ExpectedPack> xs;
                    for (const auto& r : batch) xs.push_back(expect_of(r));
                    const std::vector<PackId> ids = ok(e.mem_write_batch_packs(std::move(batch)), "batch write");
                    EXPECT_EQ(ids.size(), xs.size());
                    for (std::size_t j = 0; j < ids.size() && j < xs.size(); ++j) acknowledge(ids[j], xs[j]);
                    break;
                }
                case 2: {
                    const std::vector<float> rows = token_rows(rng);
                    auto layers = random_layers(rng, 2);
                    // The engine builds the key from the rows, so the expected pack is built with
                    // an empty key; only owner, layers and text are compared.
                    ExpectedPack x = expect_of(test::pack_request(owner, {}, layers, salience));
                    acknowledge(ok(e.mem_write_pack_tokens(owner, rows, kTokens, kDim, std::move(layers), salience,
                                                           std::nullopt),
                                   "token pack write"),
                                std::move(x));
                    break;
                }
                case 3: {
                    auto r = test::pack_request(owner, token_key(rng), random_layers(rng, 1), salience);
                    ExpectedPack x = expect_of(r);
                    const AutoLinkResult linked = ok(e.mem_write_pack_with_auto_link(std::move(r), 0.1f), "auto link");
                    // Every pack the auto-link joins must be one of this writer's live packs.
                    for (PackId other : linked.linked_pack_ids) EXPECT_TRUE(m.live.contains(other));
                    acknowledge(linked.pack_id, std::move(x));
                    break;
                }
                case 4:
                    if (auto id = pick_live()) {
                        const std::vector<std::vector<float>> views{random_key(rng), token_key(rng)};
                        EXPECT_EQ(ok(e.add_view_keys(*id, views), "view keys"), 2u);
                        // Two view keys were added, one plain and one per-token. The count feeds
                        // the cell-count and `view_count` checks at the end.
                        m.live[*id].views += 2;
                        if (auto other = pick_live()) {
                            ok(e.add_pack_edge(*id, *other, static_cast<std::uint8_t>(i % 4)), "pack edge");
                        }
                    }
                    break;
                case 5:
                    if (auto id = pick_live()) {
                        // Deletion is checked at once, then again in the final state and after
                        // reopening.
                        ok(e.delete_pack(*id), "delete");
                        EXPECT_FALSE(e.load_pack_by_id(*id)) << "deleted pack " << *id << " still loads";
                        m.live.erase(*id);
                        m.deleted.insert(*id);
                    }
                    if (auto id = pick_live()) {
                        const std::string text = "retitled " + std::to_string(i);
                        const std::pair<PackId, std::string> entry{*id, text};
                        ok(e.set_pack_texts(std::span(&entry, 1)), "set texts");
                        m.live[*id].text = text;
                    }
                    break;
            }
            // Every third step flushes the buffer; after that every acknowledged pack is settled.
            if (i % 3 == 2) {
                ok(e.flush_buffer(), "flush buffer");
                pending.clear();
            }
            // One of this owner's settled packs reads back as written.
            if (auto id = pick_live()) {
                ExpectedPack& x = m.live[*id];
                const PackReadResult got = ok(e.load_pack_by_id(*id), "load");
                EXPECT_EQ(got.owner, owner);
                EXPECT_EQ(got.text, x.text) << "pack " << *id;
                expect_layers_close(got.layers, x.written, *id);
                if (!x.stored) x.stored = got.layers;
                EXPECT_EQ(got.layers, *x.stored) << "pack " << *id << " changed in storage";
            }
            const std::vector<float> q = random_key(rng);
            expect_ranked(ok(e.mem_read_pack(q, 5, owner), "owner read"), 5, owner);
        }
        // A final flush so every acknowledged pack reaches storage before the models are compared.
        auto guard = shared.lock_engine();
        if (guard) ok((*guard)->flush_buffer(), "final flush");
        return m;
    }

    // Standalone cells, plain and per-token, chained by parents.
    Model cell_writer(SharedEngine& shared) const {
        Model m;
        std::mt19937 rng(77);
        // Even steps chain single cells through `parent`. Odd steps write a batch whose first cell
        // takes the current parent and whose second has none; the chain does not advance there.
        std::optional<CellId> parent;
        for (int i = 0; i < kSteps; ++i) {
            auto guard = shared.lock_engine();
            if (!guard) return m;
            Engine& e = **guard;
            if (i % 2 == 0) {
                const CellId id = ok(e.mem_write(kCellOwner, 1, random_key(rng), random_key(rng, 8), 60.0f, parent),
                                     "cell write");
                m.cell_ids.push_back(id);
                parent = id;
            } else {
                std::vector<CellWriteRequest> batch{
                    {kCellOwner, 2, token_key(rng), random_key(rng, 8), 70.0f, parent},
                    {kCellOwner, 2, random_key(rng), random_key(rng, 8), 40.0f, std::nullopt},
                };
                const std::vector<CellId> ids = ok(e.mem_write_batch(std::move(batch)), "cell batch");
                EXPECT_EQ(ids.size(), 2u);
                m.cell_ids.insert(m.cell_ids.end(), ids.begin(), ids.end());
            }
            const auto hits = ok(e.mem_read(token_key(rng), 4, kCellOwner), "cell read");
            EXPECT_LE(hits.size(), 4u);
            // The owner filter must hold for every hit.
            for (const auto& h : hits) EXPECT_EQ(h.cell.owner, kCellOwner);
        }
        return m;
    }

    // Reads of every flavour; results are only checked for their shape,
    // since what they find depends on the interleaving.
    void reader(SharedEngine& shared, unsigned seed) const {
        std::mt19937 rng(seed);
        for (int i = 0; i < kSteps; ++i) {
            auto guard = shared.lock_engine();
            if (!guard) return;
            Engine& e = **guard;
            const std::vector<float> q = random_key(rng);
            const std::vector<float> tq = token_key(rng);
            // Seven read flavours, taken in turn.
            switch (i % 7) {
                case 0:
                    expect_ranked(ok(e.mem_read_pack(q, 6, std::nullopt), "pack read"), 6, std::nullopt);
                    break;
                case 1:
                    expect_ranked(ok(e.mem_read_pack(tq, 4, std::nullopt), "token pack read"), 4, std::nullopt);
                    break;
                case 2:
                    EXPECT_LE(ok(e.mem_read(tq, 5, std::nullopt), "cell read").size(), 5u);
                    break;
                case 3: {
                    const std::vector<float> rows = token_rows(rng);
                    EXPECT_LE(ok(e.mem_read_tokens(rows, kTokens, kDim, 5, std::nullopt), "token read").size(), 5u);
                    break;
                }
                case 4: {
                    const std::vector<std::vector<float>> qs{q, tq};
                    EXPECT_LE(ok(e.mem_read_multi_layer(qs, 4, std::nullopt, 60), "fused read").size(), 4u);
                    break;
                }
                case 5:
                    expect_ranked(ok(e.mem_read_pack_with_trace_boost(q, 4, std::nullopt, 1.0f), "boosted"), 4,
                                  std::nullopt);
                    break;
                // Results are discarded; these calls only exercise their paths under contention.
                case 6:
                    (void)ok(e.mem_read_pack_with_trace_boost_and_follow(tq, 3, std::nullopt, 0.5f), "follow");
                    (void)e.status();
                    (void)e.list_packs(std::nullopt);
                    break;
            }
        }
    }

    // Whole-engine work: compaction, refresh, snapshots, refinement modes,
    // and the victims' packs with their scheduled evictions.
    Model admin(SharedEngine& shared) const {
        Model m;
        std::mt19937 rng(5);
        const char* modes[] = {"centered", "whitened", "prf", "none"};
        int snapshots = 0;
        for (int i = 0; i < kSteps / 2; ++i) {
            auto guard = shared.lock_engine();
            if (!guard) return m;
            Engine& e = **guard;
            switch (i % 5) {
                case 0:
                    (void)ok(e.compact(), "compact");
                    break;
                case 1:
                    ok(e.refresh(), "refresh");
                    break;
                case 2:
                    // At most two snapshots, kept in their own temporary directory.
                    if (snapshots < 2) {
                        (void)ok(e.snapshot(snap_.file("s" + std::to_string(snapshots++) + ".tar")), "snapshot");
                    }
                    break;
                case 3:
                    // This case runs at i = 3, 8, 13, 18, so (i / 5) % 4 gives 0, 1, 2, 3 and
                    // walks the four modes in order. Reweighting alternates off, on, off, on.
                    e.set_refinement(parse_refinement_mode(modes[(i / 5) % 4]));
                    e.set_token_reweighting(i % 2 == 0);
                    break;
                // A salience-0 victim pack, then an eviction of that owner's drafts below the
                // threshold is scheduled and fired at once. Whether this pack survives depends on
                // timing.
                case 4: {
                    const PackId id =
                        ok(e.mem_write_pack(test::pack_request(kVictim, random_key(rng), random_layers(rng, 1), 0.0f)),
                           "victim write");
                    m.pack_ids.push_back(id);
                    m.victims.insert(id);
                    const WallInstant now = WallInstant::from_unix_nanos(now_unix_nanos_u128());
                    (void)ok(e.schedule_evict_draft(now, kVictim, kEvictBelow), "schedule");
                    (void)ok(e.fire_due_scheduled(now), "fire");
                    ok(e.flush(), "flush");
                    break;
                }
            }
        }
        return m;
    }

    // The state the model asks for, in the engine `e`.
    static void expect_state(Engine& e, const Model& m, const char* when) {
        SCOPED_TRACE(when);
        std::set<PackId> victims_left;
        // Every surviving victim pack must be one the admin thread acknowledged.
        for (const PackSummary& row : e.list_packs(kVictim)) victims_left.insert(row.pack_id);
        for (PackId id : victims_left) EXPECT_TRUE(m.victims.contains(id)) << "unknown victim pack " << id;
        // The total must be exactly the live packs plus surviving victims, so no writer's pack may
        // vanish and no deleted one may return.
        EXPECT_EQ(e.pack_count(), m.live.size() + victims_left.size());
        for (OwnerId owner = 1; owner <= kWriters; ++owner) {
            std::set<PackId> listed, expected;
            for (const PackSummary& row : e.list_packs(owner)) listed.insert(row.pack_id);
            for (const auto& [id, x] : m.live) {
                if (x.owner == owner) expected.insert(id);
            }
            EXPECT_EQ(listed, expected) << "owner " << owner;
        }
        for (const auto& [id, x] : m.live) {
            const auto got = e.load_pack_by_id(id);
            ASSERT_TRUE(got) << "pack " << id << ": " << got.error().message();
            EXPECT_EQ(got->owner, x.owner);
            EXPECT_EQ(got->text, x.text) << "pack " << id;
            expect_layers_close(got->layers, x.written, id);
            if (x.stored) {
                EXPECT_EQ(got->layers, *x.stored) << "pack " << id;
            }
            const auto* cells = e.pack_lookup(id);
            ASSERT_NE(cells, nullptr);
            // One more cell than the layers and view keys together. For example, two layers and
            // one call adding two view keys give 1 + 2 + 2 = 5.
            EXPECT_EQ(cells->size(), 1 + x.written.size() + x.views) << "pack " << id;
            EXPECT_EQ(ok(e.view_count(id), "view count"), x.views) << "pack " << id;
        }
        for (PackId id : m.deleted) EXPECT_FALSE(e.load_pack_by_id(id)) << "deleted pack " << id << " is back";
        // Every acknowledged standalone cell must still have a fetchable key.
        for (CellId id : m.cell_ids) EXPECT_TRUE(e.fetch_cell_key(id)) << "cell " << id;
    }

    test::TempDir dir_;
    // Snapshots go here, outside the engine directory.
    test::TempDir snap_;
};

TEST_P(Stress, MixedCallsWithMaintenanceKeepEveryAcknowledgedOperation) {
    auto shared = SharedEngine::make(open());
    MaintenanceConfig config;
    config.sweep_interval = 1ms;
    config.compaction_interval = 3ms;
    config.eviction_threshold = kEvictBelow;
    config.hours_per_tick = 1.0f;
    MaintenanceHandle maintenance(config);
    maintenance.spawn(shared);

    // One model per writer plus the cell writer and the admin thread; readers produce none. Each
    // thread writes only its own slot, and the slots are read after the joins.
    std::vector<Model> models(kWriters + 2);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] { models[static_cast<std::size_t>(w)] = writer(*shared, static_cast<OwnerId>(w + 1)); });
    }
    threads.emplace_back([&] { models[kWriters] = cell_writer(*shared); });
    threads.emplace_back([&] { models[kWriters + 1] = admin(*shared); });
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] { reader(*shared, 1000u + static_cast<unsigned>(r)); });
    }
    // Status reads never wait for the engine; keep asking while the others run.
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done.load()) {
            (void)maintenance.status();
            (void)maintenance.running();
            std::this_thread::sleep_for(200us);
        }
    });
    for (auto& t : threads) t.join();
    // Let the sweeps and compactions run against the finished state a little.
    const std::uint64_t sweeps_before = maintenance.status().sweep_count;
    while (maintenance.status().sweep_count < sweeps_before + 2 && maintenance.running()) std::this_thread::sleep_for(1ms);
    done = true;
    watcher.join();
    maintenance.stop();
    EXPECT_FALSE(shared->is_poisoned());
    const MaintenanceStatus status = maintenance.status();
    EXPECT_GT(status.sweep_count, 0u);
    // At least one sweep and one compaction ran during the test.
    EXPECT_GT(status.compaction_count, 0u);

    Model all;
    for (const Model& m : models) all.merge(m);
    const std::set<PackId> unique_packs(all.pack_ids.begin(), all.pack_ids.end());
    // Each id handed out must be unique across all threads.
    EXPECT_EQ(unique_packs.size(), all.pack_ids.size()) << "a pack id was handed out twice";
    const std::set<CellId> unique_cells(all.cell_ids.begin(), all.cell_ids.end());
    EXPECT_EQ(unique_cells.size(), all.cell_ids.size()) << "a cell id was handed out twice";

    {
        auto guard = shared->lock_engine();
        ASSERT_TRUE(guard);
        expect_state(**guard, all, "before reopening");
        // The flush before closing makes all state durable for the reopen below.
        ok((*guard)->flush(), "flush");
    }
    // Drops this test's handle on the shared engine before the directory is opened again.
    shared.reset();
    Engine reopened = open();
    expect_state(reopened, all, "after reopening");
    // The run crossed the graph stage's threshold, so its activation was
    // part of the mix.
    if (!GetParam()) {
        // Only the direct variant opens with the low graph threshold of 150, so only there must
        // the graph stage be present.
        EXPECT_TRUE(reopened.has_vamana());
    }
}

// Runs the stress once without and once with the write buffer, naming each instance accordingly.
INSTANTIATE_TEST_SUITE_P(Engine, Stress, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WriteBuffer" : "Direct"; });

}  // namespace
}  // namespace qmr
