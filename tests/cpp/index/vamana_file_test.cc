#include "qmr/index/vamana/vamana_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <map>
#include <array>
#include <filesystem>
#include <random>
#include <vector>

#include "qmr/index/vamana/vamana_index.h"
#include "qmr/storage/fault_injection.h"
#include "test_util/file_bytes.h"
#include "test_util/hit_ids.h"
#include "test_util/temp_dir.h"
#include "test_util/neighbour_list.h"

namespace qmr {
namespace {

using test::Bytes;
using test::hit_ids;
using Vec = std::vector<float>;

Bytes header(std::uint64_t dim, std::uint64_t max_degree, std::uint64_t entry, std::uint64_t count,
             std::uint32_t magic = VAMANA_MAGIC, std::uint32_t version = VAMANA_VERSION) {
    Bytes b;
    test::le(b, magic, 4);
    test::le(b, version, 4);
    test::le(b, dim, 4);
    test::le(b, max_degree, 4);
    test::le(b, entry, 8);
    test::le(b, count, 8);
    return b;
}

void record(Bytes& b, CellId id, std::vector<CellId> neighbours) {
    test::le(b, id, 8);
    test::le(b, neighbours.size(), 4);
    for (CellId nb : neighbours) test::le(b, nb, 8);
}

// Three collinear nodes with two links each.
VamanaIndex small_graph() {
    VamanaIndex index(2, 2);
    index.insert_vector(10, Vec{1, 0});
    index.insert_vector(20, Vec{2, 0});
    index.insert_vector(30, Vec{3, 0});
    index.build();
    return index;
}

VamanaVectors small_vectors() { return {{10, Vec{1, 0}}, {20, Vec{2, 0}}, {30, Vec{3, 0}}}; }

TEST(VamanaFile, GoldenBytesAndRoundTrip) {
    test::TempDir dir;
    const VamanaIndex index = small_graph();
    ASSERT_TRUE(index.save(dir.path()));
    // The centroid (2, 0) scores node 30 highest: it is the entry.
    Bytes want = header(2, 2, 30, 3);
    record(want, 10, {30, 20});
    record(want, 20, {30, 10});
    record(want, 30, {20, 10});
    EXPECT_EQ(test::read_bytes(dir.file("vamana.idx")), want);

    auto loaded = VamanaIndex::load(dir.path(), small_vectors());
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(loaded->has_value());
    const VamanaIndex& back = **loaded;
    EXPECT_EQ(back.dim(), 2u);
    EXPECT_EQ(back.max_degree(), 2u);
    EXPECT_EQ(back.entry(), index.entry());
    ASSERT_EQ(back.len(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back.nodes()[i].cell_id, index.nodes()[i].cell_id);
        EXPECT_EQ(test::neighbour_list(back, i), test::neighbour_list(index, i));
        EXPECT_EQ(test::node_values(back, i), test::node_values(index, i));
    }
    EXPECT_EQ(back.search(Vec{1, 1}, 3, std::nullopt), index.search(Vec{1, 1}, 3, std::nullopt));

    // Saving again truncates: an unset entry and no nodes.
    ASSERT_TRUE(VamanaIndex(7, 16).save(dir.path()));
    EXPECT_EQ(test::read_bytes(dir.file("vamana.idx")), header(7, 16, VAMANA_NO_ENTRY, 0));
}

// Saves are written a piece of about a megabyte at a time: files of many
// pieces, and a record larger than a piece, come back byte for byte.
TEST(VamanaFile, LargeFilesRoundTripByteForByte) {
    Bytes many = header(4, 16, 77, 9000);
    for (CellId id = 0; id < 9000; ++id) {
        std::vector<CellId> nb;
        for (CellId k = 1; k <= 16; ++k) nb.push_back((id + k * 37) % 9000);
        record(many, id, nb);
    }
    Bytes wide = header(3, 200000, 2, 3);
    record(wide, 1, {2, 3});
    record(wide, 2, std::vector<CellId>(140000, 3));  // 1.1 MB
    record(wide, 3, {1});
    for (const Bytes& file : {many, wide}) {
        test::TempDir from, to;
        test::write_bytes(from.file("vamana.idx"), file);
        auto loaded = VamanaIndex::load(from.path(), {});
        ASSERT_TRUE(loaded && loaded->has_value());
        ASSERT_TRUE((*loaded)->save(to.path()));
        EXPECT_EQ(test::read_bytes(to.file("vamana.idx")), file);
    }
}

// Nodes inserted after a load join unlinked, behind lists of every length
// the file held, short or far longer than most.
TEST(VamanaFile, NodesInsertedAfterALoadKeepTheLoadedLists) {
    const auto graph = [](std::uint64_t count, bool with_new) {
        Bytes b = header(3, 4, 2, count);
        record(b, 1, {2, 3});
        record(b, 2, std::vector<CellId>(50, 3));
        record(b, 3, {});
        record(b, 5, {1});
        if (with_new) {
            record(b, 6, {});
            record(b, 9, {});
        }
        return b;
    };
    test::TempDir from, to;
    test::write_bytes(from.file("vamana.idx"), graph(4, false));
    auto loaded = VamanaIndex::load(from.path(), {});
    ASSERT_TRUE(loaded && loaded->has_value());
    VamanaIndex& index = **loaded;
    index.insert_vector(6, Vec{1, 2, 3});
    index.insert_vector(9, Vec{0, 0, 1});
    EXPECT_EQ(test::neighbour_list(index, 0), (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(test::neighbour_list(index, 1), std::vector<std::size_t>(50, 2));
    EXPECT_EQ(test::neighbour_list(index, 3), (std::vector<std::size_t>{0}));
    EXPECT_TRUE(test::neighbour_list(index, 5).empty());
    ASSERT_TRUE(index.save(to.path()));
    EXPECT_EQ(test::read_bytes(to.file("vamana.idx")), graph(6, true));
}

TEST(VamanaFile, LoadResolvesIdsLeniently) {
    test::TempDir dir;
    // Entry unset; node 2 lists an unknown neighbour; node 5 has no vector;
    // node 7 repeats, and its later record wins the mapping.
    Bytes file = header(3, 4, VAMANA_NO_ENTRY, 4);
    record(file, 2, {99, 5, 7});
    record(file, 5, {2});
    record(file, 7, {2});
    record(file, 7, {});
    test::write_bytes(dir.file("vamana.idx"), file);
    const VamanaVectors vectors{{2, Vec{1, 1, 1}}, {7, Vec{2, 2, 2}}};
    auto loaded = VamanaIndex::load(dir.path(), vectors);
    ASSERT_TRUE(loaded && loaded->has_value());
    const VamanaIndex& index = **loaded;
    EXPECT_FALSE(index.entry());
    EXPECT_EQ(test::neighbour_list(index, 0), (std::vector<std::size_t>{1, 3}));
    EXPECT_EQ(index.node_of(7), 3u);
    // The search starts at node 0 and walks on to the rest.
    const auto hits = index.search(Vec{1, 0, 0}, 10, std::nullopt);
    EXPECT_EQ(hit_ids(hits), (std::vector<CellId>{7, 2, 5}));
    EXPECT_EQ(hits[2].score, 0.0f);  // the node without a vector scores 0

    // An entry id that names no node leaves the entry unset as well.
    file = header(1, 1, 1234, 1);
    record(file, 8, {});
    test::write_bytes(dir.file("vamana.idx"), file);
    loaded = VamanaIndex::load(dir.path(), {});
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_FALSE((*loaded)->entry());
}

// A load turns each neighbour id into the node of that id (the later node
// of a repeated id), dropping ids that name no node, however the node ids
// lie: dense or stepping evenly (and once off the step late in the file),
// spread out, on and around 64-bit word boundaries, far apart or near the
// largest id, ascending or not; in lists that name other ids often, never,
// or once late in the file (just past the last node, or the id on the step
// that no node has); in lists that fit a
// row of the table and in lists longer than one, whether the header's
// degree is above or below the rows' length.
TEST(VamanaFile, LoadMapsNeighbourIdsAsThePlainLookup) {
    enum class Ids { kDense, kEveryFifth, kOffTheStepLate, kWordEdges, kSpread, kNearTheTop, kShuffled, kRepeated };
    enum class Others { kOften, kNever, kOnceLate };
    struct Case {
        const char* name;
        Ids ids;
        Others others;
        std::size_t count;
        std::uint64_t max_degree;
    } cases[] = {
        {"dense from 0", Ids::kDense, Others::kOften, 300, 8},
        {"dense, naming nodes only", Ids::kDense, Others::kNever, 300, 8},
        {"dense, naming the id past the last late", Ids::kDense, Others::kOnceLate, 300, 8},
        {"every fifth id", Ids::kEveryFifth, Others::kOften, 500, 64},
        {"every fifth id, naming nodes only", Ids::kEveryFifth, Others::kNever, 500, 64},
        {"every fifth id, naming the id past the last late", Ids::kEveryFifth, Others::kOnceLate, 500, 8},
        {"every fifth id but one late", Ids::kOffTheStepLate, Others::kOnceLate, 500, 8},
        {"around word edges", Ids::kWordEdges, Others::kOften, 40, 8},
        {"spread far apart", Ids::kSpread, Others::kOften, 200, 64},
        {"near the largest id", Ids::kNearTheTop, Others::kOften, 50, 8},
        {"near the largest id, naming nodes only", Ids::kNearTheTop, Others::kNever, 50, 8},
        {"not ascending", Ids::kShuffled, Others::kOften, 200, 8},
        {"repeated ids", Ids::kRepeated, Others::kOften, 200, 64},
    };
    std::mt19937_64 rng(31);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CellId> ids;
        const std::size_t late = c.count * 4 / 5;
        for (std::size_t i = 0; i < c.count; ++i) {
            switch (c.ids) {
                case Ids::kDense: ids.push_back(i); break;
                case Ids::kEveryFifth: ids.push_back(3 + 5 * i); break;
                case Ids::kOffTheStepLate: ids.push_back(3 + 5 * i + (i == late ? 1 : 0)); break;
                case Ids::kWordEdges: ids.push_back(64 * (i / 4) + std::array<CellId, 4>{0, 1, 62, 63}[i % 4]); break;
                case Ids::kSpread: ids.push_back(1000 * i + rng() % 1000); break;
                case Ids::kNearTheTop: ids.push_back(~CellId{0} - 2 * (c.count - i)); break;
                case Ids::kShuffled: ids.push_back(rng() % 400); break;
                case Ids::kRepeated: ids.push_back(i / 3); break;
            }
        }
        if (c.ids == Ids::kShuffled) {
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
            std::shuffle(ids.begin(), ids.end(), rng);
        }
        // The plain lookup: the last node of each id.
        std::map<CellId, std::size_t> node_of;
        for (std::size_t i = 0; i < ids.size(); ++i) node_of[ids[i]] = i;
        Bytes file = header(2, c.max_degree, ids[rng() % ids.size()], ids.size());
        std::vector<std::vector<std::size_t>> want(ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            std::vector<CellId> nb;
            // Now and then a list far longer than the rows a load lays out;
            // lengths around multiples of eight, as ids are mapped in eights.
            for (std::size_t d = i % 50 == 7 ? 40 + rng() % 9 : rng() % 18; d > 0; --d) {
                // Node ids mostly; else ids next to one, or at either end.
                // The node off the step goes unnamed, lest a list before it
                // names it.
                std::size_t k = rng() % ids.size();
                if (c.ids == Ids::kOffTheStepLate && k == late) k = 0;
                const CellId near = ids[k];
                const CellId pick[] = {near, near, near, near + 1, near - 1, 0, ~CellId{0}, near + 64};
                nb.push_back(c.others == Others::kOften ? pick[rng() % 8] : near);
            }
            // Once late: the id the node off the step would have had.
            if (c.others == Others::kOnceLate && i == late) {
                nb.insert(nb.begin() + nb.size() / 2, c.ids == Ids::kOffTheStepLate ? 3 + 5 * late : ids.back() + 1);
            }
            for (CellId id : nb) {
                if (auto it = node_of.find(id); it != node_of.end()) want[i].push_back(it->second);
            }
            record(file, ids[i], nb);
        }
        test::TempDir dir;
        test::write_bytes(dir.file("vamana.idx"), file);
        auto loaded = VamanaIndex::load(dir.path(), {});
        ASSERT_TRUE(loaded && loaded->has_value());
        for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(test::neighbour_list(**loaded, i), want[i]) << "node " << i;
    }
}

TEST(VamanaFile, ANodeWithoutAVectorActsAsZerosOfTheFileDim) {
    test::TempDir dir;
    Bytes file = header(3, 1, 1, 2);
    record(file, 1, {2});
    record(file, 2, {1});
    test::write_bytes(dir.file("vamana.idx"), file);
    auto held = VamanaIndex::load(dir.path(), {{1, Vec{1, 2, 3}}, {2, Vec{0, 0, 0}}});
    auto absent = VamanaIndex::load(dir.path(), {{1, Vec{1, 2, 3}}});
    ASSERT_TRUE(held && held->has_value() && absent && absent->has_value());
    // The same scores as real zeros, NaN from an infinity included.
    for (const Vec& q : {Vec{1, 1, 1}, Vec{-1, -1}, Vec{INFINITY, 0, 0}, Vec{1, 1, 1, NAN}, Vec{}}) {
        const auto a = (*held)->beam_search(q, 4);
        const auto b = (*absent)->beam_search(q, 4);
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].node, b[i].node);
            EXPECT_EQ(std::isnan(a[i].score), std::isnan(b[i].score));
            if (!std::isnan(a[i].score)) {
                EXPECT_EQ(a[i].score, b[i].score);
            }
        }
    }
    (*held)->compute_entry();
    (*absent)->compute_entry();
    EXPECT_EQ((*held)->entry(), (*absent)->entry());

