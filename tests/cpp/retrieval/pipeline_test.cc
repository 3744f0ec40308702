/*
 * Checks how RetrievalPipeline runs its stages in order, using scripted stages. Each stage is
 * asked through search_filtered with k times the over-fetch factor. The first stage asked gets no
 * candidate set, and later stages get the cells already seen. A cell keeps the score from the
 * first stage that returned it, and no further stage is asked once at least k cells are held. The
 * Fixture owns the pipeline and keeps raw pointers to the stages it added, so their recorded calls
 * can be read after each search.
 */
#include "qmr/retrieval/pipeline.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

namespace qmr {
namespace {

// A stage that answers a fixed script and records how it was asked.
class ScriptedStage final : public RetrievalIndex {
public:
    // One record per search_filtered call; candidates is a sorted copy, so it compares the same
    // whatever order the set iterates in.
    struct Call {
        std::size_t k;
        bool had_candidates;
        std::vector<CellId> candidates;
        const KeyFetcher* fetcher;
    };

    ScriptedStage(std::vector<SearchHit> hits, bool empty = false) : hits_(std::move(hits)), empty_(empty) {}

    std::vector<SearchHit> search(std::span<const float>, std::size_t, std::optional<OwnerId>) const override {
        ADD_FAILURE() << "the pipeline asks stages through search_filtered";
        return {};
    }
    void insert(CellId cell_id, OwnerId, std::span<const float>) override { inserted.push_back(cell_id); }
    void remove(CellId cell_id) override { removed.push_back(cell_id); }
    // Reports one more than the script length, so a stage with no hits still counts as non-empty;
    // only the empty flag makes it report 0 and be skipped.
    std::size_t len() const override { return empty_ ? 0 : hits_.size() + 1; }
    std::vector<SearchHit> search_filtered(std::span<const float>, std::size_t k, std::optional<OwnerId>,
                                           const CellIdSet* candidates, const KeyFetcher* fetcher) const override {
        Call call{k, candidates != nullptr, {}, fetcher};
        if (candidates) call.candidates.assign(candidates->begin(), candidates->end());
        std::sort(call.candidates.begin(), call.candidates.end());
        calls.push_back(call);
        // Returns the same hits whatever k or candidates were given, so the tests see only the
        // pipeline's own merging, ranking and cutting.
        return hits_;
    }

    // Mutable because search_filtered is const but must still log each call.
    mutable std::vector<Call> calls;
    std::vector<CellId> inserted, removed;

private:
    std::vector<SearchHit> hits_;
    bool empty_;
};

struct Fixture {
    RetrievalPipeline pipeline;
    // Non-owning: the pipeline owns the stages, and these pointers stay valid as long as the
    // Fixture does.
    std::vector<ScriptedStage*> stages;

