// Every append-only log must keep later records readable after a torn tail
// (a crash mid-append) or a failed append: nothing acknowledged may be lost
// and nothing refused may come back.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qmr/storage/deletion_log.h"
#include "qmr/storage/fault_injection.h"
#include "qmr/storage/synaptic_store.h"
#include "qmr/storage/text_store.h"
#include "qmr/storage/trace_wal.h"
#include "test_util/file_bytes.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

using Ids = std::vector<std::uint64_t>;

// One log seen through the same three steps: open, append a record that
// carries an id, and list the ids a fresh open reads back.
struct LogCase {
    const char* name;
    // The log's file name inside the directory; the tests read, tear and measure this file
    // directly.
    const char* file;
    // Opens the log in a directory and returns an append function that holds the handle through a
    // shared_ptr, because std::function needs a copyable callable and the handle must live as long
    // as the function does.
    std::function<std::function<IoResult<void>(std::uint64_t)>(const std::string&)> open;
    // Opens the directory afresh and lists only ids whose record content equals what append wrote
    // for that id, so a damaged or mixed-up record is not counted.
    std::function<Ids(const std::string&)> read_back;
};

// The text is derived from the id, so read_back can check each record's content against its id.
std::string text_for(std::uint64_t id) { return "text of pack " + std::to_string(id); }

// Every adapter entry has owner 7 and fields fixed by its id, which is what the adapter read_back
// loads and compares against.
SynapsisEntry adapter(std::uint64_t id) {
    return SynapsisEntry::make(id, 7, {1, 2, 3, 4}, {5, 6, 7, 8}, 0x3C00, 2, 2);
}

std::vector<LogCase> log_cases() {
    return {
        {"text store", "text_store.bin",
         [](const std::string& dir) {
             auto s = std::make_shared<TextStore>(*TextStore::open(dir));
             return [s](std::uint64_t id) {
                 const std::string t = text_for(id);
                 const TextEntry e[] = {{id, t}};
                 return s->append_batch(e);
             };
         },
         [](const std::string& dir) {
             Ids ids;
             auto store = TextStore::open(dir);
             // Sorted after collection, because the tests compare against ascending lists
             // regardless of the order texts() yields.
             for (const auto& [id, text] : store->texts()) {
                 if (text == text_for(id)) ids.push_back(id);
             }
             std::sort(ids.begin(), ids.end());
             return ids;
         }},
        {"deletion log", "deletion_log.bin",
         [](const std::string& dir) {
             auto s = std::make_shared<DeletionLog>(*DeletionLog::open(dir));
             return [s](std::uint64_t id) { return s->append(id); };
         },
         [](const std::string& dir) {
             auto log = DeletionLog::open(dir);
             Ids ids(log->deleted().begin(), log->deleted().end());
             std::sort(ids.begin(), ids.end());
             return ids;
         }},
        {"adapter store", "synaptic.qmr",
         [](const std::string& dir) {
             auto s = std::make_shared<SynapticStore>(*SynapticStore::open(dir));
             return [s](std::uint64_t id) { return s->append(adapter(id)); };
         },
         [](const std::string& dir) {
             Ids ids;
             auto loaded = SynapticStore::open(dir)->load_for_owner(7);
             // A failed load returns an id the tests never append, so the comparison fails instead
             // of dereferencing an error.
             if (!loaded) return Ids{999999};
             for (const auto& e : *loaded) {
                 if (e == adapter(e.id)) ids.push_back(e.id);
             }
             // Not sorted, so the expected ascending lists pass only if the load yields records in
             // append order.
             return ids;
         }},
        {"trace log", "trace.wal",
         [](const std::string& dir) {
             auto s = std::make_shared<TraceWal>(*TraceWal::create(dir));
             (void)s->replay();  // the engine replays before it appends
             return [s](std::uint64_t id) { return s->append(TraceEdge{id, id + 1, id + 2, EdgeType::Follows}); };
         },
         [](const std::string& dir) {
             Ids ids;
             auto edges = TraceWal::create(dir)->replay();
             for (const auto& e : *edges) {
                 // Counts an edge only if its other fields are the ones append derives from its
                 // from field.
                 if (e == TraceEdge{e.from, e.from + 1, e.from + 2, EdgeType::Follows}) ids.push_back(e.from);
             }
             return ids;
         }},
    };
}

// The bytes one record of this log takes, as written by the store itself.
test::Bytes one_record(const LogCase& c, std::uint64_t id) {
    // The whole file after a single append, so any bytes the store writes before its first record
    // are included in the prefix cut from it.
    test::TempDir scratch;
    auto append = c.open(scratch.path());
    EXPECT_TRUE(append(id));
    return test::read_bytes(scratch.file(c.file));
}