    // A damaged dim of 2^32 - 1 costs no memory for such nodes: the load,
    // the entry and a search stay cheap.
    file = header(0xFFFFFFFF, 1, VAMANA_NO_ENTRY, 2);
    record(file, 1, {2});
    record(file, 2, {1});
    test::write_bytes(dir.file("vamana.idx"), file);
    auto wide = VamanaIndex::load(dir.path(), {});
    ASSERT_TRUE(wide && wide->has_value());
    (*wide)->build();
    EXPECT_EQ((*wide)->entry(), 0u);
    EXPECT_EQ((*wide)->search(Vec{1, 2}, 2, std::nullopt), (std::vector<SearchHit>{{1, 0, 0.0f}, {2, 0, 0.0f}}));
}

// The entry of a loaded graph whose nodes hold vectors of any length, or
// none: a plain centroid over positions below the longest held length
// (within dim), each node scored over the shorter of that and its length.
TEST(VamanaFile, TheEntryOfMixedLengthsEqualsThePlainCentroid) {
    std::mt19937 rng(23);
    std::normal_distribution<float> normal;
    std::uniform_int_distribution<int> pick(0, 99);
    const float specials[] = {NAN, INFINITY, -INFINITY, 1e-40f};
    test::TempDir dir;
    for (std::size_t n : {1u, 7u, 8u, 9u, 50u, 301u}) {
        for (std::size_t dim : {1u, 6u, 16u}) {
            for (int special_rate : {0, 1}) {
                SCOPED_TRACE(testing::Message() << n << " nodes, dim " << dim << ", specials " << special_rate);
                Bytes file = header(dim, 1, VAMANA_NO_ENTRY, n);
                VamanaVectors vectors;
                std::vector<Vec> plain(n);  // each node's values as it scores: absent ones as zeros of dim
                for (std::size_t i = 0; i < n; ++i) {
                    record(file, i, {});
                    const int length = std::uniform_int_distribution<int>(-1, static_cast<int>(dim) + 2)(rng);
                    if (length < 0) {
                        plain[i] = Vec(dim, 0.0f);
                        continue;
                    }
                    Vec v(static_cast<std::size_t>(length));
                    for (float& x : v) x = pick(rng) < special_rate ? specials[pick(rng) % 4] : normal(rng);
                    vectors[i] = plain[i] = v;
                }
                test::write_bytes(dir.file("vamana.idx"), file);
                auto loaded = VamanaIndex::load(dir.path(), vectors);
                ASSERT_TRUE(loaded && loaded->has_value());
                (*loaded)->compute_entry();

                std::size_t len = 0;
                for (const auto& [id, v] : vectors) len = std::max(len, std::min(v.size(), dim));
                Vec c(len, 0.0f);
                for (const Vec& v : plain)
                    for (std::size_t j = 0; j < std::min(v.size(), len); ++j) c[j] += v[j] / static_cast<float>(n);
                std::size_t want = 0;
                float best = -INFINITY;
                for (std::size_t i = 0; i < n; ++i) {
                    float s = 0.0f;
                    for (std::size_t j = 0; j < std::min(plain[i].size(), len); ++j) s += c[j] * plain[i][j];
                    if (s > best) best = s, want = i;
                }
                EXPECT_EQ((*loaded)->entry(), want);
            }
        }
    }
}

