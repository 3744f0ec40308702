#include "qmr/retrieval/key_blocks.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

#include "qmr/core/page_array.h"
#include "qmr/core/page_stock.h"

namespace qmr {
namespace {

using Model = std::vector<std::vector<float>>;

// Every slot's values as the model has them, and lanes past the last slot
// zero, read through both value() and the runs the kernels read.
::testing::AssertionResult same(const KeyBlocks& k, const Model& m) {
    if (k.slots() != m.size()) return ::testing::AssertionFailure() << k.slots() << " slots, want " << m.size();
    for (std::size_t s = 0; s < m.size(); ++s) {
        for (std::size_t j = 0; j < k.len(); ++j) {
            if (k.value(s, j) != m[s][j]) return ::testing::AssertionFailure() << "slot " << s << " value " << j;
        }
    }
    ::testing::AssertionResult out = ::testing::AssertionSuccess();
    k.for_each_run([&](std::size_t first, const float* blocks, std::size_t n_blocks) {
        for (std::size_t b = 0; b < n_blocks; ++b) {
            for (std::size_t j = 0; j < k.len(); ++j) {
                for (std::size_t lane = 0; lane < F32_LANES; ++lane) {
                    const std::size_t slot = first + b * F32_LANES + lane;
                    const float want = slot < m.size() ? m[slot][j] : 0.0f;
                    if (blocks[(b * k.len() + j) * F32_LANES + lane] != want && out)
                        out = ::testing::AssertionFailure() << "run at slot " << slot << " value " << j;
                }
            }
        }
    });
    return out;
}

// Appends (of one key, of a whole block, or of keys written ahead and then
// taken; keys written ahead and dropped leave no trace), overwrites, pops and
// readied room on key lengths whose chunks come zeroed from the heap (3) and
// uncleared from it (64, 130), with copies taken along the way: each copy
// keeps what it held while the original changes, and the original's changes
// match a plain list of keys. The heap is first handed blocks that hold
// values, which it may give out again. Alike with a page stock open whose
// pages hold values (the large chunks then come from it, and go back to it
// when replaced or dropped).
TEST(KeyBlocks, CopiesKeepTheirKeysWhileTheOriginalChanges) {
    for (const bool stocked : {false, true})
    for (const std::size_t len : {std::size_t{3}, std::size_t{64}, std::size_t{130}}) {
        SCOPED_TRACE(stocked ? "from a stock" : "fresh");
        std::optional<PageStock> stock;
        if (stocked) {
            stock.emplace();
            PageArray<float> written;
            for (std::size_t i = 0; i < 3 * KeyBlocks::CHUNK_SLOTS * len; ++i) written.push_back(-2.5f);
        } else {
            std::vector<std::vector<float>> dirt;
            for (int i = 0; i < 3; ++i) dirt.emplace_back(KeyBlocks::CHUNK_SLOTS * len, -2.5f);
            dirt.clear();
        }
        std::mt19937_64 rng(len);
        const auto key = [&] {
            std::vector<float> v(len);
            for (float& x : v) x = static_cast<float>(static_cast<int>(rng() % 2001) - 1000) / 7.0f;
            return v;
        };
        KeyBlocks k(len);
        Model m;
        if (len == 130) k.reserve(KeyBlocks::CHUNK_SLOTS + 100);
        std::vector<std::pair<KeyBlocks, Model>> copies;
        for (int step = 0; step < 60; ++step) {
            const std::uint64_t op = rng() % 11;
            if (op < 5) {
                const std::size_t n = rng() % 3 == 0 ? KeyBlocks::CHUNK_SLOTS / 2 : rng() % 40;
                if (op == 0) k.make_room(n);
                for (std::size_t i = 0; i < n; ++i) {
                    // Now and then the next block whole, as a load writes it.
                    if (k.slots() % F32_LANES == 0 && i + F32_LANES <= n && rng() % 2 == 0) {
                        std::vector<float> block;
                        for (std::size_t b = 0; b < F32_LANES; ++b) {
                            m.push_back(key());
                            block.insert(block.end(), m.back().begin(), m.back().end());
                        }
                        k.append_block(block.data());
                        i += F32_LANES - 1;
                        continue;
                    }
                    m.push_back(key());
                    k.append(m.back());
                }
            } else if (op < 7 && !m.empty()) {
                const std::size_t s = rng() % m.size();
                m[s] = key();
                k.write(s, m[s]);
            } else if (op < 9) {
                for (std::size_t n = rng() % 20; n > 0 && !m.empty(); --n) {
                    m.pop_back();
                    k.pop_back();
                }
            } else if (op == 9) {
                copies.emplace_back(k, m);
            } else {
                // Keys written ahead, then taken as appends or dropped.
                const std::size_t n = 1 + (rng() % 3 == 0 ? KeyBlocks::CHUNK_SLOTS / 2 : rng() % 40);
                k.make_room(n);
                Model ahead;
                for (std::size_t i = 0; i < n; ++i) {
                    ahead.push_back(key());
                    k.write_ahead(i, ahead.back());
                }
                if (rng() % 2 == 0) {
                    k.take_ahead(n);
                    m.insert(m.end(), ahead.begin(), ahead.end());
                } else {
                    k.drop_ahead(n);
                }
            }
            ASSERT_TRUE(same(k, m)) << "len " << len << " step " << step;
        }
        for (const auto& [copy, held] : copies) EXPECT_TRUE(same(copy, held)) << "len " << len;
    }
}

}  // namespace
}  // namespace qmr