    ScriptedStage& add(std::vector<SearchHit> hits, bool empty = false) {
        auto s = std::make_unique<ScriptedStage>(std::move(hits), empty);
        stages.push_back(s.get());
        pipeline.add_stage(std::move(s));
        return *stages.back();
    }
    std::vector<SearchHit> search(std::size_t k, const KeyFetcher* fetcher = nullptr) {
        // Scripted stages ignore the query content, and no owner filter is applied.
        const std::vector<float> q{1.0f};
        return pipeline.search(q, k, std::nullopt, fetcher);
    }
};

TEST(Pipeline, FirstStageToReturnACellDecidesItsScore) {
    Fixture f;
    f.add({{1, 0, 0.2f}, {2, 0, 0.1f}});
    f.add({{1, 0, 0.9f}, {3, 0, 0.5f}});
    const auto hits = f.search(3);
    // The second stage is asked because two cells are fewer than k = 3; its 0.9 for cell 1 is
    // dropped because the first stage already gave that cell 0.2.
    EXPECT_EQ(hits, (std::vector<SearchHit>{{3, 0, 0.5f}, {1, 0, 0.2f}, {2, 0, 0.1f}}));
}

TEST(Pipeline, LaterStagesAreAskedOnlyWhileFewerThanKCellsAreHeld) {
    Fixture f;
    auto& first = f.add({{1, 0, 0.2f}, {2, 0, 0.1f}});
    auto& second = f.add({{3, 0, 0.9f}});
    EXPECT_EQ(f.search(2), (std::vector<SearchHit>{{1, 0, 0.2f}, {2, 0, 0.1f}}));
    // k = 2 is met by the first stage's two cells, so the second stage is never asked.
    EXPECT_EQ(first.calls.size(), 1u);
    EXPECT_TRUE(second.calls.empty());

    // With k = 3 the second stage is asked, with k x 2 and the seen cells as
    // its candidates; the first stage gets no candidate set.
    EXPECT_EQ(f.search(3), (std::vector<SearchHit>{{3, 0, 0.9f}, {1, 0, 0.2f}, {2, 0, 0.1f}}));
    ASSERT_EQ(second.calls.size(), 1u);
    // 6 is k = 3 times the over-fetch factor of 2 that the last test reads back.
    EXPECT_EQ(first.calls[1].k, 6u);
    EXPECT_FALSE(first.calls[1].had_candidates);
    EXPECT_EQ(second.calls[0].k, 6u);
    EXPECT_TRUE(second.calls[0].had_candidates);
    EXPECT_EQ(second.calls[0].candidates, (std::vector<CellId>{1, 2}));
}

TEST(Pipeline, EmptyStagesAreSkippedAndKZeroAsksNobody) {
    Fixture f;
    auto& empty = f.add({{9, 0, 5.0f}}, /*empty=*/true);
    auto& full = f.add({{1, 0, 0.3f}});
    // With k = 0 the search returns before any stage is asked.
    EXPECT_TRUE(f.search(0).empty());
    EXPECT_TRUE(full.calls.empty());
    EXPECT_EQ(f.search(5), (std::vector<SearchHit>{{1, 0, 0.3f}}));
    // The empty stage's 5.0 hit would otherwise rank first; it is never asked.
    EXPECT_TRUE(empty.calls.empty());
    EXPECT_FALSE(full.calls[0].had_candidates);  // the first stage asked sees no candidates

    Fixture none;
    none.add({}, true);
    EXPECT_TRUE(none.search(3).empty());
    Fixture no_stages;
    EXPECT_TRUE(no_stages.search(3).empty());
}

TEST(Pipeline, MergesBeyondKThenRanksStablyAndCuts) {
    Fixture f;
    f.add({{1, 0, 0.5f}});
    // The whole second stage is merged before the count is tested; ties keep
    // stage order, then the stage's own order.
    f.add({{2, 0, 0.5f}, {3, 0, 0.7f}, {4, 0, 0.5f}, {5, 0, 0.1f}});
    f.add({{6, 0, 0.99f}});
    EXPECT_EQ(f.search(3), (std::vector<SearchHit>{{3, 0, 0.7f}, {1, 0, 0.5f}, {2, 0, 0.5f}}));
    // Five cells are held after the second stage, so the third stage is never asked; its 0.99 hit
    // would otherwise lead the list.
    EXPECT_TRUE(f.stages[2]->calls.empty());
}

TEST(Pipeline, HugeKSaturatesAndTheFetcherIsPassedThrough) {
    Fixture f;
    auto& s = f.add({{1, 0, 0.5f}});
    const KeyFetcher fetcher([](CellId) { return std::optional<std::vector<float>>{}; });
    EXPECT_EQ(f.search(std::numeric_limits<std::size_t>::max(), &fetcher).size(), 1u);
    // k times 2 would overflow size_t, so the stage is asked with the saturated value, which here
    // equals k itself.
    EXPECT_EQ(s.calls[0].k, std::numeric_limits<std::size_t>::max());
    // The fetcher pointer reaches the stage unchanged.
    EXPECT_EQ(s.calls[0].fetcher, &fetcher);
}

TEST(Pipeline, InsertAndRemoveReachEveryStage) {
    Fixture f;
    f.add({});
    f.add({});
    const std::vector<float> key{1, 2};
    f.pipeline.insert(4, 0, key);
    f.pipeline.remove(4);
    for (auto* s : f.stages) {
        EXPECT_EQ(s->inserted, std::vector<CellId>{4});
        EXPECT_EQ(s->removed, std::vector<CellId>{4});
    }
    EXPECT_EQ(f.pipeline.stages().size(), 2u);
    EXPECT_EQ(f.pipeline.over_fetch(), 2u);
}

}  // namespace
}  // namespace qmr
