// Bringing a saved graph up to date: over stores that gain and lose cells
// round after round, the updated graph's file and searches must equal those
// of a graph built from scratch over the same cells.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "qmr/core/fatal.h"
#include "qmr/index/vamana/vamana_index.h"
#include "test_util/file_bytes.h"
#include "test_util/temp_dir.h"
#include "test_util/neighbour_list.h"

namespace qmr {
namespace {

using Vec = std::vector<float>;
using Cells = std::map<CellId, Vec>;

VamanaIndex unlinked(const Cells& cells, std::size_t dim, std::size_t degree) {
    VamanaIndex index(dim, degree);
    for (const auto& [id, v] : cells) index.insert_vector(id, v);
    return index;
}

test::Bytes file_of(const VamanaIndex& index, const test::TempDir& dir) {
    EXPECT_TRUE(index.save(dir.path()));
    return test::read_bytes(dir.file("vamana.idx"));
}

// The graph saved in dir, without vectors, as a refresh reads it.
VamanaIndex saved_graph(const test::TempDir& dir) {
    auto loaded = VamanaIndex::load(dir.path(), VamanaVectors{});
    EXPECT_TRUE(loaded && loaded->has_value());
    return std::move(**loaded);
}

bool unlinked_everywhere(const VamanaIndex& index) {
    for (std::size_t i = 0; i < index.nodes().size(); ++i)
        if (!index.neighbours(i).empty()) return false;
    return true;
}

void expect_same_searches(const VamanaIndex& a, const VamanaIndex& b, const std::vector<Vec>& queries) {
    for (const Vec& q : queries) {
        for (std::size_t k : {1u, 5u, 40u}) {
            const auto x = a.search(q, k, std::nullopt);
            const auto y = b.search(q, k, std::nullopt);
            ASSERT_EQ(x.size(), y.size());
            for (std::size_t h = 0; h < x.size(); ++h) {
                EXPECT_EQ(x[h].cell_id, y[h].cell_id);
                EXPECT_EQ(std::bit_cast<std::uint32_t>(x[h].score), std::bit_cast<std::uint32_t>(y[h].score));
            }
        }
    }
}

enum class Values { kNormal, kTies, kSpecials, kZeros, kMagnitudes };

Vec draw(std::mt19937& rng, std::size_t dim, Values kind) {
    std::normal_distribution<float> normal;
    std::uniform_int_distribution<int> tri(-1, 1);
    std::uniform_int_distribution<int> pick(0, 9);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min(),
                              -0.0f};
    // Whole vectors huge or tiny, beyond the range the pair bounds cover.
    const float magnitude = std::pow(10.0f, static_cast<float>(std::uniform_int_distribution<int>(-40, 40)(rng)));
    Vec v(dim);
    for (float& x : v) {
        switch (kind) {
            case Values::kMagnitudes: x = normal(rng) * magnitude; break;
            case Values::kNormal: x = normal(rng); break;
            case Values::kTies: x = static_cast<float>(tri(rng)); break;
            case Values::kZeros: x = 0.0f; break;
            case Values::kSpecials: {
                // Mostly numbers, so that not every score is NaN.
                const int p = pick(rng);
                x = p < 5 ? normal(rng) : p < 7 ? static_cast<float>(tri(rng)) : specials[p - 7 + (pick(rng) % 3)];
                break;
            }
        }
    }
    return v;
}

// Each round removes `removed` cells and adds `added` new ones, some with
// ids above every stored id and some between stored ids (new cells of a
// store get higher ids, but the saved graph may predate cells of any id),
// or all below or all above, then updates the graph saved by the previous
// round.
TEST(VamanaUpdate, EqualsAFullBuildRoundAfterRound) {
    enum class NewIds { kAboveAndBetween, kBelow, kAbove };
    using enum NewIds;
    struct Case {
        const char* name;
        Values values;
        std::size_t start, dim, degree, rounds, removed, added;
        NewIds new_ids;
        // Whether every round must be cheaper than a build. Where scores tie
        // (or are NaN) the lowest nodes are in every list, and removing one
        // relinks them all.
        bool always_updated;
    } cases[] = {
        {"random values", Values::kNormal, 200, 16, 16, 4, 3, 20, kAboveAndBetween, true},
        {"ties", Values::kTies, 150, 5, 16, 4, 4, 15, kAboveAndBetween, false},
        {"NaN, infinities, subnormals", Values::kSpecials, 120, 7, 16, 4, 5, 12, kAboveAndBetween, false},
        {"huge and tiny vectors", Values::kMagnitudes, 150, 12, 16, 4, 3, 15, kAboveAndBetween, false},
        {"all scores equal, new ids below", Values::kZeros, 700, 3, 16, 2, 0, 300, kBelow, true},
        {"small degree", Values::kNormal, 90, 9, 3, 4, 8, 10, kAboveAndBetween, true},
        {"degree zero", Values::kNormal, 40, 5, 0, 2, 2, 6, kAboveAndBetween, true},
        {"fewer nodes than the degree", Values::kNormal, 6, 4, 16, 4, 1, 3, kAboveAndBetween, false},
        {"more nodes than a chunk", Values::kTies, 1500, 4, 16, 2, 30, 40, kAboveAndBetween, false},
        {"random values over several chunks", Values::kNormal, 2600, 24, 16, 2, 10, 120, kAboveAndBetween, true},
        {"keys of 128 values over several chunks", Values::kNormal, 2200, 128, 16, 2, 10, 100, kAboveAndBetween, true},
        {"specials over several chunks", Values::kSpecials, 2100, 9, 16, 2, 6, 40, kAboveAndBetween, false},
        {"ties over several chunks, additions only", Values::kTies, 3100, 6, 16, 2, 0, 90, kAboveAndBetween, true},
        {"more nodes than a chunk of key blocks", Values::kNormal, 9000, 3, 16, 2, 5, 30, kAboveAndBetween, true},
        {"additions only", Values::kNormal, 300, 8, 16, 3, 0, 50, kAboveAndBetween, true},
        // Enough offers to a chunk's lists that they are merged before its end.
        {"many additions", Values::kNormal, 1200, 8, 16, 2, 5, 500, kAboveAndBetween, true},
        {"additions above the saved ids only", Values::kNormal, 2300, 16, 16, 3, 0, 60, kAbove, true},
        {"removals only", Values::kNormal, 300, 6, 16, 3, 4, 0, kAboveAndBetween, true},
    };
    std::mt19937 rng(11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Ids spaced out so that cells can be added between them.
        Cells cells;
        CellId next = c.new_ids == kBelow ? 1'000'000 : 0;
        std::set<CellId> used_ids;
        for (std::size_t i = 0; i < c.start; ++i, next += 4) {
            cells[next] = draw(rng, c.dim, c.values);
            used_ids.insert(next);
        }
        test::TempDir saved_dir, built_dir;
        {
            VamanaIndex first = unlinked(cells, c.dim, c.degree);
            first.build();
            file_of(first, saved_dir);
        }
        std::size_t updated_rounds = 0;
        CellId below = 0;
        for (std::size_t round = 0; round < c.rounds; ++round) {
            SCOPED_TRACE(round);
            for (std::size_t r = 0; r < c.removed && cells.size() > 2; ++r) {
                auto it = cells.begin();
                std::advance(it, std::uniform_int_distribution<std::size_t>(0, cells.size() - 1)(rng));
                cells.erase(it);
            }
            // An id names one vector for good: gaps are ids never used.
            std::set<CellId> gaps;
            for (const auto& [id, v] : cells)
                if (!used_ids.contains(id + 1)) gaps.insert(id + 1);
            for (std::size_t a = 0; a < c.added; ++a) {
                CellId id;
                if (c.new_ids == kBelow) {
                    id = below++;
                } else if (c.new_ids == kAboveAndBetween && a % 2 == 0 && !gaps.empty()) {
                    id = *gaps.begin();
                    gaps.erase(gaps.begin());
                } else {
                    id = next++;
                }
                cells[id] = draw(rng, c.dim, c.values);
                used_ids.insert(id);
            }

            VamanaIndex updated = unlinked(cells, c.dim, c.degree);
            // Once linked from the saved graph the index is as a build leaves
            // it, entry included; else it is left for the build.
            const bool used = updated.link_from(saved_graph(saved_dir));
            updated_rounds += used;
            if (!used) {
                EXPECT_TRUE(unlinked_everywhere(updated));
                updated.build();
            }
            VamanaIndex built = unlinked(cells, c.dim, c.degree);
            built.build();
            ASSERT_EQ(file_of(updated, saved_dir), file_of(built, built_dir));
            std::vector<Vec> queries;
            for (int q = 0; q < 4; ++q) queries.push_back(draw(rng, c.dim, c.values));
            expect_same_searches(updated, built, queries);
        }
        if (c.always_updated) {
            EXPECT_EQ(updated_rounds, c.rounds);
        }
    }
}

// A saved graph that a build over these cells could not have written is
// not used: the index stays unlinked, and a build then runs in full.
TEST(VamanaUpdate, ASavedGraphThatCannotServeIsRefused) {
    std::mt19937 rng(5);
    Cells cells;
    for (CellId id = 0; id < 40; ++id) cells[id] = draw(rng, 6, Values::kNormal);
    Cells more = cells;
    for (CellId id = 40; id < 44; ++id) more[id] = draw(rng, 6, Values::kNormal);

    test::TempDir dir;
    VamanaIndex good = unlinked(cells, 6, 16);
    good.build();
    const test::Bytes good_file = file_of(good, dir);
    // Offsets into the file: header 32 bytes, node records of 12 + 16 x 8.
    const std::size_t record = 12 + 16 * 8;
    const auto patched_u64 = [&](std::size_t offset, std::uint64_t value) {
        test::Bytes b = good_file;
        for (int i = 0; i < 8; ++i) b[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
        return b;
    };
    // Ten of the forty saved cells left: nearly every list names a cell
    // that is gone.
    const Cells few(cells.begin(), std::next(cells.begin(), 10));
    struct Case {
        const char* name;
        test::Bytes file;
        const Cells& target;
        std::size_t dim = 6, degree = 16;
    } cases[] = {
        {"another dim", good_file, more, 5},
        {"another degree", good_file, more, 6, 8},
        {"a neighbour naming no node", patched_u64(32 + record + 12, 999), more},
        {"a node listing itself", patched_u64(32 + record + 12, 1), more},
        {"a neighbour listed twice", patched_u64(32 + 12 + 8, test::neighbour_list(good, 0)[0]), more},
        {"nodes out of id order", patched_u64(32, 41), more},
        {"too many nodes to update", good_file, few},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_bytes(dir.file("vamana.idx"), c.file);
        Cells target = c.target;
        for (auto& [id, v] : target) v.resize(c.dim);
        VamanaIndex updated = unlinked(target, c.dim, c.degree);
        EXPECT_FALSE(updated.link_from(saved_graph(dir)));
        EXPECT_TRUE(unlinked_everywhere(updated));
    }
    // The untouched file serves.
    test::write_bytes(dir.file("vamana.idx"), good_file);
    VamanaIndex updated = unlinked(more, 6, 16);
    EXPECT_TRUE(updated.link_from(saved_graph(dir)));
}

// A saved graph whose nodes are exactly the given cells takes their vectors,
// or shares key blocks holding them when given; any other set of cells
// leaves it as it was.
TEST(VamanaUpdate, AdoptVectorsOnlyForTheSameCells) {
    test::TempDir dir;
    Cells cells{{3, {1, 0}}, {7, {0, 1}}, {9, {1, 1}}};
    VamanaIndex built = unlinked(cells, 2, 16);
    built.build();
    file_of(built, dir);
    KeyBlocks keys(2);
    for (const auto& [id, v] : cells) keys.append(v);
    struct Case {
        const char* name;
        VamanaCells given;
        const KeyBlocks* keys;
        bool adopted;
        Vec last;  // the last node's values once adopted
    } cases[] = {
        {"same cells", {{3, {1, 0}}, {7, {0, 1}}, {9, {1, 1, 5}}}, nullptr, true, {1, 1, 5}},
        {"same cells, their keys shared", {{3, {1, 0}}, {7, {0, 1}}, {9, {1, 1}}}, &keys, true, {1, 1}},
        {"one cell fewer", {{3, {1, 0}}, {7, {0, 1}}}, nullptr, false, {}},
        {"another cell at the same count", {{3, {1, 0}}, {7, {0, 1}}, {8, {1, 1}}}, &keys, false, {}},
        {"one cell more", {{3, {1, 0}}, {7, {0, 1}}, {9, {1, 1}}, {10, {2, 2}}}, nullptr, false, {}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        VamanaIndex saved = saved_graph(dir);
        EXPECT_EQ(saved.adopt_vectors(c.given, c.keys), c.adopted);
        for (std::size_t i = 0; i < saved.nodes().size(); ++i) {
            const VamanaNode& node = saved.nodes()[i];
            if (c.adopted) {
                EXPECT_EQ(node.zeros, 0u);
                EXPECT_EQ(test::neighbour_list(saved, i), test::neighbour_list(built, *built.node_of(node.cell_id)));
            } else {
                EXPECT_EQ(node.zeros, 2u);  // still standing for zeros
            }
        }
        if (c.adopted) {
            EXPECT_EQ(test::node_values(saved, 2), c.last);
            if (c.keys != nullptr) {
                EXPECT_TRUE(saved.keys().shares_chunk_of(0));
            }
        }
    }
}

// Key blocks that do not hold one vector of the graph's dim per node would
// be read past their end: taking them is a FatalCheck.
TEST(VamanaUpdate, KeyBlocksOfAnotherShapeAreRefused) {
    test::TempDir dir;
    file_of(unlinked(Cells{{3, {1, 0}}, {7, {0, 1}}}, 2, 16), dir);
    const auto blocks = [](std::size_t len, std::size_t count) {
        KeyBlocks keys(len);
        for (std::size_t i = 0; i < count; ++i) keys.append(Vec(len, 1.0f));
        return keys;
    };
    const std::vector<CellId> ids{3, 7};
    struct Case {
        const char* name;
        KeyBlocks keys;
    } cases[] = {{"another length", blocks(3, 2)}, {"fewer vectors", blocks(2, 1)}, {"more vectors", blocks(2, 3)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VamanaCells given{{3, {1, 0}}, {7, {0, 1}}};
        VamanaIndex saved = saved_graph(dir);
        EXPECT_THROW(saved.adopt_vectors(given, &c.keys), FatalCheck);
        VamanaIndex fresh(2, 16);
        EXPECT_THROW(fresh.insert_keys(ids, c.keys), FatalCheck);
    }
    VamanaIndex linked(2, 16);
    linked.insert_vector(1, Vec{1, 1});
    EXPECT_THROW(linked.insert_keys(ids, blocks(2, 2)), FatalCheck);
}

// Room made ahead of each batch of inserts (as a write does while the
// device syncs), for the batch's length or another, and for batches that
// then never come (a failed write), leaves the index as plain inserts do.
TEST(VamanaInsert, BatchesWithRoomMadeAheadEqualPlainInserts) {
    struct Case {
        const char* name;
        Values values;
        std::size_t dim, start;
        // Whether the index starts as a refresh loads a saved graph: nodes
        // standing for zeros, so new vectors are held apart.
        bool loaded;
    } cases[] = {
        {"built graph", Values::kNormal, 16, 200, false},
        {"empty index", Values::kNormal, 5, 0, false},
        {"NaN, infinities, subnormals", Values::kSpecials, 7, 60, false},
        {"across a chunk of key blocks", Values::kTies, 3, 8100, false},
        {"loaded graph", Values::kNormal, 6, 50, true},
        {"dim 0", Values::kZeros, 0, 3, false},
    };
    std::mt19937 rng(23);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cells start;
        for (CellId id = 0; id < c.start; ++id) start[id * 5] = draw(rng, c.dim, c.values);
        test::TempDir saved_dir;
        auto make = [&] {
            if (!c.loaded) {
                VamanaIndex index = unlinked(start, c.dim, 16);
                index.build();
                return index;
            }
            return saved_graph(saved_dir);
        };
        if (c.loaded) file_of(unlinked(start, c.dim, 16), saved_dir);
        VamanaIndex roomy = make(), plain = make();
        CellId next = c.start * 5;
        std::vector<Vec> queries;
        for (int batch = 0; batch < 30; ++batch) {
            const std::size_t n = 1 + rng() % 90;
            roomy.make_room(n, rng() % 8 ? c.dim : c.dim + 1);
            if (rng() % 6 == 0) continue;  // the batch's write failed
            for (std::size_t i = 0; i < n; ++i, next += 5) {
                const Vec v = draw(rng, c.dim, c.values);
                roomy.insert_pooled(next, 1, v, v);
                plain.insert_pooled(next, 1, v, v);
            }
            if (batch % 10 == 0) queries.push_back(draw(rng, c.dim, c.values));
        }
        ASSERT_EQ(roomy.nodes().size(), plain.nodes().size());
        for (std::size_t i = 0; i < plain.nodes().size(); ++i) {
            ASSERT_EQ(roomy.in_blocks(i), plain.in_blocks(i)) << i;
            const Vec a = test::node_values(roomy, i), b = test::node_values(plain, i);
            ASSERT_EQ(a.size(), b.size()) << i;
            for (std::size_t j = 0; j < a.size(); ++j)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(a[j]), std::bit_cast<std::uint32_t>(b[j])) << i << " " << j;
        }
        test::TempDir roomy_dir, plain_dir;
        EXPECT_EQ(file_of(roomy, roomy_dir), file_of(plain, plain_dir));
        expect_same_searches(roomy, plain, queries);
    }
}

}  // namespace
}  // namespace qmr
