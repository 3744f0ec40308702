/*
 * Exercises the governance rules on one entry of importance, age in days and tier, calling the
 * free functions directly on entries built in place. Ageing adds to the age, decays importance
 * once per whole day crossed, and then applies the tier transitions, so a single call can move a
 * tier. Results are compared exactly, so the float32 order of arithmetic is part of what is
 * checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "qmr/governance/governance.h"

namespace qmr {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr auto D = Tier::Draft;
constexpr auto V = Tier::Validated;
constexpr auto C = Tier::Core;

// From the cases: Draft rises to Validated at 65 and to Core at 85, and never falls. Validated
// rises at 85 and falls to Draft below 35. Core falls to Validated below 60 and to Draft below 35.
TEST(Governance, TierTransitionsAtEveryThreshold) {
    struct Case {
        Tier from;
        float importance;
        Tier to;
    } cases[] = {
        {D, 64.99f, D}, {D, 65.0f, V}, {D, 84.99f, V}, {D, 85.0f, C}, {D, 0.0f, D},  // Draft never falls
        {V, 85.0f, C},  {V, 84.9f, V}, {V, 35.0f, V},  {V, 34.9f, D}, {V, 0.0f, D},
        {C, 100.0f, C}, {C, 60.0f, C}, {C, 59.9f, V},  {C, 35.0f, V}, {C, 34.9f, D},
        {D, kNaN, D},   {V, kNaN, V},  {C, kNaN, C},  // a NaN comparison moves nothing
    };
    for (const auto& c : cases) {
        GovernanceEntry e{c.importance, 0.0f, c.from};
        apply_tier_transitions(e);
        EXPECT_EQ(e.tier, c.to) << tier_name(c.from) << " at " << c.importance;
    }
}

TEST(Governance, Reinforce) {
    struct Case {
        GovernanceEntry in;
        GovernanceEntry out;
    } cases[] = {
        {{62.0f, 4.0f, D}, {65.0f, 4.0f, V}},  // the age is not touched
        {{82.5f, 0.0f, V}, {85.5f, 0.0f, C}},
        {{99.0f, 0.0f, C}, {100.0f, 0.0f, C}},
        {{100.0f, 0.0f, C}, {100.0f, 0.0f, C}},
        {{20.0f, 0.0f, D}, {23.0f, 0.0f, D}},
        {{kNaN, 0.0f, D}, {100.0f, 0.0f, C}},
    };
    // Reinforcing adds 3, caps at 100 and then applies the transitions: 62 becomes 65 and is
    // promoted. A NaN importance comes out as 100 and Core.
    for (const auto& c : cases) {
        GovernanceEntry e = c.in;
        reinforce(e);
        EXPECT_EQ(e, c.out) << c.in.importance;
    }
}

TEST(Governance, DecayIsSquareAndMultiplyInFloat32) {
    struct Case {
        std::uint32_t days;
        float factor;
    } cases[] = {{0, 1.0f}, {1, 0.995f}, {2, 0.99002498f}, {30, 0.86038387f}};
    // The factor is 0.995 to the power of days, so 2 days gives 0.99002498. Squaring in float32
    // makes 30 days exactly 0.86038387.
    for (const auto& c : cases) {
        GovernanceEntry e{1.0f, 0.0f, C};
        decay_importance(e, c.days);
        EXPECT_EQ(e.importance, c.factor) << c.days;
    }
    GovernanceEntry nan{kNaN, 0.0f, C};
    decay_importance(nan, 3);
    // A NaN importance decays to 0 rather than staying NaN.
    EXPECT_EQ(nan.importance, 0.0f);
}

TEST(Governance, AdvanceAgeDecaysOncePerWholeDayCrossed) {
    GovernanceEntry e{100.0f, 0.0f, C};
    advance_age(e, 1.0f);
    EXPECT_EQ(e.importance, 99.5f);

    GovernanceEntry half{100.0f, 0.0f, C};
    advance_age(half, 0.5f);
    EXPECT_EQ(half.importance, 100.0f);
    advance_age(half, 0.5f);
    EXPECT_EQ(half.importance, 99.5f);

    GovernanceEntry year{100.0f, 0.0f, C};
    advance_age(year, 365.0f);
    // 100 × 0.995^365 is about 16.05, below 35, so Core drops straight to Draft.
    EXPECT_EQ(year.importance, 16.048067f);
    EXPECT_EQ(year.tier, D);  // Core to Draft in one step

    GovernanceEntry long_ago{100.0f, 0.0f, C}, capped{100.0f, 0.0f, C};
    advance_age(long_ago, 20000.0f);
    decay_importance(capped, 10000);
    // Decay is capped at 10000 days, so 20000 days matches the cap and stays above zero.
    EXPECT_EQ(long_ago.importance, capped.importance);
    EXPECT_GT(long_ago.importance, 0.0f);

    // Going back decays nothing; the days are decayed again when crossed anew.
    GovernanceEntry fresh{100.0f, 0.0f, C};
    // Only a rise in whole days decays. For aged, 5 goes to 2 with no decay, then back to 5 with 3
    // days of decay.
    advance_age(fresh, -3.0f);
    EXPECT_EQ(fresh, (GovernanceEntry{100.0f, -3.0f, C}));
    advance_age(fresh, 3.0f);
    EXPECT_EQ(fresh, (GovernanceEntry{100.0f, 0.0f, C}));

    GovernanceEntry aged{100.0f, 5.0f, C}, three_days{100.0f, 0.0f, C};
    advance_age(aged, -3.0f);
    advance_age(aged, 3.0f);
    decay_importance(three_days, 3);
    EXPECT_EQ(aged.importance, three_days.importance);
    EXPECT_EQ(aged.age_days, 5.0f);
}

TEST(Governance, HourlySweepsCrossWholeDaysWhereFloat32SumsLand) {
    GovernanceEntry e{100.0f, 0.0f, C};
    const float one_hour = 1.0f / 24.0f;
    std::vector<int> crossings;
    float last = e.importance;
    // Adding 1/24 in float32 drifts, so the sum reaches a whole day at sweeps 49 and 121 rather
    // than 48 and 120.
    for (int sweep = 1; sweep <= 125; ++sweep) {
        advance_age(e, one_hour);
        if (e.importance != last) crossings.push_back(sweep);
        last = e.importance;
    }
    EXPECT_EQ(crossings, (std::vector<int>{24, 49, 72, 96, 121}));
}

TEST(Governance, WholeDaysSaturateInsteadOfOverflowing) {
    struct Case {
        float age;
        std::uint32_t days;
    } cases[] = {
        {kNaN, 0},
        {-kInf, 0},
        {-1.5f, 0},
        {-0.0f, 0},
        {0.99f, 0},
        {1.0f, 1},
        {4294967040.0f, 4294967040u},
        {4294967296.0f, UINT32_MAX},
        {1e30f, UINT32_MAX},
        {kInf, UINT32_MAX},
    };
    // NaN and negative ages count as 0 days. 4294967040 is the largest float below 2^32; anything
    // from 2^32 upward saturates.
    for (const auto& c : cases) EXPECT_EQ(governance::whole_days(c.age), c.days) << c.age;

    // Ages that are not numbers or infinite go through every rule without a
    // bad conversion (checked by the float-cast-overflow sanitizer).
    struct Advance {
        float age;
        float days;
        float importance_after;
    } advances[] = {
        {kNaN, 1.0f, 100.0f},   // NaN age: 0 whole days before and after
        {kInf, 1.0f, 100.0f},   // saturated before and after
        {0.0f, kInf, 0.0f},     // at most 10000 days of decay
        {0.0f, kNaN, 100.0f},
        {-kInf, kInf, 100.0f},  // -inf + inf is NaN
    };
    for (const auto& a : advances) {
        GovernanceEntry e{100.0f, a.age, C};
        advance_age(e, a.days);
        // An importance_after of 0 in the table means the entry must equal the 10000-day capped
        // decay.
        if (a.importance_after == 0.0f) {
            GovernanceEntry capped{100.0f, 0.0f, C};
            decay_importance(capped, 10000);
            EXPECT_EQ(e.importance, capped.importance) << a.age << " + " << a.days;
        } else {
            EXPECT_EQ(e.importance, a.importance_after) << a.age << " + " << a.days;
        }
    }
}

TEST(Governance, ScoreFactors) {
    // The recency factor is exp(-age/30). A zero, negative or NaN age gives 1 and an infinite age
    // gives 0.
    EXPECT_EQ(recency_factor(30.0f), std::exp(-1.0f));
    EXPECT_NEAR(recency_factor(30.0f), 0.3679f, 1e-4f);
    EXPECT_EQ(recency_factor(0.0f), 1.0f);
    EXPECT_EQ(recency_factor(-2.0f), 1.0f);
    EXPECT_EQ(recency_factor(kNaN), 1.0f);
    EXPECT_EQ(recency_factor(kInf), 0.0f);
    EXPECT_EQ(tier_boost(D), 1.0f);
    EXPECT_EQ(tier_boost(V), 1.1f);
    EXPECT_EQ(tier_boost(C), 1.25f);
}

}  // namespace
}  // namespace qmr
