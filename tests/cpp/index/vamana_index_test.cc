#include "qmr/index/vamana/vamana_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "qmr/core/fatal.h"
#include "qmr/retrieval/key_view.h"
#include "qmr/retrieval/search_hit.h"
#include "test_util/hit_ids.h"
#include "test_util/neighbour_list.h"
#include "test_util/odd_value.h"

namespace qmr {
namespace {

using test::hit_ids;
using Vec = std::vector<float>;

// The graph index written as plainly as possible: one scalar dot at a time,
// full sorts, the candidate list rescanned on every step. The index must
// equal it bit for bit while scoring eight nodes at a time.
struct Reference {
    std::size_t dim, max_degree;
    std::vector<Vec> v;
    std::vector<std::vector<std::size_t>> nb;
    std::size_t entry = 0;

    static float dot(const Vec& a, const Vec& b) {
        float s = 0.0f;
        for (std::size_t j = 0; j < std::min(a.size(), b.size()); ++j) s += a[j] * b[j];
        return s;
    }

    void build() {
        compute_entry();
        nb.clear();
        for (std::size_t i = 0; i < v.size(); ++i) nb.push_back(list_of(i));
    }

    void compute_entry() {
        const std::size_t n = v.size();
        Vec c(dim, 0.0f);
        for (const Vec& x : v)
            for (std::size_t j = 0; j < std::min(x.size(), dim); ++j) c[j] += x[j] / static_cast<float>(n);
        float best = -INFINITY;
        for (std::size_t i = 0; i < n; ++i)
            if (dot(c, v[i]) > best) best = dot(c, v[i]), entry = i;
    }

    std::vector<std::size_t> list_of(std::size_t i) const {
        std::vector<std::pair<std::size_t, float>> all;
        for (std::size_t o = 0; o < v.size(); ++o)
            if (o != i) all.emplace_back(o, dot(v[i], v[o]));
        // Higher first, NaN after every number.
        std::stable_sort(all.begin(), all.end(), [](auto& a, auto& b) { return score_ranks_before(a.second, b.second); });
        std::vector<std::size_t> list;
        for (std::size_t t = 0; t < std::min(max_degree, all.size()); ++t) list.push_back(all[t].first);
        return list;
    }

    std::vector<std::pair<std::size_t, float>> beam(const Vec& q, std::size_t L) const {
        struct C {
            std::size_t node;
            float score;
            bool done;
        };
        std::vector<C> list;
        std::vector<bool> seen(v.size());
        const std::size_t n = v.size();
        const std::size_t z = n < 100 ? 1 : std::min<std::size_t>(n / 100, 10);
        for (std::size_t s = 0; s < z; ++s) {
            const std::size_t node = s == 0 ? entry : (n / z) * s;
            if (!seen[node]) seen[node] = true, list.push_back({node, dot(q, v[node]), false});
        }
        for (;;) {
            C* pick = nullptr;
            for (C& c : list)
                if (!c.done && (!pick || !(pick->score > c.score))) pick = &c;
            if (!pick) break;
            pick->done = true;
            const std::size_t from = pick->node;
            for (std::size_t x : nb[from])
                if (!seen[x]) seen[x] = true, list.push_back({x, dot(q, v[x]), false});
            std::stable_sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.score > b.score; });
            if (list.size() > L) list.resize(L);
        }
        std::vector<std::pair<std::size_t, float>> out;
        for (auto& c : list) out.emplace_back(c.node, c.score);
        return out;
    }
};

struct GraphCase {
    const char* name;
    std::size_t n, dim, max_degree;
    bool ties;  // values from {-1, 0, 1}: many equal scores
};

