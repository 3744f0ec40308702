// I/O-error and crash torture: for many seeds, a random sequence of engine
// operations runs while one failure (or a full disk from some call on) is
// injected under the stores. A model keeps what every call acknowledged;
// after the faults are cleared the live engine and a freshly opened one
// (every acknowledged append was synced, so an open is what a restart
// sees) must both match it: acknowledged packs listed and readable with
// their layers, texts, view keys and links, deletions holding, cells and
// their parent edges readable, ids never handed out twice, and no failed
// call leaving memory and disk disagreeing.
//
// The torn-crash variant copies the directory after a call, cuts one file
// that the call appended to at a random byte (a crash during the append),
// opens the copy and checks everything acknowledged before that call; new
// writes must then work and survive another open.
//
// QMR_TORTURE_SEEDS sets the number of seeds (fewer by default under
// AddressSanitizer); a failure names its seed so it can be replayed alone
// with QMR_TORTURE_FIRST_SEED.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine_test_util.h"
#include "qmr/storage/fault_injection.h"
#include "qmr/storage/quantization.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint64_t DEFAULT_SEEDS = 30;
#else
constexpr std::uint64_t DEFAULT_SEEDS = 150;
#endif

std::uint64_t env_u64(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    return std::strtoull(v, nullptr, 10);
}

constexpr std::uint64_t SEGMENT_SIZE = 2048;  // small: rotation and compaction happen

// What storage gives back for a vector it keeps 4-bit quantized.
std::vector<float> stored(const std::vector<float>& v) { return dequantize_q4(quantize_q4(v)); }

struct PackModel {
    OwnerId owner = 0;
    std::vector<float> key;
    std::vector<PackLayer> layers;  // as stored, ascending by layer (stable)
    std::optional<std::string> text;
    std::size_t views = 0;
};

struct CellModel {
    OwnerId owner = 0;
    std::uint16_t layer = 0;
    std::vector<float> key;
    std::vector<float> value;
    std::optional<CellId> parent;
    bool edge_logged = false;
};

// What was acknowledged. Packs in `pending` were acknowledged by a buffered
// write and are durable only once a flush stores them.
struct Model {
    std::map<PackId, PackModel> packs;
    std::map<PackId, PackModel> pending;
    std::set<PackId> deleted;
    std::map<CellId, CellModel> cells;
    std::set<std::pair<PackId, PackId>> links;  // (smaller, larger)
    // Ids handed out by the open engine, stored or not: none may come again
    // while it stays open.
    std::set<PackId> session_pack_ids;
    std::set<CellId> session_cell_ids;
};

class Rng {
public:
    explicit Rng(std::uint64_t seed) : gen_(seed) {}
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : gen_() % n; }
    bool chance(unsigned percent) { return below(100) < percent; }
    float unit() { return static_cast<float>(below(2001)) / 1000.0f - 1.0f; }
    std::vector<float> vec(std::size_t n) {
        std::vector<float> v(n);
        for (float& x : v) x = unit();
        return v;
    }
    template <class Map>
    std::optional<typename Map::key_type> pick(const Map& m) {
        if (m.empty()) return std::nullopt;
        auto it = m.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(below(m.size())));
        return it->first;
    }

private:
    std::mt19937_64 gen_;
};

constexpr std::size_t KEY_DIM = 8;

PackWriteRequest random_pack(Rng& rng) {
    PackWriteRequest r;
    r.owner = 1 + rng.below(3);
    r.retrieval_key = rng.vec(KEY_DIM);
    const std::size_t n_layers = rng.below(4);
    for (std::size_t i = 0; i < n_layers; ++i)
        r.layer_payloads.push_back(LayerPayload{static_cast<std::uint16_t>(rng.below(3)), rng.vec(1 + rng.below(40))});
    r.salience = static_cast<float>(rng.below(100));
    if (rng.chance(60)) r.text = "text " + std::to_string(rng.below(1000000));
    return r;
}

