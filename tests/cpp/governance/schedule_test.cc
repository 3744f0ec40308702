/*
 * Tests Schedule, which keeps scheduled EvictDraft actions in scheduled_actions.json inside a
 * directory. Loading a directory with no file gives an empty schedule with next_id 1 and writes
 * nothing. Each change that alters the entries (add_evict_draft, cancel, remove_ids) then rewrites
 * the whole file through a .tmp file. The reader accepts map and array forms and rejects malformed
 * text with a SnapshotIntegrity error. A failed save still leaves the change applied in memory and
 * the old file in place, and ids are never handed out twice, even across a reopen.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "qmr/governance/schedule.h"
#include "qmr/storage/fault_injection.h"
#include "qmr/storage/file.h"
#include "test_util/file_bytes.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

// Every parse refusal's message must begin with this prefix; ReaderRefusals checks that with
// rfind(prefix, 0) == 0.
constexpr const char* kParseError = "snapshot integrity check failed: scheduled_actions.json parse error: ";

// Nanoseconds default to 0, so at(10) is exactly 10 s after the epoch; a negative secs value is a
// time before the epoch.
WallInstant at(std::int64_t secs, std::uint32_t nanos = 0) { return WallInstant{secs, nanos}; }

// Reads the saved file back as text, so the tests can compare it byte for byte with the expected
// layout.
std::string file_of(const test::TempDir& dir) { return test::read_text(dir.file("scheduled_actions.json")); }

// Loads the schedule from the directory and reports the load's error message if it fails.
Schedule load(const test::TempDir& dir) {
    auto s = Schedule::load(dir.path());
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
}

TEST(Schedule, WritesTheExactPrettyLayout) {
    test::TempDir dir;
    Schedule s = load(dir);
    EXPECT_FALSE(*io::path_exists(dir.file("scheduled_actions.json")));  // nothing written until a change
    EXPECT_EQ(s.next_id(), 1u);

    // The fire time is written in whole nanoseconds: 1700000000 s × 1e9 + 123456789 gives
    // 1700000000123456789. The first id is 1, so next_id in the file becomes 2.
    ASSERT_EQ(*s.add_evict_draft(at(1700000000, 123456789), 42, 15.0f), 1u);
    EXPECT_EQ(file_of(dir),
              "{\n"
              "  \"next_id\": 2,\n"
              "  \"entries\": [\n"
              "    {\n"
              "      \"id\": 1,\n"
              "      \"fires_at_unix_nanos\": 1700000000123456789,\n"
              "      \"action\": {\n"
              "        \"EvictDraft\": {\n"
              "          \"owner\": 42,\n"
              "          \"threshold\": 15.0\n"
              "        }\n"
              "      }\n"
              "    }\n"
              "  ]\n"
              "}");

    // The largest u64 owner is written exactly. A threshold of 0.1f is written in its shortest
    // form, "0.1", not as the float's full decimal expansion.
    ASSERT_EQ(*s.add_evict_draft(at(5), 18446744073709551615u, 0.1f), 2u);
    ASSERT_EQ(*s.add_evict_draft(at(-5), 0, 1e-7f), 3u);  // before the epoch: written as 0
    // The cancelled entry is dropped and the rest keep their id order. next_id stays 4 because ids
    // only ever advance.
    ASSERT_TRUE(*s.cancel(1));
    EXPECT_EQ(file_of(dir),
              "{\n"
              "  \"next_id\": 4,\n"
              "  \"entries\": [\n"
              "    {\n"
              "      \"id\": 2,\n"
              "      \"fires_at_unix_nanos\": 5000000000,\n"
              "      \"action\": {\n"
              "        \"EvictDraft\": {\n"
              "          \"owner\": 18446744073709551615,\n"
              "          \"threshold\": 0.1\n"
              "        }\n"
              "      }\n"
              "    },\n"
              "    {\n"
              "      \"id\": 3,\n"
              "      \"fires_at_unix_nanos\": 0,\n"
              "      \"action\": {\n"
              "        \"EvictDraft\": {\n"
              "          \"owner\": 0,\n"
              "          \"threshold\": 1e-7\n"
              "        }\n"
              "      }\n"
              "    }\n"
              "  ]\n"
              "}");

    // Both ids go in one call. An empty list is written as "[]" on one line, while next_id still
    // records the ids already used.
    ASSERT_TRUE(s.remove_ids(std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(file_of(dir), "{\n  \"next_id\": 4,\n  \"entries\": []\n}");
    // A successful save leaves no temporary file behind.
    EXPECT_FALSE(*io::path_exists(dir.file("scheduled_actions.json.tmp")));
}

TEST(Schedule, IdsAreNeverReusedAcrossAReopen) {
    test::TempDir dir;
    {
        Schedule s = load(dir);
        ASSERT_EQ(*s.add_evict_draft(at(10), 1, 5.0f), 1u);
        ASSERT_TRUE(*s.cancel(1));
    }
    Schedule s = load(dir);
    // The file kept next_id 2, so the cancelled id 1 is not handed out again.
    EXPECT_TRUE(s.entries().empty());
    EXPECT_EQ(*s.add_evict_draft(at(10), 1, 5.0f), 2u);
    const auto loaded = load(dir);
    ASSERT_EQ(loaded.entries().size(), 1u);
    // A ScheduledEntry compares as {id, fire time, {owner, threshold}}.
    EXPECT_EQ(loaded.entries()[0], (ScheduledEntry{2, at(10), {1, 5.0f}}));
}

TEST(Schedule, NoOpRemovalsWriteNothing) {
    test::TempDir dir;
    Schedule s = load(dir);
    ASSERT_TRUE(s.add_evict_draft(at(10), 1, 5.0f));
    struct stat before{};
    ASSERT_EQ(::stat(dir.file("scheduled_actions.json").c_str(), &before), 0);
    io::faults::Scope faults;
    io::faults::fail_from(io::FaultOp::Open, 1);  // any write attempt would now fail
    // A cancel of an unknown id returns false without writing, so the injected open failure is
    // never hit.
    EXPECT_FALSE(*s.cancel(99));
    // Removing ids that are all absent, or an empty list, succeeds without saving.
    EXPECT_TRUE(s.remove_ids(std::vector<std::uint64_t>{98, 99}));
    EXPECT_TRUE(s.remove_ids({}));
    EXPECT_EQ(s.entries().size(), 1u);
}

TEST(Schedule, ListingAndDueSelection) {
    test::TempDir dir;
    Schedule s = load(dir);
    ASSERT_TRUE(s.add_evict_draft(at(20), 1, 1.0f));
    ASSERT_TRUE(s.add_evict_draft(at(10, 5), 2, 1.0f));
    ASSERT_TRUE(s.add_evict_draft(at(20), 3, 1.0f));
    ASSERT_TRUE(s.add_evict_draft(at(10, 4), 4, 1.0f));
    std::vector<std::uint64_t> order;
    for (const auto& e : s.list_sorted()) order.push_back(e.id);
    // list_sorted orders by fire time with nanosecond precision: (10 s, 4 ns) comes before (10 s,
    // 5 ns). The two entries tied at 20 s come out as 1 then 3.
    EXPECT_EQ(order, (std::vector<std::uint64_t>{4, 2, 1, 3}));

    auto ids = [](const std::vector<ScheduledEntry>& v) {
        std::vector<std::uint64_t> out;
        for (const auto& e : v) out.push_back(e.id);
        return out;
    };
    // due picks every entry whose fire time is at or before now. It keeps the order of entries(),
    // which is why 2 comes before 4 here even though list_sorted gives 4 first.
    EXPECT_EQ(ids(s.due(at(10, 5))), (std::vector<std::uint64_t>{2, 4}));  // equal to now is due, list order
    EXPECT_EQ(ids(s.due(at(10, 4))), (std::vector<std::uint64_t>{4}));     // one nanosecond early is not
    EXPECT_EQ(ids(s.due(at(9, 999999999))), (std::vector<std::uint64_t>{}));
    // due only selects entries; it removes none.
    EXPECT_EQ(s.entries().size(), 4u);
}

TEST(Schedule, ReaderAcceptsTheLibertiesOfTheMapping) {
    struct Case {
        const char* name;
        const char* text;
        std::uint64_t next_id;
        std::vector<ScheduledEntry> entries;
    } cases[] = {
        {"members in any order, whitespace", "\t{ \"entries\" : [ ] ,\r\n \"next_id\" : 3 }\n", 3, {}},
        {"next_id 0 becomes 1", "{\"next_id\": 0, \"entries\": []}", 1, {}},
        {"array forms", "[3, [[1, 5, {\"EvictDraft\": [9, 2.5]}]]]", 3, {{1, at(0, 5), {9, 2.5f}}}},
        {"integer threshold", "{\"next_id\":2,\"entries\":[{\"id\":1,\"fires_at_unix_nanos\":7000000001,"
                              "\"action\":{\"EvictDraft\":{\"threshold\":7,\"owner\":1}}}]}",
         2, {{1, at(7, 1), {1, 7.0f}}}},
        {"unknown members at every level",
         "{\"x\": [1, {\"y\": null}], \"next_id\": 2, \"entries\": [{\"id\": 1, \"z\": \"s\", "
         "\"fires_at_unix_nanos\": 0, \"action\": {\"EvictDraft\": {\"owner\": 4, \"w\": 1.5, \"threshold\": -1e2, "
         "\"w\": 2}}}], \"x\": true}",
         2, {{1, at(0), {4, -100.0f}}}},
        {"threshold narrowed to float32", "[1, [[1, 0, {\"EvictDraft\": [1, 0.1000000000000000055511]}]]]", 1,
         {{1, at(0), {1, 0.1f}}}},
        {"threshold just below the narrowing to infinity",
         "[1, [[1, 0, {\"EvictDraft\": [1, 3.4028235677973362e38]}]]]", 1,
         {{1, at(0), {1, std::numeric_limits<float>::max()}}}},
        {"thresholds beyond the float range narrow to infinity",
         "[1, [[1, 0, {\"EvictDraft\": [1, 3.4028235677973366e38]}], [2, 0, {\"EvictDraft\": [1, 1e39]}], "
         "[3, 0, {\"EvictDraft\": [1, -1e39]}], [4, 0, {\"EvictDraft\": [1, 1e400]}]]]",
         1,
         {{1, at(0), {1, INFINITY}}, {2, at(0), {1, INFINITY}}, {3, at(0), {1, -INFINITY}}, {4, at(0), {1, INFINITY}}}},
        {"far-future fire time saturates, never earlier",
         "[1, [[1, 340282366920938463463374607431768211455, {\"EvictDraft\": [1, 1]}]]]", 1,
         {{1, at(std::numeric_limits<std::int64_t>::max(), 999999999), {1, 1.0f}}}},
        {"fire time beyond 64 bits of nanoseconds",
         "[1, [[1, 18446744073709551616, {\"EvictDraft\": [1, 1]}]]]", 1,
         {{1, at(18446744073, 709551616), {1, 1.0f}}}},
    };
    // Each case gets a fresh directory, so no case sees another's file.
    for (const auto& c : cases) {
        test::TempDir dir;
        test::write_text(dir.file("scheduled_actions.json"), c.text);
        auto s = Schedule::load(dir.path());
        ASSERT_TRUE(s) << c.name << ": " << s.error().message();
        // Cases with next_id 0 come out as 1. An array-form file is [next_id, entries], with each
        // entry as [id, nanos, action] and EvictDraft as [owner, threshold]. A fire time of
        // 18446744073709551616 ns splits into 18446744073 s and 709551616 ns.
        EXPECT_EQ(s->next_id(), c.next_id) << c.name;
        EXPECT_EQ(s->entries(), c.entries) << c.name;
    }
}

TEST(Schedule, ReaderRefusals) {
    const std::string entry_ok = "{\"id\": 1, \"fires_at_unix_nanos\": 0, \"action\": {\"EvictDraft\": [1, 2.0]}}";
    // Wraps the given entry text in an otherwise valid document, so each case fails only for the
    // entry's own fault.
    auto file = [](const std::string& entries) { return "{\"next_id\": 2, \"entries\": [" + entries + "]}"; };
    struct Case {
        std::string text;
        std::string fault;
    } cases[] = {
        {"", "EOF while parsing a value"},
        {" \n\t ", "EOF while parsing a value"},
        {"{\"entries\": []}", "missing field `next_id`"},
        {"{\"next_id\": 1}", "missing field `entries`"},
        {"{\"next_id\": 1, \"entries\": [], \"next_id\": 2}", "duplicate field `next_id`"},
        {file("{\"id\": 1, \"fires_at_unix_nanos\": 0}"), "missing field `action`"},
        {file("{\"id\": 1, \"id\": 1, \"fires_at_unix_nanos\": 0, \"action\": {\"EvictDraft\": [1, 2]}}"),
         "duplicate field `id`"},
        {file("{\"id\": 1, \"fires_at_unix_nanos\": 0, \"action\": {\"EvictDraft\": {\"owner\": 1}}}"),
         "missing field `threshold`"},
        {file("{\"id\": 1, \"fires_at_unix_nanos\": 0, \"action\": \"EvictDraft\"}"),
         "expected struct variant ScheduledAction::EvictDraft"},
        {file("{\"id\": 1, \"fires_at_unix_nanos\": 0, \"action\": {\"Other\": [1, 2]}}"), "unknown variant `Other`"},
        {file("{\"id\": 1, \"fires_at_unix_nanos\": 0, \"action\": {\"EvictDraft\": [1, 2], \"Other\": 1}}"),
         "expected map with a single key"},
        {file("{\"id\": 1, \"fires_at_unix_nanos\": 0, \"action\": 5}"), "expected variant identifier"},
        {"[1]", "invalid length 1, expected struct ScheduleFile with 2 elements"},
        {"[1, [], 3]", "invalid length 3, expected struct ScheduleFile with 2 elements"},
        {file("[1, 0]"), "expected struct DiskEntry with 3 elements"},
        {file("[1, 0, {\"EvictDraft\": [1]}]"), "expected struct variant ScheduledAction::EvictDraft with 2 elements"},
        {file("7"), "expected struct DiskEntry"},
        {"\"x\"", "expected struct ScheduleFile"},
        {"{\"next_id\": -1, \"entries\": []}", "invalid value: integer `-1`"},
        {"{\"next_id\": 1.0, \"entries\": []}", "invalid type: floating point `1.0`"},
        {"{\"next_id\": 1e2, \"entries\": []}", "invalid type: floating point `1e2`"},
        {"{\"next_id\": 18446744073709551616, \"entries\": []}", "number out of range"},
        {file("[1, 340282366920938463463374607431768211456, {\"EvictDraft\": [1, 1]}]"), "number out of range"},
        {file("[1, 0, {\"EvictDraft\": [1, null]}]"), "invalid type: null"},
        {file(entry_ok) + " x", "trailing characters"},
        {file(entry_ok) + "}", "trailing characters"},
        {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded"},
        {"{\"next_id\": 1, \"entries\": [], }", "trailing comma"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        test::write_text(dir.file("scheduled_actions.json"), c.text);
        auto s = Schedule::load(dir.path());
        ASSERT_FALSE(s) << c.text;
        EXPECT_EQ(s.error().kind(), ErrorKind::SnapshotIntegrity) << c.text;
        const std::string& msg = s.error().message();
        // The check equals 0 only if the message starts with the prefix.
        EXPECT_EQ(msg.rfind(kParseError, 0), 0u) << msg;
        EXPECT_NE(msg.find(c.fault), std::string::npos) << c.text << " -> " << msg;
        // Each refusal also names the position where parsing stopped.
        EXPECT_NE(msg.find(" at line "), std::string::npos) << msg;
    }
    // The well-formed variant of the same entry loads.
    test::TempDir dir;
    test::write_text(dir.file("scheduled_actions.json"), file(entry_ok));
    EXPECT_TRUE(Schedule::load(dir.path()));
}

TEST(Schedule, RefusesWhatCouldNotBeWrittenBackReadably) {
    test::TempDir dir;
    Schedule s = load(dir);
    // Non-finite thresholds are refused up front with InvalidArgument. The failed adds use no id
    // and write no file, as the checks below show.
    for (float bad : {NAN, INFINITY, -INFINITY}) {
        auto r = s.add_evict_draft(at(1), 1, bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    }
    EXPECT_TRUE(s.entries().empty());
    EXPECT_EQ(s.next_id(), 1u);
    EXPECT_FALSE(*io::path_exists(dir.file("scheduled_actions.json")));

    // The last id: the add after it is refused instead of wrapping to 0.
    test::write_text(dir.file("scheduled_actions.json"), "{\"next_id\": 18446744073709551614, \"entries\": []}");
    // Assigning the reloaded schedule replaces the one from the empty directory.
    s = load(dir);
    // This add takes id 18446744073709551614, which leaves next_id at the largest u64. Any further
    // add is refused with CapacityExceeded, so that value is never handed out.
    ASSERT_EQ(*s.add_evict_draft(at(1), 1, 1.0f), 18446744073709551614u);
    auto r = s.add_evict_draft(at(1), 1, 1.0f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::CapacityExceeded);
    // Only the one accepted add reached the file.
    EXPECT_EQ(load(dir).entries().size(), 1u);
}

// An infinite threshold can only come from the file (a number beyond the
// float range); saving writes it as a number that reads back as it.
TEST(Schedule, InfiniteThresholdsFromTheFileAreWrittenBackReadably) {
    test::TempDir dir;
    test::write_text(dir.file("scheduled_actions.json"),
                     "[3, [[1, 0, {\"EvictDraft\": [1, 1e39]}], [2, 0, {\"EvictDraft\": [1, -1e400]}]]]");
    Schedule s = load(dir);
    // This add saves the whole schedule. The infinite thresholds read from the file are written as
    // ±4e38, which lies beyond the float range and so narrows back to ±infinity when read.
    ASSERT_EQ(*s.add_evict_draft(at(1), 1, 2.5f), 3u);
    const std::string text = file_of(dir);
    EXPECT_NE(text.find("\"threshold\": 4e38\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"threshold\": -4e38\n"), std::string::npos) << text;
    const std::vector<ScheduledEntry> want{{1, at(0), {1, INFINITY}}, {2, at(0), {1, -INFINITY}}, {3, at(1), {1, 2.5f}}};
    EXPECT_EQ(load(dir).entries(), want);
}

TEST(Schedule, AFailedSaveKeepsTheChangeInMemoryAndTheOldFile) {
    test::TempDir dir;
    Schedule s = load(dir);
    ASSERT_TRUE(s.add_evict_draft(at(1), 1, 1.0f));
    const std::string saved = file_of(dir);

    // A directory at the temporary path makes the save fail before the old file is replaced.
    ASSERT_TRUE(io::create_dir_all(dir.file("scheduled_actions.json.tmp")));
    auto r = s.add_evict_draft(at(2), 2, 2.0f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_EQ(s.entries().size(), 2u);  // kept, and its id stays used
    EXPECT_EQ(s.next_id(), 3u);
    // The cancel is applied in memory even though its save fails, so only the second entry stays.
    auto c = s.cancel(1);
    ASSERT_FALSE(c);
    EXPECT_EQ(s.entries().size(), 1u);
    // Both failed saves left the file holding just the first entry.
    EXPECT_EQ(file_of(dir), saved);
    // Removing the blocking directory lets later saves succeed.
    ASSERT_EQ(::rmdir(dir.file("scheduled_actions.json.tmp").c_str()), 0);

    // The temporary file is synced before it replaces the old one.
    io::faults::Scope faults;
    // Only the first sync fails, so the save in the next line fails and the one after it succeeds.
    io::faults::fail_nth(io::FaultOp::Sync, 1);
    // This entry takes id 3 and stays in memory despite the failed sync, which is why the next add
    // gets id 4.
    ASSERT_FALSE(s.add_evict_draft(at(3), 3, 3.0f));
    EXPECT_EQ(file_of(dir), saved);

    ASSERT_EQ(*s.add_evict_draft(at(4), 4, 4.0f), 4u);  // a later save writes all of it
    const auto back = load(dir);
    EXPECT_EQ(back.entries(), s.entries());
    EXPECT_EQ(back.next_id(), 5u);
    ASSERT_EQ(back.entries().size(), 3u);
    // Entry 1 was cancelled in memory during the failed save, so the full rewrite leaves ids 2, 3
    // and 4.
    EXPECT_EQ(back.entries()[0].id, 2u);
}

TEST(Schedule, AnUnreadableFileIsAnIoError) {
    test::TempDir dir;
    test::write_text(dir.file("scheduled_actions.json"), "{\"next_id\": 1, \"entries\": []}");
    io::faults::Scope faults;
    // The first read fails, so load cannot read the file at all.
    io::faults::fail_nth(io::FaultOp::Read, 1);
    auto s = Schedule::load(dir.path());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), ErrorKind::Io);
    // An unreadable file gives an Io error, not a parse error. The message carries the system's
    // EIO text and its number, 5.
    EXPECT_EQ(s.error().message(), "storage I/O error: Input/output error (os error 5)");
}

}  // namespace
}  // namespace qmr
