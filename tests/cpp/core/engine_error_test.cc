/*
 * Checks the message of each EngineError kind and the number each kind carries. It also checks the
 * importance and tier derived from a salience, and which bytes decode to tiers and to edge types.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "qmr/core/engine_error.h"
#include "qmr/core/ids.h"

namespace qmr {
namespace {

TEST(EngineError, MessagesFollowTheirTemplates) {
    struct Case {
        EngineError err;
        const char* text;
    };
    const Case cases[] = {
        {EngineError::CellNotFound(42), "cell not found: 42"},
        {EngineError::PackNotFound(7), "pack not found: 7"},
        {EngineError::SegmentFull("/tmp/x"), "segment full: cannot append to segment at /tmp/x"},
        {EngineError::Io(IoError::unexpected_eof()), "storage I/O error: failed to fill whole buffer"},
        {EngineError::Quantization("q"), "quantization error: q"},
        {EngineError::DimensionMismatch(128, 64, "query"), "dimension mismatch: expected 128, got 64 for query"},
        {EngineError::WalRecovery("w"), "WAL recovery failed: w"},
        {EngineError::Index("i"), "index error: i"},
        {EngineError::Governance("g"), "governance error: g"},
        {EngineError::CapacityExceeded("c"), "capacity exceeded: c"},
        {EngineError::NotASnapshot("n"), "not a Quillmere snapshot: n"},
        {EngineError::UnsupportedSnapshotVersion(2, 1), "unsupported snapshot format version 2, supported: 1"},
        {EngineError::SnapshotCodecMismatch("key_codec", "a", "b"),
         "snapshot codec mismatch for key_codec: snapshot=a, engine=b"},
        {EngineError::SnapshotIntegrity("s"), "snapshot integrity check failed: s"},
        {EngineError::EmptyCorpus(3), "empty corpus for owner 3: no packs have ever been stored for this owner"},
        {EngineError::NoQueryKey("k"), "no query key produced: k"},
        {EngineError::WriteBufferFlush(9, "t"), "write buffer flush failed at offset 9: t"},
        {EngineError::MalformedTokenMatrix(0, 128, 0),
         "empty or malformed token matrix: n_tokens=0, dim=128, buffer_len=0"},
        {EngineError::InvalidArgument("a"), "invalid argument: a"},
    };
    // The cases are listed in kind order, so the running counter checks each kind's number:
    // CellNotFound is 0, Io is 3 and InvalidArgument is 18.
    int kind = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(c.err.message(), c.text);
        EXPECT_EQ(static_cast<int>(c.err.kind()), kind++);
    }
    // The largest id prints in full as an unsigned decimal, not as a negative or truncated number.
    EXPECT_EQ(EngineError::CellNotFound(UINT64_MAX).message(), "cell not found: 18446744073709551615");
}

TEST(EngineError, OsErrorsCarryTheSystemTextAndNumber) {
    auto e = EngineError::Io(IoError::os(ENOENT));
    // The expected text hardcodes 2, the value of ENOENT on Linux, in parentheses after the
    // system's own text for it.
    EXPECT_EQ(e.message(), std::string("storage I/O error: ") + std::strerror(ENOENT) + " (os error 2)");
}

TEST(InitialImportance, SalienceTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float salience;
        float importance;
        Tier tier;
    };
    // Importance is salience plus 5, held within 5 to 100: -3 gives 5, 1000 gives 100, NaN and
    // infinity give 100, and minus infinity gives 5. Salience 79.9 gives 84.9 and stays Validated,
    // while 80 gives 85, the first case in Core.
    const Case cases[] = {
        {-3.0f, 5.0f, Tier::Draft},       {60.0f, 65.0f, Tier::Validated}, {79.9f, 79.9f + 5.0f, Tier::Validated},
        {80.0f, 85.0f, Tier::Core},       {1000.0f, 100.0f, Tier::Core},   {nan, 100.0f, Tier::Core},
        {inf, 100.0f, Tier::Core},        {-inf, 5.0f, Tier::Draft},       {0.0f, 5.0f, Tier::Draft},
    };
    for (const auto& c : cases) {
        float imp = initial_importance(c.salience);
        EXPECT_EQ(imp, c.importance) << c.salience;
        EXPECT_EQ(initial_tier(imp), c.tier) << c.salience;
    }
}

TEST(Tier, OnlyThreeTiersExist) {
    // Tier bytes run from 0 to 2 and edge-type bytes stop at 3. One past either end gives no
    // value.
    EXPECT_EQ(tier_from_byte(0), Tier::Draft);
    EXPECT_EQ(tier_from_byte(2), Tier::Core);
    EXPECT_FALSE(tier_from_byte(3).has_value());
    EXPECT_FALSE(edge_type_from_byte(4).has_value());
    EXPECT_EQ(edge_type_from_byte(3), EdgeType::Supports);
}

}  // namespace
}  // namespace qmr