PackModel model_of(const PackWriteRequest& r) {
    PackModel m{r.owner, r.retrieval_key, {}, r.text, 0};
    for (const LayerPayload& p : r.layer_payloads) m.layers.push_back(PackLayer{stored(p.data), p.layer_idx});
    std::stable_sort(m.layers.begin(), m.layers.end(),
                     [](const PackLayer& a, const PackLayer& b) { return a.layer_idx < b.layer_idx; });
    return m;
}

std::string describe_fault(int kind, io::FaultOp op, std::uint64_t nth, std::size_t keep) {
    static const char* names[] = {"open", "read", "write", "sync", "truncate", "rename", "remove"};
    std::ostringstream s;
    switch (kind) {
        case 0: s << "fail " << names[static_cast<int>(op)] << " #" << nth; break;
        case 1: s << "short write #" << nth << " keeping " << keep; break;
        default: s << "fail every " << names[static_cast<int>(op)] << " from #" << nth; break;
    }
    return s.str();
}

// Arms one random fault.
std::string arm_random_fault(Rng& rng) {
    const int kind = static_cast<int>(rng.below(10));
    const std::uint64_t nth = 1 + rng.below(4);
    if (kind < 6) {
        const auto op = static_cast<io::FaultOp>(rng.below(7));
        io::faults::fail_nth(op, nth);
        return describe_fault(0, op, nth, 0);
    }
    if (kind < 8) {
        const std::size_t keep = rng.below(60);
        io::faults::short_write_nth(nth, keep);
        return describe_fault(1, io::FaultOp::Write, nth, keep);
    }
    const auto op = rng.chance(50) ? io::FaultOp::Write : io::FaultOp::Sync;
    io::faults::fail_from(op, nth, op == io::FaultOp::Write ? 28 /* ENOSPC */ : 5);
    return describe_fault(2, op, nth, 0);
}

// Checks an engine against the model. Packs in `maybe_packs` may be listed
// or not.
void verify(Engine& e, const Model& m, const std::set<PackId>& maybe_packs = {}) {
    std::set<PackId> listed;
    for (const PackSummary& row : e.list_packs(std::nullopt)) listed.insert(row.pack_id);
    for (const auto& [id, pack] : m.packs) {
        SCOPED_TRACE("pack " + std::to_string(id));
        ASSERT_TRUE(listed.contains(id)) << "acknowledged pack not listed";
        auto loaded = e.load_pack_by_id(id);
        ASSERT_TRUE(loaded) << loaded.error().message();
        EXPECT_EQ(loaded->owner, pack.owner);
        EXPECT_EQ(loaded->layers, pack.layers);
        EXPECT_EQ(loaded->text, pack.text);
        auto views = e.view_count(id);
        ASSERT_TRUE(views) << views.error().message();
        EXPECT_EQ(*views, pack.views);
        std::set<PackId> expected_links;
        for (const auto& [a, b] : m.links) {
            if (a == id && m.packs.contains(b)) expected_links.insert(b);
            if (b == id && m.packs.contains(a)) expected_links.insert(a);
        }
        std::set<PackId> links;
        for (PackId p : e.pack_links(id, EDGE_TYPE_ANY)) {
            if (!maybe_packs.contains(p)) links.insert(p);
        }
        EXPECT_EQ(links, expected_links);
        for (CellId c : *e.pack_lookup(id)) EXPECT_LT(c, e.next_cell_id());
    }
    for (PackId id : listed) {
        EXPECT_TRUE(m.packs.contains(id) || maybe_packs.contains(id)) << "pack " << id << " listed, never stored";
    }
    for (PackId id : m.deleted) {
        EXPECT_EQ(e.pack_lookup(id), nullptr) << "deleted pack " << id << " is back";
        EXPECT_FALSE(e.load_pack_by_id(id)) << "deleted pack " << id << " loads";
        EXPECT_EQ(e.text_store().get(id), nullptr) << "deleted pack " << id << " keeps its text";
    }
    PackId top_pack = 0;
    if (!m.packs.empty()) top_pack = m.packs.rbegin()->first;
    if (!m.deleted.empty()) top_pack = std::max(top_pack, *m.deleted.rbegin());
    if (!m.session_pack_ids.empty()) top_pack = std::max(top_pack, *m.session_pack_ids.rbegin());
    EXPECT_GT(e.next_pack_id(), top_pack) << "a pack id could be handed out again";

    for (const auto& [id, cell] : m.cells) {
        SCOPED_TRACE("cell " + std::to_string(id));
        auto got = e.block_pool().get_cell(id);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->owner, cell.owner);
        EXPECT_EQ(got->layer, cell.layer);
        EXPECT_EQ(got->pack_id, 0u);
        EXPECT_EQ(got->key, stored(cell.key));
        EXPECT_EQ(got->value, stored(cell.value));
        EXPECT_TRUE(e.governance().contains(id));
        EXPECT_LT(id, e.next_cell_id());
        bool edge = false;
        for (const TraceEdge& t : e.trace_store().edges_out(id, static_cast<std::uint8_t>(EdgeType::CausedBy)))
            edge = edge || (cell.parent && t.to == *cell.parent);
        EXPECT_EQ(edge, cell.edge_logged);
    }
    for (CellId id : m.session_cell_ids) EXPECT_LT(id, e.next_cell_id()) << "cell id " << id << " could come again";
}

