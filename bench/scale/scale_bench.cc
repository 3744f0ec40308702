// The engine at scale beside a peer (SQLite + a flat FAISS index), in one
// run: warm open, the first open after 1k new packs, resident memory after
// open, single and batch-of-64 durable writes (with the bare append +
// fdatasync floor) and top-10 pack read latency.
//
// Workload: packs of one 128-float unit key and 4 layers of 1024 floats,
// written in batches of 1000. 100k packs by default; --packs N (or
// QMR_SCALE_PACKS) for another size, --graph on|off (QMR_SCALE_GRAPH) for the
// graph stage (on up to 200k packs by default). Every open runs in a child
// process of its own, so its time and memory are not blurred by earlier
// work. The machine may be shared: compare the ratios, not the times.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../median.h"
#include "../scratch_dir.h"
#include "../sync_floor.h"
#include "child.h"
#include "peer_store.h"
#include "qmr/engine/engine.h"
#include "qmr/storage/segment.h"

namespace {

using qmr::bench::median;
using qmr::bench::PeerPack;
using qmr::bench::PeerStore;
using qmr::bench::proc_status_bytes;
using qmr::bench::run_in_child;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kKeyDim = 128;
constexpr std::size_t kLayers = 4;
constexpr std::size_t kLayerLen = 1024;
constexpr std::size_t kWriteBatch = 1000;
constexpr std::size_t kNewPacks = 1000;
constexpr std::size_t kDurableBatch = 64;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Pack i's key: a unit vector drawn from a generator seeded with i, so every
// process makes the same packs without keeping them.
std::vector<float> unit_key(std::uint64_t seed) {
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + 1);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(kKeyDim);
    double norm = 0.0;
    for (float& x : v) {
        x = d(rng);
        norm += static_cast<double>(x) * x;
    }
    const float inv = static_cast<float>(1.0 / std::sqrt(norm));
    for (float& x : v) x *= inv;
    return v;
}

// Layer contents do not change the work done: a small pool serves all packs.
const std::vector<std::vector<float>>& layer_pool() {
    static const std::vector<std::vector<float>> pool = [] {
        std::mt19937 rng(7);
        std::normal_distribution<float> d(0.0f, 1.0f);
        std::vector<std::vector<float>> p(8, std::vector<float>(kLayerLen));
        for (auto& v : p)
            for (float& x : v) x = d(rng);
        return p;
    }();
    return pool;
}

qmr::PackWriteRequest quill_pack(std::uint64_t i) {
    qmr::PackWriteRequest r;
    r.retrieval_key = unit_key(i);
    for (std::size_t l = 0; l < kLayers; ++l)
        r.layer_payloads.push_back({static_cast<std::uint16_t>(l), layer_pool()[(i + l) % layer_pool().size()]});
    r.salience = static_cast<float>(i % 100);
    return r;
}

PeerPack peer_pack(std::uint64_t i) {
    PeerPack p;
    p.key = unit_key(i);
    for (std::size_t l = 0; l < kLayers; ++l) {
        const auto& layer = layer_pool()[(i + l) % layer_pool().size()];
        p.layers.insert(p.layers.end(), layer.begin(), layer.end());
    }
    return p;
}

struct Config {
    std::size_t packs = 100000;
    bool graph = true;
    std::size_t repeats = 5;
    std::string quill_dir;
    std::string peer_path;
    std::size_t threshold() const { return graph ? qmr::DEFAULT_VAMANA_THRESHOLD : std::numeric_limits<std::size_t>::max(); }
};

qmr::Engine open_quill(const Config& c) {
    auto e = qmr::Engine::open(c.quill_dir, std::nullopt, c.threshold());
    if (!e) {
        std::fprintf(stderr, "open failed: %s\n", e.error().message().c_str());
        std::exit(1);
    }
    return std::move(*e);
}

// Writes packs [from, to) in batches of kWriteBatch.
void write_quill(const Config& c, std::uint64_t from, std::uint64_t to) {
    run_in_child([&] {
        qmr::Engine e = open_quill(c);
        for (std::uint64_t i = from; i < to; i += kWriteBatch) {
            std::vector<qmr::PackWriteRequest> batch;
            for (std::uint64_t j = i; j < std::min<std::uint64_t>(to, i + kWriteBatch); ++j)
                batch.push_back(quill_pack(j));
            if (!e.mem_write_batch_packs(std::move(batch))) std::exit(1);
        }
        return std::vector<double>{};
    });
}

void write_peer(const Config& c, std::uint64_t from, std::uint64_t to) {
    run_in_child([&] {
        PeerStore p(c.peer_path, kKeyDim);
        for (std::uint64_t i = from; i < to; i += kWriteBatch) {
            std::vector<PeerPack> batch;
            for (std::uint64_t j = i; j < std::min<std::uint64_t>(to, i + kWriteBatch); ++j)
                batch.push_back(peer_pack(j));
            p.write(batch);
        }
        return std::vector<double>{};
    });
}