TEST(VamanaIndex, EqualsTheScalarReferenceBitForBit) {
    const GraphCase cases[] = {
        {"one node", 1, 4, 16, false},        {"fewer nodes than the degree", 9, 7, 16, false},
        {"odd dim", 37, 13, 5, false},        {"three start nodes", 300, 16, 16, false},
        {"ties everywhere", 130, 4, 6, true}, {"degree zero", 20, 3, 0, false},
    };
    std::mt19937 rng(7);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::normal_distribution<float> normal;
        std::uniform_int_distribution<int> tri(-1, 1);
        auto draw = [&] {
            Vec x(tc.dim);
            for (float& f : x) f = tc.ties ? static_cast<float>(tri(rng)) : normal(rng);
            return x;
        };
        VamanaIndex index(tc.dim, tc.max_degree);
        Reference ref{tc.dim, tc.max_degree, {}, {}, 0};
        for (std::size_t i = 0; i < tc.n; ++i) {
            ref.v.push_back(draw());
            index.insert_vector(1000 + i, ref.v.back());
        }
        index.build();
        ref.build();
        ASSERT_EQ(index.entry(), ref.entry);
        for (std::size_t i = 0; i < tc.n; ++i) ASSERT_EQ(test::neighbour_list(index, i), ref.nb[i]) << "node " << i;
        for (int qi = 0; qi < 5; ++qi) {
            // Queries of the index length, shorter and longer: scored over
            // the shorter length.
            Vec q = draw();
            if (qi == 3) q.resize(tc.dim / 2);
            if (qi == 4) q.push_back(5.0f);
            for (std::size_t k : {1u, 3u, 40u}) {
                const auto want = ref.beam(q, 2 * std::max<std::size_t>(k, tc.max_degree));
                const auto hits = index.search(q, k, std::nullopt);
                ASSERT_EQ(hits.size(), std::min(k, want.size()));
                for (std::size_t h = 0; h < hits.size(); ++h) {
                    EXPECT_EQ(hits[h].cell_id, 1000 + want[h].first);
                    EXPECT_EQ(std::bit_cast<std::uint32_t>(hits[h].score),
                              std::bit_cast<std::uint32_t>(want[h].second));
                    EXPECT_EQ(hits[h].owner, 0u);
                }
            }
        }
    }
}

// The build keeps a bounded list per node and scores exactly only the pairs
// whose integer bound can reach a list, past an exact first chunk of nodes:
// over graphs whose scores tie, repeat, vanish, turn NaN and inf or come
// from subnormal, huge or tiny vectors, at sizes around its blocks of eight,
// its tiles and its chunks, and degrees beyond the node count, it must still
// equal a plain stable sort per node.
TEST(VamanaIndex, BuildEqualsAStableSortPerNode) {
    enum Values { kRandom, kDuplicates, kZeros, kTies, kSpecials, kSubnormals, kMagnitudes };
    struct Case {
        const char* name;
        std::size_t n, dim, max_degree;
        Values values;
    };
    const Case cases[] = {
        {"1 node", 1, 4, 16, kRandom},
        {"2 nodes", 2, 3, 16, kRandom},
        {"7 nodes", 7, 5, 16, kRandom},
        {"8 nodes", 8, 5, 16, kRandom},
        {"9 nodes", 9, 5, 16, kRandom},
        {"17 nodes", 17, 8, 16, kRandom},
        {"100 nodes", 100, 16, 16, kRandom},
        {"1000 nodes", 1000, 24, 16, kRandom},
        {"duplicate vectors", 300, 8, 16, kDuplicates},
        {"zero vectors", 100, 7, 16, kZeros},
        {"values in -1, 0, 1", 257, 3, 16, kTies},
        {"NaN and infinities", 200, 6, 16, kSpecials},
        {"NaN and infinities, 1000 nodes", 1000, 2, 5, kSpecials},
        {"degree beyond the node count", 17, 4, 40, kRandom},
        {"degree of all other nodes", 9, 4, 8, kDuplicates},
        {"degree beyond the node count, ties", 33, 2, 100, kTies},
        {"degree 1", 65, 3, 1, kDuplicates},
        {"past one chunk", 2100, 24, 16, kRandom},
        {"past one chunk, 128 values", 1500, 128, 16, kRandom},
        {"ties past one chunk", 1300, 3, 16, kTies},
        {"duplicates past one chunk", 1100, 8, 16, kDuplicates},
        {"zero vectors past one chunk", 1200, 5, 16, kZeros},
        {"NaN and infinities past one chunk", 2000, 9, 16, kSpecials},
        {"subnormals past one chunk", 1400, 7, 16, kSubnormals},
        {"huge and tiny vectors past one chunk", 1600, 12, 16, kMagnitudes},
        {"degree 3 past one chunk", 1800, 6, 3, kRandom},
    };
    std::mt19937 rng(19);
    std::normal_distribution<float> normal;
    std::uniform_int_distribution<int> pick(0, 99);
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::vector<Vec> pool(5);
        for (Vec& p : pool)
            for (std::size_t j = 0; j < tc.dim; ++j) p.push_back(normal(rng));
        auto draw = [&](std::size_t i) {
            Vec x(tc.dim);
            for (float& f : x) f = normal(rng);
            switch (tc.values) {
                case kRandom: break;
                case kDuplicates: x = pool[static_cast<std::size_t>(pick(rng)) % pool.size()]; break;
                case kZeros:
                    if (i % 3 == 0) x.assign(tc.dim, 0.0f);
                    break;
                case kTies:
                    for (float& f : x) f = static_cast<float>(pick(rng) % 3 - 1);
                    break;
                case kSpecials:
                    for (float& f : x) {
                        const int p = pick(rng);
                        if (p < 3) f = p == 0 ? NAN : p == 1 ? INFINITY : -INFINITY;
                    }
                    break;
                case kSubnormals:
                    // Some vectors wholly subnormal, others with a few
                    // subnormal values among normal ones.
                    for (float& f : x) {
                        if (i % 4 == 0 || pick(rng) < 20) {
                            f = std::numeric_limits<float>::denorm_min() * static_cast<float>(pick(rng) - 50);
                        }
                    }
                    break;
                case kMagnitudes: {
                    const float m = std::pow(10.0f, static_cast<float>(pick(rng) % 81 - 40));
                    for (float& f : x) f *= m;
                    break;
                }
            }
            return x;
        };
        VamanaIndex index(tc.dim, tc.max_degree);
        Reference ref{tc.dim, tc.max_degree, {}, {}, 0};
        for (std::size_t i = 0; i < tc.n; ++i) {
            ref.v.push_back(draw(i));
            index.insert_vector(i, ref.v.back());
        }
        index.build();
        ref.build();
        ASSERT_EQ(index.entry(), ref.entry);
        for (std::size_t i = 0; i < tc.n; ++i) ASSERT_EQ(test::neighbour_list(index, i), ref.nb[i]) << "node " << i;
    }
}