// Searches after an open: every live pack comes back for a wide enough
// read, and every acknowledged cell for a cell read.
void verify_search(Engine& e, const Model& m, const std::set<PackId>& maybe_packs = {}) {
    if (m.packs.empty()) return;
    const std::vector<float>& query = m.packs.begin()->second.key;
    // Hits on view keys and cells outside any pack count towards k too.
    const std::size_t k = e.governance().size() + 4;
    auto read = e.mem_read_pack(query, k, std::nullopt);
    ASSERT_TRUE(read) << read.error().message();
    std::set<PackId> found;
    for (const PackReadResult& r : *read) found.insert(r.pack_id);
    for (const auto& [id, pack] : m.packs) EXPECT_TRUE(found.contains(id)) << "pack " << id << " not searchable";
    for (PackId id : found) EXPECT_TRUE(m.packs.contains(id) || maybe_packs.contains(id)) << "pack " << id;
    if (m.cells.empty()) return;
    auto cells = e.mem_read(query, e.governance().size() + 4, std::nullopt);
    ASSERT_TRUE(cells) << cells.error().message();
    std::set<CellId> found_cells;
    for (const CellReadResult& r : *cells) found_cells.insert(r.cell.cell_id);
    for (const auto& [id, cell] : m.cells) EXPECT_TRUE(found_cells.contains(id)) << "cell " << id << " not searchable";
}

// Drives one engine and keeps the model in step with what it acknowledged.
class Driver {
public:
    Driver(Engine& e, Model& m, Rng& rng) : e_(e), m_(m), rng_(rng) {}

    // One random operation; returns its name for failure messages.
    std::string step() {
        const std::uint64_t op = rng_.below(100);
        if (op < 22) return write_pack();
        if (op < 32) return write_batch();
        if (op < 44) return write_cells();
        if (op < 52) return add_view_keys();
        if (op < 58) return set_texts();
        if (op < 70) return delete_pack();
        if (op < 80) return add_edge();
        if (op < 86) return compact();
        if (op < 93) return flush();
        return refresh();
    }

