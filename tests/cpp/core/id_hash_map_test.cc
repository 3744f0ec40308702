#include "qmr/core/id_hash_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>

namespace qmr {
namespace {

std::map<std::uint64_t, std::string> contents(const IdHashMap<std::string>& m) {
    std::map<std::uint64_t, std::string> out;
    for (auto [id, v] : m) EXPECT_TRUE(out.emplace(id, v).second) << "id " << id << " listed twice";
    return out;
}

// Random insertions, lookups and removals checked against an ordered map:
// ids at a fixed stride (as cell ids of one kind are), clustered ids whose
// probe runs wrap round the table's end, and huge ids; removal-heavy phases
// exercise the backward shift.
TEST(IdHashMap, BehavesLikeAMap) {
    std::mt19937_64 rng(5);
    for (int round = 0; round < 30; ++round) {
        IdHashMap<std::string> m;
        std::map<std::uint64_t, std::string> ref;
        const int ops = 200 + round * 150;
        const bool reserve_first = round % 3 == 0;
        if (reserve_first) m.reserve(static_cast<std::size_t>(ops / 2));
        const auto pick = [&]() -> std::uint64_t {
            switch (rng() % 4) {
                case 0: return (rng() % 400) * 5;
                case 1: return rng() % 64;
                case 2: return ~std::uint64_t{0} - rng() % 8;
                default: return rng();
            }
        };
        for (int i = 0; i < ops; ++i) {
            const std::uint64_t id = pick();
            // Phases of mostly inserts, then mostly removals.
            const bool removing = (i / 100) % 2 == 1 ? rng() % 4 != 0 : rng() % 4 == 0;
            if (removing) {
                // Remove a held id most of the time.
                std::uint64_t victim = id;
                if (!ref.empty() && rng() % 4 != 0) {
                    auto it = ref.lower_bound(rng());
                    victim = (it == ref.end() ? ref.begin() : it)->first;
                }
                ASSERT_EQ(m.erase(victim), ref.erase(victim) == 1);
            } else if (rng() % 2 == 0) {
                const std::string v = std::to_string(rng() % 1000);
                auto [held, fresh] = m.try_emplace(id, v);
                auto [it, ref_fresh] = ref.try_emplace(id, v);
                ASSERT_EQ(fresh, ref_fresh);
                ASSERT_EQ(*held, it->second);
            } else {
                m[id] += "x";
                ref[id] += "x";
            }
            ASSERT_EQ(m.size(), ref.size());
            const std::uint64_t probe = pick();
            ASSERT_EQ(m.contains(probe), ref.contains(probe));
        }
        ASSERT_EQ(contents(m), ref);
        for (const auto& [id, v] : ref) ASSERT_EQ(m.at(id), v);
    }
}

TEST(IdHashMap, EmptyAndClearedMapsFindNothing) {
    IdHashMap<int> m;
    EXPECT_EQ(m.find(0), nullptr);
    EXPECT_FALSE(m.erase(0));
    EXPECT_THROW((void)m.at(3), std::out_of_range);
    EXPECT_EQ(m.begin(), m.end());
    m.reserve(0);
    m[7] = 1;
    m.clear();
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.find(7), nullptr);
}

}  // namespace
}  // namespace qmr