// The index holds its vectors in chunks of interleaved blocks: a graph over
// more than one chunk must still equal the reference across the chunk
// boundaries, in its entry, its lists (checked on nodes around each
// boundary and spread over the rest) and its searches (the reference walking
// the index's lists, its own being too costly to build at this size).
TEST(VamanaIndex, GraphsOverSeveralChunksEqualTheReference) {
    const std::size_t chunk = KeyBlocks::CHUNK_SLOTS;
    const std::size_t n = chunk + chunk / 2 + 3;
    std::mt19937 rng(29);
    std::normal_distribution<float> normal;
    std::uniform_int_distribution<int> pick(0, 49);
    VamanaIndex index(3, 16);
    Reference ref{3, 16, {}, {}, 0};
    for (std::size_t i = 0; i < n; ++i) {
        Vec x(3);
        for (float& f : x) {
            const int p = pick(rng);
            f = p == 0 ? NAN : p == 1 ? INFINITY : p < 10 ? static_cast<float>(p % 3 - 1) : normal(rng);
        }
        ref.v.push_back(x);
        index.insert_vector(i, x);
    }
    index.build();
    ref.compute_entry();
    ASSERT_EQ(index.entry(), ref.entry);
    std::vector<std::size_t> checked{0, 1, chunk - 1, chunk, chunk + 1, n - 1};
    for (std::size_t i = 7; i < n; i += 613) checked.push_back(i);
    for (std::size_t i : checked) ASSERT_EQ(test::neighbour_list(index, i), ref.list_of(i)) << "node " << i;
    for (std::size_t i = 0; i < n; ++i) ref.nb.push_back(test::neighbour_list(index, i));
    for (int qi = 0; qi < 6; ++qi) {
        Vec q(3);
        for (float& f : q) f = normal(rng);
        const auto want = ref.beam(q, 2 * 16);
        const auto hits = index.search(q, 10, std::nullopt);
        ASSERT_EQ(hits.size(), 10u);
        for (std::size_t h = 0; h < hits.size(); ++h) {
            EXPECT_EQ(hits[h].cell_id, want[h].first);
            EXPECT_EQ(std::bit_cast<std::uint32_t>(hits[h].score), std::bit_cast<std::uint32_t>(want[h].second));
        }
    }
}