    // Takes in packs a call may have stored: registered ones are durable,
    // ones still waiting stay pending, and an acknowledged pack must never
    // be neither.
    void settle(const std::map<PackId, PackModel>& attempted, bool ok) {
        std::set<PackId> waiting;
        if (e_.write_buffer())
            for (const auto& [id, r] : e_.write_buffer()->pending) waiting.insert(id);
        auto take = [&](PackId id, PackModel pack, bool acknowledged) {
            if (e_.pack_lookup(id) != nullptr) {
                // Stored. A failed call may have stored its cells but not the
                // texts of the batch; a success stored everything.
                if (!ok && pack.text && e_.text_store().get(id) == nullptr) pack.text.reset();
                m_.packs.emplace(id, std::move(pack));
            } else if (waiting.contains(id)) {
                EXPECT_TRUE(acknowledged) << "pack " << id << " of a failed write waits in the buffer";
                m_.pending.emplace(id, std::move(pack));
            } else {
                EXPECT_FALSE(acknowledged) << "acknowledged pack " << id << " was dropped";
            }
        };
        std::map<PackId, PackModel> pending = std::move(m_.pending);
        m_.pending.clear();
        for (auto& [id, pack] : pending) take(id, std::move(pack), true);
        for (const auto& [id, pack] : attempted) take(id, pack, ok);
    }

    PackId take_pack_id() {
        const PackId id = e_.next_pack_id();
        EXPECT_FALSE(m_.session_pack_ids.contains(id) || m_.packs.contains(id) || m_.deleted.contains(id))
            << "pack id " << id << " handed out again";
        m_.session_pack_ids.insert(id);
        return id;
    }

    std::string write_pack() {
        PackWriteRequest r = random_pack(rng_);
        const PackId id = take_pack_id();
        const std::uint64_t cells = 1 + r.layer_payloads.size();
        const CellId first_cell = e_.next_cell_id();
        PackModel pack = model_of(r);
        auto got = e_.mem_write_pack(std::move(r));
        if (got) {
            EXPECT_EQ(*got, id);
        }
        if (!e_.write_buffer() || e_.pack_lookup(id))
            for (CellId c = first_cell; c < first_cell + cells; ++c) m_.session_cell_ids.insert(c);
        settle({{id, std::move(pack)}}, got.has_value());
        note_flush_cells();
        return "write_pack";
    }

    std::string write_batch() {
        std::vector<PackWriteRequest> requests(1 + rng_.below(3));
        for (auto& r : requests) r = random_pack(rng_);
        std::map<PackId, PackModel> attempted;
        // Waiting packs are flushed first and keep their smaller ids.
        PackId id = e_.next_pack_id();
        for (const auto& r : requests) attempted.emplace(id++, model_of(r));
        auto got = e_.mem_write_batch_packs(std::move(requests));
        if (got) {
            std::vector<PackId> expected;
            for (const auto& [pid, p] : attempted) expected.push_back(pid);
            EXPECT_EQ(*got, expected);
        }
        // When the pre-flush failed the batch took no ids.
        if (e_.next_pack_id() == attempted.begin()->first) attempted.clear();
        for (const auto& [pid, p] : attempted) {
            EXPECT_FALSE(m_.session_pack_ids.contains(pid)) << "pack id " << pid << " handed out again";
            m_.session_pack_ids.insert(pid);
        }
        settle(attempted, got.has_value());
        note_flush_cells();
        return "write_batch";
    }