TEST(VamanaFile, DamagedFilesFailCleanly) {
    const auto eof = IoError::unexpected_eof();
    Bytes huge_count = header(2, 2, VAMANA_NO_ENTRY, ~std::uint64_t{0} >> 1);
    record(huge_count, 1, {});
    Bytes huge_degree = header(2, 2, VAMANA_NO_ENTRY, 1);
    test::le(huge_degree, 1, 8);
    test::le(huge_degree, 0xFFFFFFFF, 4);
    test::le(huge_degree, 1, 8);
    Bytes torn = header(2, 2, VAMANA_NO_ENTRY, 2);
    record(torn, 1, {2});
    record(torn, 2, {1});
    torn.resize(torn.size() - 3);
    Bytes short_header = header(2, 2, 0, 0);
    short_header.resize(20);
    struct Case {
        const char* name;
        Bytes bytes;
        IoError error;
    } cases[] = {
        {"empty file", {}, eof},
        {"three bytes", {'V', 'A', 'M'}, eof},
        {"bad magic", header(2, 2, 0, 0, 0x474D4157), IoError::invalid_data("bad vamana magic")},
        {"version 2", header(2, 2, 0, 0, VAMANA_MAGIC, 2), IoError::invalid_data("unsupported vamana version")},
        {"short header", short_header, eof},
        {"count beyond the data", huge_count, eof},
        {"degree beyond the data", huge_degree, eof},
        {"torn last record", torn, eof},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::write_bytes(dir.file("vamana.idx"), c.bytes);
        auto loaded = VamanaIndex::load(dir.path(), {});
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), c.error);
    }
    test::TempDir dir;
    auto missing = VamanaIndex::load(dir.path(), {});
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
}