// {seconds, VmRSS after open, VmHWM after open} of one open in a child.
std::vector<double> timed_open(const Config& c, bool quill) {
    return run_in_child([&] {
        const auto start = Clock::now();
        double size = 0;
        if (quill) {
            qmr::Engine e = open_quill(c);
            size = static_cast<double>(e.pack_count());
            const double took = seconds_since(start);
            return std::vector<double>{took, proc_status_bytes("VmRSS"), proc_status_bytes("VmHWM"), size};
        }
        PeerStore p(c.peer_path, kKeyDim);
        size = static_cast<double>(p.size());
        const double took = seconds_since(start);
        return std::vector<double>{took, proc_status_bytes("VmRSS"), proc_status_bytes("VmHWM"), size};
    });
}

struct OpenFigures {
    double seconds = 0, rss = 0, hwm = 0;
};

OpenFigures warm_opens(const Config& c, bool quill) {
    std::vector<double> secs, rss, hwm;
    for (std::size_t r = 0; r < c.repeats; ++r) {
        auto f = timed_open(c, quill);
        secs.push_back(f[0]);
        rss.push_back(f[1]);
        hwm.push_back(f[2]);
    }
    return {median(secs), median(rss), median(hwm)};
}

// The bytes one pack takes in the segment files: a key cell and one cell per
// layer, every cell carrying the key.
std::size_t quill_pack_bytes() {
    const std::size_t key_cell = 4 + qmr::record_payload_size(kKeyDim, 0, 0);
    const std::size_t layer_cell = 4 + qmr::record_payload_size(kKeyDim, kLayerLen, 0);
    return key_cell + kLayers * layer_cell;
}

// Times `write` and, alternately before and after it, one floor append of
// `bytes` (an append of as many bytes plus one fdatasync), so that both see
// the same disk and load on a shared machine.
struct Alternating {
    qmr::bench::SyncFloor floor;
    std::vector<double> writes, floors;
    std::size_t round = 0;

    explicit Alternating(const std::string& dir) : floor(dir) {}
    template <class Write>
    void time(std::size_t bytes, Write&& write) {
        const bool floor_first = round++ % 2 == 1;
        if (floor_first) floors.push_back(floor.append_seconds(bytes));
        const auto start = Clock::now();
        write();
        writes.push_back(seconds_since(start));
        if (!floor_first) floors.push_back(floor.append_seconds(bytes));
    }
};

// {read, single write, its floor, batch-64 write, its floor} medians in
// seconds, in a child; `floor_dir` holds the floor's file.
std::vector<double> quill_ops(const Config& c, std::uint64_t first_id, std::size_t rounds,
                              const std::string& floor_dir) {
    return run_in_child([&] {
        qmr::Engine e = open_quill(c);
        std::vector<double> reads;
        for (std::size_t i = 0; i < rounds; ++i) {
            const std::vector<float> q = unit_key(~std::uint64_t{0} - i);
            const auto start = Clock::now();
            auto r = e.mem_read_pack(q, 10, std::nullopt);
            reads.push_back(seconds_since(start));
            if (!r || r->size() != 10) std::exit(1);
        }
        std::uint64_t id = first_id;
        std::vector<double> out{median(reads)};
        {
            Alternating singles(floor_dir);
            for (std::size_t i = 0; i < rounds; ++i) {
                qmr::PackWriteRequest p = quill_pack(id++);
                singles.time(quill_pack_bytes(), [&] {
                    if (!e.mem_write_pack(std::move(p))) std::exit(1);
                });
            }
            out.insert(out.end(), {median(singles.writes), median(singles.floors)});
        }
        Alternating batches(floor_dir);
        for (std::size_t i = 0; i < rounds / 4; ++i) {
            std::vector<qmr::PackWriteRequest> batch;
            for (std::size_t j = 0; j < kDurableBatch; ++j) batch.push_back(quill_pack(id++));
            batches.time(quill_pack_bytes() * kDurableBatch, [&] {
                if (!e.mem_write_batch_packs(std::move(batch))) std::exit(1);
            });
        }
        out.insert(out.end(), {median(batches.writes), median(batches.floors)});
        return out;
    });
}

std::vector<double> peer_ops(const Config& c, std::uint64_t first_id, std::size_t rounds) {
    return run_in_child([&] {
        PeerStore p(c.peer_path, kKeyDim);
        std::vector<double> reads, singles, batches;
        for (std::size_t i = 0; i < rounds; ++i) {
            const std::vector<float> q = unit_key(~std::uint64_t{0} - i);
            const auto start = Clock::now();
            if (p.read_top(q, 10) != 10) std::exit(1);
            reads.push_back(seconds_since(start));
        }
        std::uint64_t id = first_id;
        for (std::size_t i = 0; i < rounds; ++i) {
            std::vector<PeerPack> one{peer_pack(id++)};
            const auto start = Clock::now();
            p.write(one);
            singles.push_back(seconds_since(start));
        }
        for (std::size_t i = 0; i < rounds / 4; ++i) {
            std::vector<PeerPack> batch;
            for (std::size_t j = 0; j < kDurableBatch; ++j) batch.push_back(peer_pack(id++));
            const auto start = Clock::now();
            p.write(batch);
            batches.push_back(seconds_since(start));
        }
        return std::vector<double>{median(reads), median(singles), median(batches)};
    });
}