    std::string write_cells() {
        const std::size_t n = 1 + rng_.below(3);
        std::vector<CellWriteRequest> requests;
        std::vector<CellModel> models;
        for (std::size_t i = 0; i < n; ++i) {
            CellModel c{1 + rng_.below(3), static_cast<std::uint16_t>(rng_.below(4)), rng_.vec(KEY_DIM),
                        rng_.vec(1 + rng_.below(20)), std::nullopt, false};
            if (rng_.chance(50)) {
                if (auto parent = rng_.pick(m_.cells); parent && rng_.chance(70)) {
                    c.parent = *parent;
                } else {
                    c.parent = rng_.below(1000);  // any id is accepted
                }
            }
            requests.push_back(CellWriteRequest{c.owner, c.layer, c.key, c.value, 50.0f, c.parent});
            models.push_back(std::move(c));
        }
        const CellId first = e_.next_cell_id();
        for (CellId c = first; c < first + n; ++c) {
            EXPECT_FALSE(m_.session_cell_ids.contains(c)) << "cell id " << c << " handed out again";
            m_.session_cell_ids.insert(c);
        }
        const bool single = n == 1 && rng_.chance(50);
        bool ok = false;
        if (single) {
            auto got = e_.mem_write(requests[0].owner, requests[0].layer, requests[0].key, requests[0].value, 50.0f,
                                    requests[0].parent);
            ok = got.has_value();
            if (got) {
                EXPECT_EQ(*got, first);
            }
        } else {
            auto got = e_.mem_write_batch(std::move(requests));
            ok = got.has_value();
            if (got) {
                EXPECT_EQ(got->front(), first);
            }
        }
        // The cells are stored all together or not at all; the parent edges
        // logged are a prefix of those asked for.
        std::size_t registered = 0;
        for (CellId c = first; c < first + n; ++c) registered += e_.governance().contains(c) ? 1 : 0;
        EXPECT_TRUE(registered == 0 || registered == n) << registered << " of " << n << " cells registered";
        if (ok) {
            EXPECT_EQ(registered, n);
        }
        if (registered == 0) return "write_cells";
        bool gap = false;
        for (std::size_t i = 0; i < n; ++i) {
            CellModel& c = models[i];
            if (c.parent) {
                for (const TraceEdge& t :
                     e_.trace_store().edges_out(first + i, static_cast<std::uint8_t>(EdgeType::CausedBy)))
                    c.edge_logged = c.edge_logged || t.to == *c.parent;
                if (ok) {
                    EXPECT_TRUE(c.edge_logged);
                }
                EXPECT_FALSE(gap && c.edge_logged) << "an edge after a failed one was logged";
                if (!c.edge_logged) gap = true;
            }
            m_.cells.emplace(first + i, std::move(c));
        }
        return "write_cells";
    }

    std::string add_view_keys() {
        auto pack = rng_.pick(m_.packs);
        if (!pack) return "add_view_keys (none)";
        std::vector<std::vector<float>> keys(1 + rng_.below(3));
        for (auto& k : keys) k = rng_.vec(KEY_DIM);
        const std::size_t before = e_.pack_lookup(*pack)->size();
        const CellId first = e_.next_cell_id();
        auto got = e_.add_view_keys(*pack, keys);
        const std::size_t added = e_.pack_lookup(*pack)->size() - before;
        if (got) {
            EXPECT_EQ(added, keys.size());
        }
        EXPECT_LE(added, keys.size());
        for (CellId c = first; c < e_.next_cell_id(); ++c) m_.session_cell_ids.insert(c);
        m_.packs[*pack].views += added;
        return "add_view_keys";
    }

    std::string set_texts() {
        std::vector<std::pair<PackId, std::string>> entries;
        const std::size_t n = 1 + rng_.below(3);
        for (std::size_t i = 0; i < n; ++i) {
            if (auto pack = rng_.pick(m_.packs)) entries.emplace_back(*pack, "set " + std::to_string(rng_.below(99999)));
        }
        if (entries.empty()) return "set_texts (none)";
        std::map<PackId, std::optional<std::string>> before;
        for (const auto& [id, t] : entries) before[id] = m_.packs[id].text;
        auto got = e_.set_pack_texts(entries);
        if (got) {
            for (const auto& [id, t] : entries) m_.packs[id].text = t;  // the last one wins
        }
        // A failed batch changed no text in memory.
        for (const auto& [id, t] : before) {
            const std::string* now = e_.text_store().get(id);
            EXPECT_EQ(now ? std::optional<std::string>(*now) : std::nullopt, m_.packs[id].text) << "pack " << id;
        }
        return "set_texts";
    }

    std::string delete_pack() {
        auto pack = rng_.pick(m_.packs);
        if (!pack) return "delete_pack (none)";
        auto got = e_.delete_pack(*pack);
        if (got) {
            m_.packs.erase(*pack);
            m_.deleted.insert(*pack);
        } else {
            EXPECT_NE(e_.pack_lookup(*pack), nullptr) << "a failed deletion removed pack " << *pack;
        }
        return "delete_pack";
    }

