#include "qmr/retrieval/slb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "qmr/retrieval/int8_vector.h"
#include "qmr/retrieval/simd_distance.h"
#include "test_util/hit_ids.h"

namespace qmr {
namespace {

using test::hit_ids;


const std::vector<float> kOnes{1, 1, 1, 1};

TEST(Slb, EvictsTheLeastRecentlyUsedKey) {
    struct Step {
        char op;  // 'i' insert, 'r' remove, 's' search with k = 1 for key `id`
        CellId id;
    };
    struct Case {
        const char* name;
        std::size_t capacity;
        std::vector<Step> steps;
        std::vector<CellId> held;
    };
    const Case cases[] = {
        {"capacity 2, 1 2 3", 2, {{'i', 1}, {'i', 2}, {'i', 3}}, {2, 3}},
        {"a refresh protects 1", 2, {{'i', 1}, {'i', 2}, {'i', 1}, {'i', 3}}, {1, 3}},
        {"capacity 0 holds one", 0, {{'i', 1}, {'i', 2}, {'i', 3}}, {3}},
        {"capacity 0 refresh", 0, {{'i', 1}, {'i', 1}}, {1}},
        // A removed victim must not be "evicted" again: occupancy would drift
        // and the buffer would hold more than its capacity.
        {"remove the victim", 2, {{'i', 1}, {'i', 2}, {'r', 1}, {'i', 3}, {'i', 4}}, {3, 4}},
        {"remove then refill", 2, {{'i', 1}, {'i', 2}, {'r', 1}, {'i', 3}}, {2, 3}},
        // A search refreshes what it returns: the next eviction takes the
        // key that is now least recently used.
        {"search refreshes the victim", 2, {{'i', 1}, {'i', 2}, {'s', 1}, {'i', 3}}, {1, 3}},
        {"re-insert after removal", 2, {{'i', 1}, {'i', 2}, {'r', 1}, {'i', 1}, {'i', 3}}, {1, 3}},
        {"remove absent", 2, {{'i', 1}, {'r', 9}, {'i', 2}, {'i', 3}}, {2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SLB slb(c.capacity, 4);
        // Cell i's key is the unit vector e_(i mod 4), so a search for it with
        // k = 1 returns it first.
        auto key_of = [](CellId id) {
            std::vector<float> k(4, 0.0f);
            k[id % 4] = 1.0f;
            return k;
        };
        for (const Step& s : c.steps) {
            if (s.op == 'i') slb.insert(s.id, 0, key_of(s.id));
            if (s.op == 'r') slb.remove(s.id);
            if (s.op == 's') {
                ASSERT_EQ(hit_ids(slb.search(key_of(s.id), 1)), std::vector<CellId>{s.id});
            }
        }
        EXPECT_EQ(slb.occupancy(), c.held.size());
        auto all = hit_ids(slb.search(kOnes, 100));
        std::sort(all.begin(), all.end());
        EXPECT_EQ(all, c.held);
    }
}

TEST(Slb, ScoresAndOrder) {
    SLB slb(8, 4);
    // Hand-computed: key (1, 0.5, 0, -1) has scale 1/127, codes (127, 64, 0,
    // -127) (63.5 rounds up); the query (2, 0, 0, 0) has scale 2/127, codes
    // (127, 0, 0, 0). dot = 16129; score = ((16129 x 2/127) x 1/127) x 1/2.
    slb.insert(1, 7, std::vector<float>{1, 0.5f, 0, -1});
    const auto hits = slb.search(std::vector<float>{2, 0, 0, 0}, 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].owner, 7u);
    const float want = ((16129.0f * (2.0f / 127.0f)) * (1.0f / 127.0f)) * (1.0f / std::sqrt(4.0f));
    EXPECT_EQ(hits[0].score, want);
    EXPECT_NEAR(hits[0].score, 1.0, 1e-6);

    // A re-insert under another owner keeps the first owner.
    slb.insert(1, 8, std::vector<float>{1, 0, 0, 0});
    EXPECT_EQ(slb.search(std::vector<float>{1, 0, 0, 0}, 1).at(0).owner, 7u);

    // Equal scores come back in slot order, for every k.
    SLB eq(8, 2);
    for (CellId id : {5, 3, 9}) eq.insert(id, 0, std::vector<float>{1, 1});
    EXPECT_EQ(hit_ids(eq.search(std::vector<float>{1, 0}, 5)), (std::vector<CellId>{5, 3, 9}));
    EXPECT_EQ(hit_ids(eq.search(std::vector<float>{1, 0}, 2)), (std::vector<CellId>{5, 3}));
    EXPECT_EQ(hit_ids(eq.search(std::vector<float>{1, 0}, 1)), (std::vector<CellId>{5}));
    EXPECT_TRUE(eq.search(std::vector<float>{1, 0}, 0).empty());

    // An all-zero key scores 0 against anything; a key of another length is
    // held but never returned.
    SLB z(8, 3);
    z.insert(1, 0, std::vector<float>{0, 0, 0});
    z.insert(2, 0, std::vector<float>{1, 2});
    EXPECT_EQ(z.occupancy(), 2u);
    const auto zh = z.search(std::vector<float>{3, -1, 2}, 10);
    ASSERT_EQ(zh.size(), 1u);
    EXPECT_EQ(zh[0].cell_id, 1u);
    EXPECT_EQ(zh[0].score, 0.0f);
}

TEST(Slb, QueriesItCannotScoreGiveNoHits) {
    SLB slb(4, 3);
    slb.insert(1, 0, std::vector<float>{1, 2});  // stored at another length
    slb.insert(2, 0, std::vector<float>{1, 2, 3});
    EXPECT_TRUE(slb.search(std::vector<float>{1, 2}, 10).empty());  // length is not dim
    EXPECT_TRUE(slb.search(std::vector<float>{}, 10).empty());

    // Dimension 0 (a malformed first key fixes it so): 1/sqrt(0) would make
    // every score infinite or NaN.
    SLB zero(4, 0);
    zero.insert(1, 0, std::vector<float>{});
    EXPECT_EQ(zero.occupancy(), 1u);
    EXPECT_TRUE(zero.search(std::vector<float>{}, 10).empty());
}

TEST(Slb, FreedSlotsAreReclaimed) {
    SLB slb(4, 2);
    for (CellId id = 0; id < 100000; ++id) slb.insert(id, 0, std::vector<float>{1, 0});
    EXPECT_EQ(slb.occupancy(), 4u);
    EXPECT_LT(slb.slot_count(), 200u);
    // Order among survivors is still creation order.
    EXPECT_EQ(hit_ids(slb.search(std::vector<float>{1, 0}, 10)), (std::vector<CellId>{99996, 99997, 99998, 99999}));
    for (CellId id = 99996; id < 100000; ++id) slb.remove(id);
    EXPECT_EQ(slb.occupancy(), 0u);
}

// A plain reference: every held key with its creation order and last access;
// eviction takes the smallest (last access, creation order).
struct ModelSlb {
    struct Entry {
        std::vector<float> key;
        OwnerId owner;
        std::uint64_t access;
        std::uint64_t order;
    };
    std::size_t capacity = 0, dim = 0;
    std::uint64_t clock = 0, next_order = 0;
    std::map<CellId, Entry> held;

    void insert(CellId id, OwnerId owner, const std::vector<float>& key) {
        ++clock;
        if (auto it = held.find(id); it != held.end()) {
            it->second.key = key;
            it->second.access = clock;
            return;
        }
        if (held.size() >= capacity && !held.empty()) {
            auto victim = std::min_element(held.begin(), held.end(), [](const auto& a, const auto& b) {
                return std::pair(a.second.access, a.second.order) < std::pair(b.second.access, b.second.order);
            });
            held.erase(victim);
        }
        held[id] = {key, owner, clock, next_order++};
    }
    std::vector<SearchHit> search(const std::vector<float>& query, std::size_t k) {
        ++clock;
        std::vector<std::pair<std::uint64_t, SearchHit>> all;  // (creation order, hit)
        const Int8Vector q = quantize_int8_vector(query);
        for (const auto& [id, e] : held) {
            if (e.key.size() != query.size()) continue;
            const Int8Vector c = quantize_int8_vector(e.key);
            const float dot = static_cast<float>(dot_i8_scalar(q.codes.data(), c.codes.data(), dim));
            all.push_back({e.order, {id, e.owner, ((dot * q.scale) * c.scale) * (1.0f / std::sqrt(float(dim)))}});
        }
        std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::stable_sort(all.begin(), all.end(),
                         [](const auto& a, const auto& b) { return a.second.score > b.second.score; });
        std::vector<SearchHit> out;
        for (std::size_t i = 0; i < std::min(k, all.size()); ++i) {
            out.push_back(all[i].second);
            held[all[i].second.cell_id].access = clock;
        }
        return out;
    }
};

TEST(Slb, AgreesWithAReferenceLru) {
    std::mt19937 rng(2024);
    for (std::size_t capacity : {0u, 1u, 3u, 8u}) {
        const std::size_t dim = 4;
        SLB slb(capacity, dim);
        ModelSlb model;
        model.capacity = capacity;
        model.dim = dim;
        std::uniform_int_distribution<int> op(0, 9), id(0, 20), val(-2, 2), kd(0, 6);
        auto random_key = [&](std::size_t n) {
            std::vector<float> k(n);
            for (float& x : k) x = static_cast<float>(val(rng));
            return k;
        };
        for (int step = 0; step < 3000; ++step) {
            SCOPED_TRACE(::testing::Message() << "capacity " << capacity << " step " << step);
            const int o = op(rng);
            if (o < 5) {
                const CellId c = static_cast<CellId>(id(rng));
                const auto key = random_key(o == 0 ? 3 : dim);  // now and then a key of another length
                slb.insert(c, c % 3, key);
                model.insert(c, c % 3, key);
            } else if (o < 7) {
                const CellId c = static_cast<CellId>(id(rng));
                slb.remove(c);
                model.held.erase(c);
            } else if (o == 7 && step % 3 == 0) {
                // A run of inserts: mostly ids never seen (the case a run
                // shortens), sometimes held or repeated ones.
                const std::size_t n = 1 + static_cast<std::size_t>(rng() % 14);
                std::vector<std::vector<float>> keys;
                std::vector<SLB::Entry> run;
                for (std::size_t i = 0; i < n; ++i) {
                    const CellId c = rng() % 4 == 0 ? static_cast<CellId>(id(rng)) : 1000 + static_cast<CellId>(step) * 20 + i;
                    keys.push_back(random_key(rng() % 8 == 0 ? 3 : dim));
                    run.push_back({c, c % 3, {}});
                }
                for (std::size_t i = 0; i < n; ++i) {
                    run[i].key = keys[i];
                    model.insert(run[i].cell_id, run[i].owner, keys[i]);
                }
                slb.insert_run(run);
            } else if (o == 8 && step % 3 == 1) {
                // A batch as a write makes it: every key prepared into one
                // shared room first, then each inserted.
                const std::size_t n = 1 + static_cast<std::size_t>(rng() % 6);
                std::vector<std::vector<float>> keys;
                std::vector<std::int8_t> room(n * dim);
                std::vector<SLB::Prepared> prepared;
                for (std::size_t i = 0; i < n; ++i) {
                    keys.push_back(random_key(rng() % 5 == 0 ? 3 : dim));
                    prepared.push_back(slb.prepare(keys[i], std::span(room).subspan(i * dim, dim)));
                }
                for (std::size_t i = 0; i < n; ++i) {
                    const CellId c = static_cast<CellId>(id(rng));
                    slb.insert(c, c % 3, prepared[i]);
                    model.insert(c, c % 3, keys[i]);
                }
            } else {
                const auto query = random_key(dim);
                const std::size_t k = static_cast<std::size_t>(kd(rng));
                const auto got = slb.search(query, k);
                const auto want = model.search(query, k);
                ASSERT_EQ(got, want);
                const auto got_ids = hit_ids(got);
                const std::set<CellId> unique(got_ids.begin(), got_ids.end());
                ASSERT_EQ(unique.size(), got.size());
            }
            ASSERT_EQ(slb.occupancy(), model.held.size());
            ASSERT_LE(slb.occupancy(), std::max<std::size_t>(capacity, 1));
        }
    }
}

}  // namespace
}  // namespace qmr
