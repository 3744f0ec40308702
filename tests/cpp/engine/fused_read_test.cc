// Reads that combine pack reads: the multi-key read fused by Reciprocal
// Rank Fusion, and the trace-boosted reads with and without following
// links. Packs are written with salience 0 so they stay Draft at age 0,
// where a read's score is its raw score.
#include <gtest/gtest.h>

#include <cmath>

#include "engine_test_util.h"
#include "qmr/core/fatal.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

using test::axis_key;
using test::layer;
using test::open_engine;
using test::pack_ids;
using test::pack_request;
using test::write_pack;

constexpr std::uint8_t kFollows = 1;

PackId draft_pack(Engine& e, std::vector<float> key, OwnerId owner = 1) {
    return write_pack(e, pack_request(owner, std::move(key), {layer(1), layer(0)}, 0.0f));
}

std::vector<float> mix(std::initializer_list<std::pair<std::size_t, float>> parts, std::size_t dim = 8) {
    std::vector<float> k(dim, 0.0f);
    float norm = 0.0f;
    for (auto [axis, w] : parts) norm += w * w;
    for (auto [axis, w] : parts) k[axis] = w / std::sqrt(norm);
    return k;
}

float importance_of(const Engine& e, PackId pack) {
    return e.governance().at(e.pack_directory().cells_of(pack)->front()).importance;
}

std::vector<PackId> fused_ids(const std::vector<FusedPackResult>& fused) {
    std::vector<PackId> out;
    for (const auto& f : fused) out.push_back(f.result.pack_id);
    return out;
}

TEST(MultiLayerRead, OneKeyKeepsThePackReadOrder) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    for (int i = 0; i < 6; ++i) draft_pack(e, axis_key(0, 0.2f * static_cast<float>(i)));
    const std::vector<std::vector<float>> keys{axis_key(0)};
    auto plain = e.mem_read_pack(keys[0], 6, std::nullopt);  // the per-key read asks for 2k
    ASSERT_TRUE(plain);
    auto fused = e.mem_read_multi_layer(keys, 3, std::nullopt, 60);
    ASSERT_TRUE(fused) << fused.error().message();
    ASSERT_EQ(fused->size(), 3u);
    for (std::size_t r = 0; r < 3; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ((*fused)[r].result.pack_id, (*plain)[r].pack_id);
        EXPECT_EQ((*fused)[r].result.layers, (*plain)[r].layers);
        EXPECT_EQ((*fused)[r].rrf_score, 1.0 / (61.0 + static_cast<double>(r)));
    }
    auto with_k0 = e.mem_read_multi_layer(keys, 3, std::nullopt, 0);
    ASSERT_TRUE(with_k0);
    EXPECT_EQ(with_k0->front().rrf_score, 1.0);
}

TEST(MultiLayerRead, FusesListsTiesByPackIdFirstSeenResultKept) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    // X matches both keys best; W only the second, Y only the first; W is
    // written before Y so that the tie between them is broken by id.
    const PackId x = draft_pack(e, mix({{0, 1.0f}, {2, 1.0f}}));
    const PackId w = draft_pack(e, mix({{2, 1.0f}, {3, 2.0f}}));
    const PackId y = draft_pack(e, mix({{0, 1.0f}, {1, 2.0f}}));
    const std::vector<std::vector<float>> keys{axis_key(0), axis_key(2)};
    auto fused = e.mem_read_multi_layer(keys, 3, std::nullopt, 60);
    ASSERT_TRUE(fused) << fused.error().message();
    EXPECT_EQ(fused_ids(*fused), (std::vector<PackId>{x, w, y}));
    EXPECT_EQ((*fused)[0].rrf_score, 2.0 / 61.0);
    EXPECT_EQ((*fused)[1].rrf_score, 1.0 / 62.0 + 1.0 / 63.0);
    EXPECT_EQ((*fused)[2].rrf_score, (*fused)[1].rrf_score);
    // W was first met in the first key's list, where it did not match.
    EXPECT_LT(std::fabs((*fused)[1].result.score), 0.05f);

    auto cut = e.mem_read_multi_layer(keys, 1, std::nullopt, 60);
    ASSERT_TRUE(cut);
    EXPECT_EQ(fused_ids(*cut), (std::vector<PackId>{x}));
}

TEST(MultiLayerRead, NoKeysOrKZero) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    const PackId x = draft_pack(e, axis_key(0));
    draft_pack(e, axis_key(3));
    auto none = e.mem_read_multi_layer({}, 5, std::nullopt, 60);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(importance_of(e, x), 5.0f);
    // k = 0 still reads one pack per key, and each read reinforces it.
    const std::vector<std::vector<float>> keys{axis_key(0), axis_key(0)};
    auto empty = e.mem_read_multi_layer(keys, 0, std::nullopt, 60);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(importance_of(e, x), 11.0f);
}