// A save that fails at any step is reported and leaves the file that was
// there before (or none) untouched and no temporary file: a torn graph file
// would fail every later load, and with it every open of the store.
TEST(VamanaFile, FailedSavesLeaveThePreviousFile) {
    struct Case {
        const char* name;
        void (*plan)();
    };
    const Case cases[] = {
        {"open fails", [] { io::faults::fail_nth(io::FaultOp::Open, 1); }},
        {"write stops short", [] { io::faults::short_write_nth(1, 40); }},
        {"sync fails", [] { io::faults::fail_nth(io::FaultOp::Sync, 1); }},
        {"rename fails", [] { io::faults::fail_nth(io::FaultOp::Rename, 1); }},
    };
    const VamanaIndex other(7, 16);
    for (const Case& c : cases) {
        for (bool saved_before : {true, false}) {
            SCOPED_TRACE(::testing::Message() << c.name << (saved_before ? ", over a saved graph" : ", no file yet"));
            test::TempDir dir;
            Bytes before;
            if (saved_before) {
                ASSERT_TRUE(small_graph().save(dir.path()));
                before = test::read_bytes(dir.file("vamana.idx"));
            }
            {
                io::faults::Scope faults;
                c.plan();
                EXPECT_FALSE(other.save(dir.path()));
            }
            EXPECT_FALSE(std::filesystem::exists(dir.file(VAMANA_TEMP_FILE_NAME)));
            auto loaded = VamanaIndex::load(dir.path(), small_vectors());
            ASSERT_TRUE(loaded) << loaded.error().to_string();
            ASSERT_EQ(loaded->has_value(), saved_before);
            if (saved_before) {
                EXPECT_EQ(test::read_bytes(dir.file("vamana.idx")), before);
                EXPECT_EQ((*loaded)->len(), 3u);
            }
            // The next save goes through.
            ASSERT_TRUE(other.save(dir.path()));
            EXPECT_EQ(test::read_bytes(dir.file("vamana.idx")), header(7, 16, VAMANA_NO_ENTRY, 0));
            EXPECT_FALSE(std::filesystem::exists(dir.file(VAMANA_TEMP_FILE_NAME)));
        }
    }
    test::TempDir dir;
    EXPECT_FALSE(VamanaIndex(1, 1).save(dir.file("no-such-dir")));
}

}  // namespace
}  // namespace qmr
