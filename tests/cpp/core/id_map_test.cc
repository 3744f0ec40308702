#include "qmr/core/id_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace qmr {
namespace {

std::map<std::uint64_t, int> contents(const IdMap<int>& m) {
    std::map<std::uint64_t, int> out;
    std::uint64_t last = 0;
    bool first = true;
    for (auto [id, v] : m) {
        EXPECT_TRUE(first || id > last) << "iteration must ascend";
        first = false;
        last = id;
        out.emplace(id, v);
    }
    return out;
}

// Random operations on dense ids, ids far beyond the count (which the array
// later grows over, or is grown over ahead of inserts), huge ids and ids
// held already, checked against an ordered map; every
// other round on ids a counter hands out, among dense ones only. Runs of ids
// assigned at once start at such ids too.
TEST(IdMap, BehavesLikeAnOrderedMap) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 20; ++round) {
        IdMap<int> m;
        std::map<std::uint64_t, int> want;
        std::uint64_t counter = 0;
        for (int op = 0; op < 3000; ++op) {
            std::uint64_t id = 0;
            if (round % 2 == 1) {
                const std::uint64_t pick = rng() % 3;
                id = pick == 0 ? rng() % 64 : pick == 1 ? counter++ : rng() % (counter + 1);
            } else {
                switch (rng() % 5) {
                    case 0: id = rng() % 64; break;
                    case 1: id = rng() % 20000; break;
                    case 2: id = ~std::uint64_t{0} - rng() % 3; break;
                    case 3:
                        // An id held, wherever it lives (the side map's
                        // ones among them).
                        if (!want.empty()) id = std::next(want.begin(), static_cast<long>(rng() % want.size()))->first;
                        break;
                    default: id = rng() % 2000000; break;
                }
            }
            const int v = static_cast<int>(rng() % 1000);
            switch (rng() % 6) {
                case 0: {
                    auto [held, fresh] = m.try_emplace(id, v);
                    auto [it, fresh_want] = want.try_emplace(id, v);
                    ASSERT_EQ(fresh, fresh_want);
                    ASSERT_EQ(*held, it->second);
                    break;
                }
                case 1: m.insert_or_assign(id, v); want[id] = v; break;
                case 2: ASSERT_EQ(m.erase(id), want.erase(id) == 1); break;
                case 3: m[id] += v; want[id] += v; break;
                case 4: {
                    // A run of ids at once: ascending from the id, at times
                    // with gaps, at times with one of them again at the end
                    // (within the array, beyond it, or both).
                    std::vector<std::uint64_t> run(rng() % 5);
                    std::uint64_t next = id;
                    for (std::uint64_t& r : run) {
                        r = next;
                        next += 1 + (rng() % 4 == 0 ? rng() % 3 : 0);
                    }
                    if (!run.empty() && rng() % 4 == 0) run.push_back(run[rng() % run.size()]);
                    if (round % 2 == 1) counter = std::max(counter, next);
                    // One value for all, or one each.
                    if (rng() % 2 == 0) {
                        m.assign_all(run, v);
                        for (std::uint64_t r : run) want[r] = v;
                    } else {
                        m.assign_each(run.size(), [&](std::size_t i) { return run[i]; },
                                      [&](std::size_t i) { return v + static_cast<int>(i); });
                        for (std::size_t i = 0; i < run.size(); ++i) want[run[i]] = v + static_cast<int>(i);
                    }
                    break;
                }
                default: {
                    const int* got = m.find(id);
                    auto it = want.find(id);
                    ASSERT_EQ(got != nullptr, it != want.end());
                    if (got) {
                        ASSERT_EQ(*got, it->second);
                    }
                }
            }
            ASSERT_EQ(m.size(), want.size());
            // Now and then the array is grown ahead, over ids of the side
            // map too: where entries live changes, never what they are.
            if (op % 700 == 350) m.cover(rng() % 30000);
        }
        ASSERT_EQ(contents(m), want);
        std::uint64_t top = 0;
        ASSERT_EQ(m.max_id(top), !want.empty());
        if (!want.empty()) {
            EXPECT_EQ(top, want.rbegin()->first);
        }

        m.erase_if([](std::uint64_t id, int v) { return (id + static_cast<std::uint64_t>(v)) % 3 == 0; });
        std::erase_if(want, [](const auto& e) { return (e.first + static_cast<std::uint64_t>(e.second)) % 3 == 0; });
        EXPECT_EQ(contents(m), want);
        EXPECT_EQ(m.size(), want.size());
    }
}

TEST(IdMap, EqualityIgnoresWhereEntriesLive) {
    IdMap<int> a, b;
    // a takes id 50000 while the array is small (side map), b after the array
    // grew over it.
    a.insert_or_assign(50000, 1);
    for (std::uint64_t i = 0; i < 7000; ++i) {
        a.insert_or_assign(i, 2);
        b.insert_or_assign(i, 2);
    }
    b.insert_or_assign(50000, 1);
    EXPECT_EQ(a, b);
    b.insert_or_assign(50000, 3);
    EXPECT_FALSE(a == b);
    EXPECT_THROW((void)a.at(20000), std::out_of_range);
}

}  // namespace
}  // namespace qmr