TEST(LogTornTail, AppendAfterATornTailStaysReadable) {
    for (const auto& c : log_cases()) {
        // Id 99 is none of the ids appended in the test, so the torn prefix is of a record that
        // was never acknowledged.
        const test::Bytes whole = one_record(c, 99);
        // Tears after one byte, half the record, and all but its last byte; for a 40-byte file
        // that is 1, 20 and 39 bytes.
        for (std::size_t keep : {std::size_t{1}, whole.size() / 2, whole.size() - 1}) {
            SCOPED_TRACE(std::string(c.name) + ", torn after " + std::to_string(keep) + " bytes");
            test::TempDir dir;
            {
                auto append = c.open(dir.path());
                ASSERT_TRUE(append(1));
                ASSERT_TRUE(append(2));
            }
            test::write_bytes(dir.file(c.file), test::Bytes(whole.begin(), whole.begin() + keep), true);
            // Read first without appending: a plain open must skip the tail and still see both
            // acknowledged records.
            EXPECT_EQ(c.read_back(dir.path()), (Ids{1, 2}));
            {
                auto append = c.open(dir.path());
                // The new handle must cut the tail before writing, otherwise record 3 would sit
                // behind torn bytes and fail to read back.
                ASSERT_TRUE(append(3));
            }
            EXPECT_EQ(c.read_back(dir.path()), (Ids{1, 2, 3}));
        }
    }
}

TEST(LogTornTail, AFailedAppendIsCutBackAndLaterAppendsStayReadable) {
    struct Fault {
        const char* name;
        std::function<void()> arm;
    } faults[] = {
        {"short write", [] { io::faults::short_write_nth(1, 5); }},
        {"failed sync", [] { io::faults::fail_nth(io::FaultOp::Sync, 1); }},
    };
    for (const auto& c : log_cases()) {
        for (const auto& f : faults) {
            SCOPED_TRACE(std::string(c.name) + ", " + f.name);
            test::TempDir dir;
            io::faults::Scope scope;
            auto append = c.open(dir.path());
            ASSERT_TRUE(append(1));
            // Measured after record 1 is acknowledged, so the refused append must restore exactly
            // this size.
            const auto size_before = test::read_bytes(dir.file(c.file)).size();
            // Armed only after the first append, so the fault hits append(2).
            f.arm();
            EXPECT_FALSE(append(2));
            EXPECT_EQ(test::read_bytes(dir.file(c.file)).size(), size_before);
            ASSERT_TRUE(append(3));
            EXPECT_EQ(c.read_back(dir.path()), (Ids{1, 3}));
        }
    }
}

TEST(LogTornTail, AFailedCutBackIsRepairedByTheNextAppend) {
    for (const auto& c : log_cases()) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        io::faults::Scope scope;
        auto append = c.open(dir.path());
        ASSERT_TRUE(append(1));
        // A 5-byte short write followed by a failed truncate makes the cut-back fail as well, so
        // append(3) has to cut those bytes itself.
        io::faults::short_write_nth(1, 5);
        io::faults::fail_nth(io::FaultOp::Truncate, 1);
        EXPECT_FALSE(append(2));  // leaves 5 torn bytes behind
        ASSERT_TRUE(append(3));
        EXPECT_EQ(c.read_back(dir.path()), (Ids{1, 3}));
    }
}

// Two handles over one directory (two engines) append to the same logs. A
// handle must not take records the other one appended for a torn tail of its
// own: whatever is whole stays, and only a torn tail left after them is cut.
TEST(LogTornTail, AppendsThroughAnotherHandleAreKept) {
    for (const auto& c : log_cases()) {
        const test::Bytes whole = one_record(c, 99);
        for (bool torn_after : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (torn_after ? ", the other handle left a torn tail" : ""));
            test::TempDir dir;
            auto first = c.open(dir.path());
            ASSERT_TRUE(first(1));
            // Opened after record 1 exists, so each handle writes past records the other one
            // appended.
            auto second = c.open(dir.path());
            ASSERT_TRUE(second(2));
            if (torn_after) test::write_bytes(dir.file(c.file), test::Bytes(whole.begin(), whole.begin() + 5), true);
            // The first handle's view of the file end predates record 2 and the torn tail; it must
            // keep record 2 and cut only the tail.
            ASSERT_TRUE(first(3));
            ASSERT_TRUE(second(4));
            EXPECT_EQ(c.read_back(dir.path()), (Ids{1, 2, 3, 4}));
        }
    }
}

}  // namespace
}  // namespace qmr