    std::string add_edge() {
        auto a = rng_.pick(m_.packs);
        auto b = rng_.pick(m_.packs);
        if (!a || !b || *a == *b) return "add_edge (none)";
        const std::uint64_t before = e_.trace_store().edge_count();
        auto got = e_.add_pack_edge(*a, *b, static_cast<std::uint8_t>(rng_.below(4)));
        const std::uint64_t added = e_.trace_store().edge_count() - before;
        EXPECT_EQ(added, got ? 2u : added);
        EXPECT_LE(added, 2u);
        if (added > 0) m_.links.insert({std::min(*a, *b), std::max(*a, *b)});
        return "add_edge";
    }

    std::string compact() {
        (void)e_.compact();
        return "compact";
    }

    std::string flush() {
        const bool all = rng_.chance(50);
        auto got = all ? e_.flush() : e_.flush_buffer();
        settle({}, got.has_value());
        note_flush_cells();
        return all ? "flush" : "flush_buffer";
    }

    std::string refresh() {
        (void)e_.refresh();
        settle({}, true);
        return "refresh";
    }

private:
    // Cell ids a flush gave to packs it stored.
    void note_flush_cells() {
        for (const auto& [id, pack] : m_.packs) {
            if (const auto* cells = e_.pack_lookup(id))
                for (CellId c : *cells) m_.session_cell_ids.insert(c);
        }
    }

    Engine& e_;
    Model& m_;
    Rng& rng_;
};

Engine open_for(const std::string& dir, bool buffered) {
    auto e = buffered ? Engine::open_with_write_buffer(dir, 3, 0) : Engine::open(dir, SEGMENT_SIZE, 24);
    EXPECT_TRUE(e) << e.error().message();
    if (!e) std::abort();
    return std::move(*e);
}

// A reopen drops what waited in the write buffer, and ids the old engine
// handed out without storing may be handed out again.
void restart(Model& m) {
    m.pending.clear();
    m.session_pack_ids.clear();
    m.session_cell_ids.clear();
    for (const auto& [id, c] : m.cells) m.session_cell_ids.insert(id);
}

struct SeedRange {
    std::uint64_t first;
    std::uint64_t count;
};

SeedRange seeds() {
    return {env_u64("QMR_TORTURE_FIRST_SEED", 1), env_u64("QMR_TORTURE_SEEDS", DEFAULT_SEEDS)};
}

TEST(EngineIoErrors, NothingAcknowledgedIsLostAndNothingHalfDoneShows) {
    const SeedRange range = seeds();
    for (std::uint64_t seed = range.first; seed < range.first + range.count; ++seed) {
        io::faults::Scope faults;
        Rng rng(seed);
        test::TempDir dir;
        const bool buffered = rng.chance(30);
        Model m;
        std::string trace = "seed " + std::to_string(seed) + (buffered ? " buffered:" : ":");
        {
            Engine e = open_for(dir.path(), buffered);
            Driver d(e, m, rng);
            const std::uint64_t steps = 20 + rng.below(20);
            const std::uint64_t fault_at = rng.below(steps);
            for (std::uint64_t i = 0; i < steps; ++i) {
                // Appended piece by piece: g++ 12 at -O3 takes a prepend to a
                // temporary for an overlapping copy (-Wrestrict).
                if (i == fault_at) trace.append(" [").append(arm_random_fault(rng)).append("]");
                trace.append(" ").append(d.step());
                if (::testing::Test::HasFailure()) break;
            }
            io::faults::reset();
            SCOPED_TRACE(trace + " / live engine");
            if (!::testing::Test::HasFailure()) verify(e, m);
        }
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << trace;
            return;
        }
        restart(m);
        {
            SCOPED_TRACE(trace + " / reopened");
            // An open that meets a fault fails cleanly or succeeds; either
            // way the next open sees everything.
            if (rng.chance(30)) {
                io::faults::fail_nth(static_cast<io::FaultOp>(rng.below(2)), 1 + rng.below(30));
                auto faulty = buffered ? Engine::open_with_write_buffer(dir.path(), 3, 0)
                                       : Engine::open(dir.path(), SEGMENT_SIZE, 24);
                io::faults::reset();
                if (faulty) {
                    SCOPED_TRACE("an open that met a fault and succeeded");
                    verify(*faulty, m);
                }
            }
            Engine e = open_for(dir.path(), buffered);
            verify(e, m);
            verify_search(e, m);
            // The engine goes on: new writes take fresh ids and last.
            Driver d(e, m, rng);
            for (int i = 0; i < 4; ++i) trace.append(" ").append(d.step());
            if (auto r = e.flush(); !r) ADD_FAILURE() << r.error().message();
            d.settle({}, true);
        }
        restart(m);
        {
            SCOPED_TRACE(trace + " / reopened twice");
            Engine e = open_for(dir.path(), buffered);
            verify(e, m);
        }
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << trace;
            return;
        }
    }
}