std::size_t parse_size(const char* s) { return static_cast<std::size_t>(std::strtoull(s, nullptr, 10)); }

Config parse_args(int argc, char** argv) {
    Config c;
    if (const char* env = std::getenv("QMR_SCALE_PACKS")) c.packs = parse_size(env);
    const char* graph = std::getenv("QMR_SCALE_GRAPH");
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--packs" && i + 1 < argc) {
            c.packs = parse_size(argv[++i]);
        } else if (a == "--graph" && i + 1 < argc) {
            graph = argv[++i];
        } else if (a == "--repeats" && i + 1 < argc) {
            c.repeats = std::max<std::size_t>(1, parse_size(argv[++i]));
        } else if (a.rfind("--benchmark", 0) == 0) {
            // `make bench` passes Google Benchmark flags to every bench.
        } else {
            std::fprintf(stderr, "usage: %s [--packs N] [--graph on|off] [--repeats R]\n", argv[0]);
            std::exit(2);
        }
    }
    c.graph = graph ? std::strcmp(graph, "off") != 0 : c.packs <= 200000;
    if (c.packs >= 1000000 && !std::getenv("QMR_SCALE_REPEATS")) c.repeats = std::min<std::size_t>(c.repeats, 3);
    return c;
}

void row(const char* what, double quill, double peer, const char* unit) {
    std::printf("%-40s %12.3f %12.3f %8.2fx  %s\n", what, quill, peer, peer > 0 ? quill / peer : 0.0, unit);
}

}  // namespace

int main(int argc, char** argv) {
    Config c = parse_args(argc, argv);
    qmr::bench::ScratchDir root;
    c.quill_dir = root.path + "/quillmere";
    c.peer_path = root.path + "/peer.db";
    std::printf("scale bench: %zu packs (unit key of %zu floats, %zu layers of %zu floats), graph stage %s\n",
                c.packs, kKeyDim, kLayers, kLayerLen, c.graph ? "on" : "off");

    auto start = Clock::now();
    write_quill(c, 0, c.packs);
    const double quill_fill = seconds_since(start);
    start = Clock::now();
    write_peer(c, 0, c.packs);
    const double peer_fill = seconds_since(start);
    // The first open after the fill builds what later opens load.
    const double settle = timed_open(c, true)[0];
    std::printf("fill: quillmere %.1f s, peer %.1f s; first open after the fill %.2f s\n", quill_fill, peer_fill,
                settle);

    const OpenFigures qo = warm_opens(c, true);
    const OpenFigures po = warm_opens(c, false);

    std::vector<double> q_first, p_first;
    std::uint64_t next = c.packs;
    const std::size_t first_rounds = std::min<std::size_t>(c.repeats, 3);
    for (std::size_t r = 0; r < first_rounds; ++r) {
        write_quill(c, next, next + kNewPacks);
        q_first.push_back(timed_open(c, true)[0]);
        write_peer(c, next, next + kNewPacks);
        p_first.push_back(timed_open(c, false)[0]);
        next += kNewPacks;
    }

    const std::size_t rounds = 200;
    const std::vector<double> qops = quill_ops(c, next, rounds, root.path);
    const std::vector<double> pops = peer_ops(c, next, rounds);
    const double floor_single = qops[2], floor_batch = qops[4];

    const double per_pack = 1.0 / static_cast<double>(c.packs);
    std::printf("\n%-40s %12s %12s %9s\n", "measure (medians)", "quillmere", "peer", "ratio");
    row("warm open", qo.seconds, po.seconds, "s");
    row("first open after 1k new packs", median(q_first), median(p_first), "s");
    row("RSS after open", qo.rss / 1e6, po.rss / 1e6, "MB");
    row("RSS after open per pack", qo.rss * per_pack / 1e3, po.rss * per_pack / 1e3, "KB");
    row("peak RSS (VmHWM) during open", qo.hwm / 1e6, po.hwm / 1e6, "MB");
    row("top-10 pack read", qops[0] * 1e6, pops[0] * 1e6, "us");
    row("single durable write (peer: SQLite)", qops[1] * 1e6, pops[1] * 1e6, "us");
    row("single durable write (peer: floor)", qops[1] * 1e6, floor_single * 1e6, "us");
    const double b = static_cast<double>(kDurableBatch);
    row("batch-64 durable writes (peer: SQLite)", b / qops[3], b / pops[2], "packs/s");
    row("batch-64 durable writes (peer: floor)", b / qops[3], b / floor_batch, "packs/s");
    std::printf("(floor: append of the same %zu bytes per pack plus one fdatasync per write, alternating with the "
                "writes)\n",
                quill_pack_bytes());
    return 0;
}