TEST(MultiLayerRead, AScoredPackWithoutItsResultIsAFatalCheck) {
    std::unordered_map<PackId, double> scores{{1, 0.5}, {2, 0.25}};
    std::unordered_map<PackId, PackReadResult> first_seen;
    PackReadResult one;
    one.pack_id = 1;
    first_seen.emplace(1, one);
    try {
        (void)merge_fused(scores, std::move(first_seen), 2);
        FAIL() << "no fatal check";
    } catch (const FatalCheck& f) {
        EXPECT_STREQ(f.what(), "first_seen populated alongside scores");
    }
}

// Twelve packs along axis 0 with falling raw scores, and two far packs.
struct BoostFixture {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    std::vector<PackId> near;
    PackId far1 = 0, far2 = 0;

    BoostFixture() {
        for (int i = 0; i < 12; ++i) near.push_back(draft_pack(e, axis_key(0, 0.05f * static_cast<float>(i))));
        far1 = draft_pack(e, axis_key(4));
        far2 = draft_pack(e, axis_key(5));
    }
    std::vector<PackReadResult> read(std::size_t k, float boost) {
        auto r = e.mem_read_pack_with_trace_boost(axis_key(0), k, std::nullopt, boost);
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : std::vector<PackReadResult>{};
    }
};

TEST(TraceBoostedRead, LinksRaiseAPackFromAmongMax5kOr10Candidates) {
    BoostFixture f;
    // The 8th and the 11th by raw score get links.
    ASSERT_TRUE(f.e.add_pack_edge(f.near[7], f.far1, kFollows));
    ASSERT_TRUE(f.e.add_pack_edge(f.near[7], f.far2, kFollows));
    ASSERT_TRUE(f.e.add_pack_edge(f.near[10], f.far1, kFollows));
    ASSERT_TRUE(f.e.add_pack_edge(f.near[10], f.far2, kFollows));

    // No boost: the order of a plain pack read.
    auto plain = f.e.mem_read_pack(axis_key(0), 3, std::nullopt);
    ASSERT_TRUE(plain);
    EXPECT_EQ(pack_ids(f.read(3, 0.0f)), pack_ids(*plain));

    // Every candidate pack is loaded and reinforced, not only the k kept;
    // the 11th is never a candidate.
    const float ninth = importance_of(f.e, f.near[9]);
    const float eleventh = importance_of(f.e, f.near[10]);
    auto boosted = f.read(1, 10.0f);
    ASSERT_EQ(boosted.size(), 1u);
    EXPECT_EQ(boosted[0].pack_id, f.near[7]);
    EXPECT_EQ(boosted[0].layers.size(), 2u);
    EXPECT_EQ(boosted[0].layers[0].layer_idx, 0u);
    EXPECT_EQ(importance_of(f.e, f.near[9]), ninth + 3.0f);
    EXPECT_EQ(importance_of(f.e, f.near[10]), eleventh);
}

TEST(TraceBoostedRead, EachLinkAddsBoostTimesTheScoreSelfLinksCountNothing) {
    BoostFixture f;
    ASSERT_TRUE(f.e.add_pack_edge(f.near[0], f.far1, kFollows));
    ASSERT_TRUE(f.e.add_pack_edge(f.near[0], f.far2, kFollows));
    ASSERT_TRUE(f.e.add_pack_edge(f.near[1], f.near[1], kFollows));
    auto score_of = [](const std::vector<PackReadResult>& rs, PackId p) {
        for (const auto& r : rs)
            if (r.pack_id == p) return r.score;
        ADD_FAILURE() << "pack " << p << " missing";
        return 0.0f;
    };
    auto unboosted = f.read(10, 0.0f);
    auto boosted = f.read(10, 0.5f);
    EXPECT_EQ(score_of(boosted, f.near[0]), 2.0f * score_of(unboosted, f.near[0]));
    EXPECT_EQ(score_of(boosted, f.near[1]), score_of(unboosted, f.near[1]));
    EXPECT_EQ(boosted[0].tier, Tier::Draft);
}

TEST(TraceBoostedRead, FollowAppendsLinkedPacksOnceOneHopAnyOwner) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    const PackId a = draft_pack(e, axis_key(0));
    const PackId a2 = draft_pack(e, axis_key(0, 0.3f));
    const PackId b = draft_pack(e, axis_key(4), 2);  // another owner
    const PackId c = draft_pack(e, axis_key(5));     // two hops away
    const PackId d = draft_pack(e, axis_key(6));
    for (auto [from, to] : {std::pair{a, a2}, {a, b}, {a2, b}, {b, c}, {d, a2}})
        ASSERT_TRUE(e.add_pack_edge(from, to, kFollows));
    auto r = e.mem_read_pack_with_trace_boost_and_follow(axis_key(0), 2, 1, 0.0f);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(pack_ids(*r), (std::vector<PackId>{a, a2, b, d}));
    EXPECT_EQ((*r)[2].owner, 2u);
    EXPECT_EQ((*r)[2].score, 0.0f);
    EXPECT_EQ((*r)[3].score, 0.0f);
    EXPECT_EQ((*r)[2].layers.size(), 2u);
    EXPECT_EQ(importance_of(e, b), 8.0f);  // reinforced by the load
}

}  // namespace
}  // namespace qmr
