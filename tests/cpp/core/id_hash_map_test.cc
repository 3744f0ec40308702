#include "qmr/core/id_hash_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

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

// Ids whose hashes share their top bits, so that at the tables used below
// they take one home slot (or neighbouring ones) and their probe runs pile
// up: the hash multiplies by an odd constant, so its inverse maps chosen
// hashes back to ids.
std::uint64_t id_of_hash(std::uint64_t hash) {
    constexpr std::uint64_t k = 0x9E3779B97F4A7C15ull;
    std::uint64_t inv = k;  // Newton's iteration doubles the correct low bits
    for (int i = 0; i < 5; ++i) inv *= 2 - k * inv;
    return hash * inv;
}

// insert_run against the same entries put one by one into an ordered map:
// runs long enough to be placed by home slot and short ones, entries
// repeating ids held already or earlier in the run, ids at a stride, ids
// that share home slots (also at the table's end, so runs wrap round), all
// between ordinary insertions and removals that must find the table intact.
TEST(IdHashMap, InsertRunIsTheRunOfInsertions) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 12; ++round) {
        IdHashMap<std::string> m;
        std::map<std::uint64_t, std::string> ref;
        std::vector<std::uint64_t> seen;
        const auto pick = [&]() -> std::uint64_t {
            switch (rng() % 6) {
                case 0: return (rng() % 50000) * 7;
                case 1: return id_of_hash((rng() % 4) << 60 | rng() % 64);
                case 2: return id_of_hash(~std::uint64_t{0} - rng() % 64);
                case 3: return seen.empty() ? rng() : seen[rng() % seen.size()];
                default: return rng();
            }
        };
        for (int step = 0; step < 6; ++step) {
            const std::size_t n = rng() % 3 == 0 ? rng() % 100 : 4000 + rng() % 20000;
            std::vector<std::pair<std::uint64_t, std::string>> run(n);
            const std::uint64_t base = rng() % 1000;
            for (std::size_t i = 0; i < n; ++i) {
                // Every other round one ascending run, as a load gives.
                run[i].first = round % 2 == 0 ? base + 3 * i : pick();
                run[i].second = std::to_string(i);
                seen.push_back(run[i].first);
            }
            std::map<std::uint64_t, std::vector<std::size_t>> held;
            std::map<std::uint64_t, std::vector<std::size_t>> ref_held;
            m.insert_run(
                n, [&](std::size_t i) { return run[i].first; }, [&](std::size_t i) { return run[i].second; },
                [&](std::size_t i) { held[run[i].first].push_back(i); });
            for (std::size_t i = 0; i < n; ++i) {
                if (!ref.try_emplace(run[i].first, run[i].second).second) ref_held[run[i].first].push_back(i);
            }
            ASSERT_EQ(held, ref_held);
            ASSERT_EQ(m.size(), ref.size());
            ASSERT_EQ(contents(m), ref);
            // Removals and insertions after the run.
            for (int i = 0; i < 300; ++i) {
                const std::uint64_t id = pick();
                if (rng() % 2 == 0) {
                    ASSERT_EQ(m.erase(id), ref.erase(id) == 1);
                } else {
                    ASSERT_EQ(m.try_emplace(id, "x").second, ref.try_emplace(id, "x").second);
                }
                const std::uint64_t probe = pick();
                ASSERT_EQ(m.contains(probe), ref.contains(probe));
            }
            for (const auto& [id, v] : ref) ASSERT_EQ(m.at(id), v);
            ASSERT_EQ(contents(m), ref);
        }
    }
}

}  // namespace
}  // namespace qmr