// Nodes without links: a search returns exactly its start nodes.
std::vector<std::size_t> start_nodes(std::size_t n) {
    VamanaIndex index(1, 16);
    for (std::size_t i = 0; i < n; ++i) index.insert_vector(i, Vec{1.0f});
    std::vector<std::size_t> out;
    for (const auto& c : index.beam_search(Vec{1.0f}, 100)) out.push_back(c.node);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(VamanaIndex, StartNodesGrowWithTheGraph) {
    EXPECT_EQ(start_nodes(99), (std::vector<std::size_t>{0}));
    EXPECT_EQ(start_nodes(250), (std::vector<std::size_t>{0, 125}));
    std::vector<std::size_t> big{0};
    for (std::size_t s = 1; s < 10; ++s) big.push_back(500 * s);
    EXPECT_EQ(start_nodes(5000), big);
    EXPECT_EQ(start_nodes(100000).size(), 10u);  // at most ten
}

TEST(VamanaIndex, EntryAndNeighbourTiesKeepNodeOrder) {
    // Nodes 1 and 2 are equally close to the centroid: the lower wins.
    VamanaIndex index(2, 2);
    for (const Vec& v : {Vec{0, -1}, Vec{1, 0}, Vec{1, 0}}) index.insert_vector(index.len() + 1, v);
    index.build();
    EXPECT_EQ(index.entry(), 1u);

    // Every other node scores the same: the first max_degree in node order.
    VamanaIndex same(2, 3);
    for (CellId id = 0; id < 6; ++id) same.insert_vector(id, Vec{1, 1});
    same.build();
    EXPECT_EQ(test::neighbour_list(same, 0), (std::vector<std::size_t>{1, 2, 3}));
    EXPECT_EQ(test::neighbour_list(same, 4), (std::vector<std::size_t>{0, 1, 2}));

    // NaN never becomes the entry; nothing above -inf gives node 0.
    VamanaIndex nan(1, 1);
    nan.insert_vector(1, Vec{NAN});
    nan.compute_entry();
    EXPECT_EQ(nan.entry(), 0u);
}

TEST(VamanaIndex, InsertRules) {
    // A stage given each key's pooled form along keeps what a plain insert
    // keeps.
    for (const bool given_pooled : {false, true}) {
        SCOPED_TRACE(given_pooled ? "pooled form given" : "plain insert");
        auto put = [&](VamanaIndex& index, CellId cell, const Vec& key) {
            if (given_pooled) {
                index.insert_pooled(cell, 77, key, pool_key(key));
            } else {
                index.insert(cell, 77, key);
            }
        };
        VamanaIndex index(2, 4);
        index.insert_vector(1, Vec{1, 2, 3});  // wrong length: left out
        put(index, 2, Vec{1, 0});
        put(index, 3, encode_token_matrix(std::vector<Vec>{{1, 0}, {0, 1}}));  // pooled to (0.5, 0.5)
        Vec malformed(70, 0.0f);
        malformed[0] = ENCODING_SENTINEL;
        malformed[ENCODING_DIM_IDX] = 4;
        put(index, 4, malformed);  // pools to an empty vector: left out
        put(index, 5, Vec{1, 0, 0});  // another length: left out
        EXPECT_EQ(index.len(), 2u);
        EXPECT_EQ(test::node_values(index, 1), (Vec{0.5f, 0.5f}));
        EXPECT_FALSE(index.node_of(1));
        EXPECT_EQ(index.node_of(3), 1u);

        try {
            index.insert_vector(2, Vec{0, 0});
            FAIL() << "a duplicate cell id must stop the call";
        } catch (const FatalCheck& e) {
            EXPECT_STREQ(e.what(), "duplicate CellId 2 in VamanaIndex");
        }
        EXPECT_EQ(index.len(), 2u);
        index.insert_vector(2, Vec{0});  // the length test comes first: no stop
        EXPECT_EQ(index.len(), 2u);

        // With dim 0 a malformed key's empty vector is a valid node.
        VamanaIndex empty(0, 4);
        put(empty, 9, malformed);
        EXPECT_EQ(empty.len(), 1u);
    }
}

// Inserts readied ahead and then made hold what plain inserts hold, bit for
// bit and in every lane of the blocks; readied and dropped, nothing. Keys
// hold NaN, infinities, subnormals and ties; now and then one of another
// length, which the index does not ready; enough of them to cross from one
// chunk of key blocks into the next.
TEST(VamanaIndex, InsertsReadiedAheadEqualPlainInserts) {
    std::mt19937_64 rng(5);
    VamanaIndex readied(4, 3), plain(4, 3);
    const auto blocks = [](const VamanaIndex& index) {
        std::vector<std::uint32_t> out;
        index.keys().for_each_run([&](std::size_t, const float* b, std::size_t n) {
            for (std::size_t i = 0; i < n * 4 * F32_LANES; ++i) out.push_back(std::bit_cast<std::uint32_t>(b[i]));
        });
        return out;
    };
    CellId next = 0;
    while (plain.len() < KeyBlocks::CHUNK_SLOTS + 500) {
        const std::size_t n = 1 + rng() % 90;
        std::vector<Vec> keys(n, Vec(rng() % 40 == 0 ? 3 : 4));
        for (Vec& k : keys) {
            for (float& x : k) x = test::odd_value(rng);
        }
        std::vector<PendingKey> pending;
        for (const Vec& k : keys) pending.push_back({next++, 0, k, k, {}});
        if (!readied.prepare_inserts(pending)) {
            for (const PendingKey& k : pending) readied.insert_pooled(k.cell_id, 0, k.key, k.pooled);
        } else if (rng() % 4 == 0) {
            readied.drop_inserts();
            continue;
        } else {
            readied.commit_inserts();
        }
        for (const PendingKey& k : pending) plain.insert_pooled(k.cell_id, 0, k.key, k.pooled);
        ASSERT_EQ(readied.len(), plain.len());
        ASSERT_EQ(blocks(readied), blocks(plain));
        for (std::size_t node = 0; node < plain.len(); node += 1 + rng() % 50) {
            EXPECT_EQ(readied.nodes()[node].cell_id, plain.nodes()[node].cell_id);
        }
        EXPECT_EQ(readied.node_of(next - 1), plain.node_of(next - 1));
    }
}

TEST(VamanaIndex, StageOperations) {
    VamanaIndex index(2, 3);
    EXPECT_TRUE(index.is_empty());
    EXPECT_TRUE(index.search(Vec{1, 0}, 5, std::nullopt).empty());
    EXPECT_TRUE(index.beam_search(Vec{1, 0}, 5).empty());
    index.build();  // nothing to build
    EXPECT_FALSE(index.entry());
    for (CellId id = 1; id <= 4; ++id) index.insert(id, 9, Vec{static_cast<float>(id), 1});
    index.build();
    EXPECT_FALSE(index.is_empty());
    EXPECT_EQ(index.as_any(), nullptr);
    const auto hits = index.search(Vec{1, 0}, 2, OwnerId{9});
    EXPECT_EQ(hits, (std::vector<SearchHit>{{4, 0, 4.0f}, {3, 0, 3.0f}}));
    const CellIdSet only{1};
    EXPECT_EQ(index.search_filtered(Vec{1, 0}, 2, OwnerId{5}, &only, nullptr), hits);
    // remove leaves the graph as it is.
    index.remove(4);
    EXPECT_EQ(index.len(), 4u);
    EXPECT_EQ(index.search(Vec{1, 0}, 2, std::nullopt), hits);
    // k far beyond the node count, even near the top of the range.
    EXPECT_EQ(index.search(Vec{1, 0}, SIZE_MAX, std::nullopt).size(), 4u);
    EXPECT_EQ(index.search(Vec{1, 0}, SIZE_MAX / 2 + 1, std::nullopt).size(), 4u);
    EXPECT_TRUE(index.search(Vec{1, 0}, 0, std::nullopt).empty());
}

TEST(VamanaIndex, NodesInsertedAfterABuildStayUnlinked) {
    VamanaIndex index(1, 2);
    for (CellId id = 0; id < 5; ++id) index.insert_vector(id, Vec{static_cast<float>(id)});
    index.build();
    const auto before = test::neighbour_list(index, 0);
    index.insert_vector(50, Vec{100.0f});
    index.build();  // only the entry is recomputed
    EXPECT_EQ(test::neighbour_list(index, 0), before);
    EXPECT_TRUE(test::neighbour_list(index, 5).empty());
    for (std::size_t i = 0; i < index.nodes().size(); ++i)
        EXPECT_EQ(std::count(index.neighbours(i).begin(), index.neighbours(i).end(), 5u), 0);
    // The new node is the entry now (closest to the centroid), so a search
    // starts there and finds it.
    EXPECT_EQ(index.entry(), 5u);
    EXPECT_EQ(hit_ids(index.search(Vec{1.0f}, 1, std::nullopt)), (std::vector<CellId>{50}));
}

}  // namespace
}  // namespace qmr