// Sizes of the files in a directory.
std::map<std::string, std::uintmax_t> file_sizes(const std::string& dir) {
    std::map<std::string, std::uintmax_t> sizes;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file()) sizes[entry.path().filename().string()] = entry.file_size();
    return sizes;
}

void copy_dir(const std::string& from, const std::string& to) {
    for (const auto& entry : fs::directory_iterator(from))
        fs::copy(entry.path(), to + "/" + entry.path().filename().string(),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// Files a crash could leave torn: the append-only ones.
bool is_log(const std::string& name) {
    return name.starts_with("segment_") || name == "text_store.bin" || name == "deletion_log.bin" ||
           name == "trace.wal";
}

TEST(EngineIoErrors, ATornAppendLosesOnlyTheCallItCutShort) {
    const SeedRange range = seeds();
    for (std::uint64_t seed = range.first; seed < range.first + range.count; ++seed) {
        Rng rng(seed * 7919);
        test::TempDir dir;
        test::TempDir copy;
        Model before;  // the model before the torn call
        Model m;
        std::set<PackId> maybe_packs;
        std::set<CellId> maybe_cells;
        std::string trace = "seed " + std::to_string(seed) + ":";
        std::string torn;
        {
            Engine e = open_for(dir.path(), false);
            Driver d(e, m, rng);
            const std::uint64_t steps = 10 + rng.below(20);
            for (std::uint64_t i = 0; i < steps; ++i) {
                before = m;
                const auto sizes = file_sizes(dir.path());
                const PackId next_pack = e.next_pack_id();
                const CellId next_cell = e.next_cell_id();
                const bool last = i + 1 == steps;
                // The copy starts as the directory before the last call.
                if (last) copy_dir(dir.path(), copy.path());
                trace += " " + d.step();
                if (!last) continue;
                // Crash during the last call: one file it appended to is cut
                // somewhere inside what it appended. A call appends to its
                // files in this order (segments ascending, then the text
                // store or the trace log), each synced before the next
                // begins, and removes files (compaction) only after its
                // appends: so the files before the cut one are as the call
                // left them, and everything after is as before the call.
                std::vector<std::pair<std::string, std::pair<std::uintmax_t, std::uintmax_t>>> grown;
                for (const auto& [name, size] : file_sizes(dir.path())) {
                    const auto old = sizes.contains(name) ? sizes.at(name) : 0;
                    if (is_log(name) && size > old) grown.push_back({name, {old, size}});
                }
                std::ranges::stable_partition(grown, [](const auto& g) { return g.first.starts_with("segment_"); });
                if (!grown.empty()) {
                    const std::size_t at = rng.below(grown.size());
                    for (std::size_t j = 0; j <= at; ++j)
                        fs::copy_file(dir.file(grown[j].first), copy.file(grown[j].first),
                                      fs::copy_options::overwrite_existing);
                    const auto& [name, span] = grown[at];
                    const std::uintmax_t cut = span.first + rng.below(span.second - span.first);
                    fs::resize_file(copy.file(name), cut);
                    torn = name + " cut to " + std::to_string(cut) + " of " + std::to_string(span.second);
                }
                for (PackId p = next_pack; p < e.next_pack_id(); ++p) maybe_packs.insert(p);
                for (CellId c = next_cell; c < e.next_cell_id(); ++c) maybe_cells.insert(c);
            }
            if (::testing::Test::HasFailure()) {
                ADD_FAILURE() << trace;
                return;
            }
        }
        trace += " [" + torn + "]";
        restart(before);
        {
            SCOPED_TRACE(trace + " / torn copy");
            Engine e = open_for(copy.path(), false);
            // The torn call may or may not have happened; everything before
            // it did. A deletion or text set by the torn call is undecided.
            Model must = before;
            for (const auto& [id, pack] : before.packs) {
                if (!m.packs.contains(id)) {
                    if (e.pack_lookup(id) == nullptr) {
                        must.packs.erase(id);
                        must.deleted.insert(id);
                    }
                } else if (m.packs.at(id).text != pack.text) {
                    // Any text the torn batch set for the pack may stand.
                    const std::string* now = e.text_store().get(id);
                    if (now && now->starts_with("set ")) must.packs[id].text = *now;
                }
                if (m.packs.contains(id) && m.packs.at(id).views != pack.views)
                    must.packs[id].views = e.view_count(id).value_or(pack.views);
            }
            for (const auto& link : m.links) {
                if (!before.links.contains(link) &&
                    std::ranges::count(e.pack_links(link.first, EDGE_TYPE_ANY), link.second) > 0)
                    must.links.insert(link);
            }
            for (auto& [id, c] : must.cells) {
                if (!c.edge_logged && m.cells.at(id).edge_logged) {
                    for (const TraceEdge& t :
                         e.trace_store().edges_out(id, static_cast<std::uint8_t>(EdgeType::CausedBy)))
                        c.edge_logged = c.edge_logged || (c.parent && t.to == *c.parent);
                }
            }
            // Packs and cells of the torn call that came through are kept.
            for (PackId p : maybe_packs) {
                if (e.pack_lookup(p) == nullptr || !m.packs.contains(p)) continue;
                auto loaded = e.load_pack_by_id(p);
                ASSERT_TRUE(loaded) << loaded.error().message();
                PackModel kept = m.packs.at(p);
                // A batch is not atomic on disk: a tear inside it leaves the
                // cells before the tear, so the pack may lack layers.
                EXPECT_LE(loaded->layers.size(), kept.layers.size());
                kept.layers = loaded->layers;
                kept.text = loaded->text;
                must.packs.emplace(p, kept);
            }
            for (CellId c : maybe_cells) {
                if (m.cells.contains(c) && e.governance().contains(c)) {
                    CellModel cell = m.cells.at(c);
                    bool edge = false;
                    for (const TraceEdge& t :
                         e.trace_store().edges_out(c, static_cast<std::uint8_t>(EdgeType::CausedBy)))
                        edge = edge || (cell.parent && t.to == *cell.parent);
                    cell.edge_logged = edge;
                    must.cells.emplace(c, cell);
                }
            }
            verify(e, must);
            verify_search(e, must);
            // Appends after the torn tail work and survive another open.
            Driver d(e, must, rng);
            for (int i = 0; i < 6; ++i) trace += " " + d.step();
            m = std::move(must);
        }
        restart(m);
        {
            SCOPED_TRACE(trace + " / reopened");
            Engine e = open_for(copy.path(), false);
            verify(e, m);
            verify_search(e, m);
        }
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << trace;
            return;
        }
    }
}

}  // namespace
}  // namespace qmr
