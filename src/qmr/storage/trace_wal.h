// The trace-edge log: fixed 26-byte records (op, from, to, kind, created_at),
// replayed into the trace store on every open and refresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qmr/core/io_error.h"
#include "qmr/core/trace_edge.h"
#include "qmr/storage/log_file.h"

namespace qmr {

class TraceWal {
public:
    TraceWal(TraceWal&&) noexcept = default;
    TraceWal& operator=(TraceWal&&) noexcept = default;
    // Makes a cut still owed (see finish_cut), so that the records of a
    // failed append are not read as acknowledged by the next open.
    ~TraceWal() { (void)finish_cut(); }

    static constexpr const char* kFileName = "trace.wal";
    static constexpr std::size_t kRecordSize = 26;
    static constexpr std::uint8_t kOpAddEdge = 1;

    // Creates the directory and an empty log when missing.
    static IoResult<TraceWal> create(const std::string& dir);

    // Writes one record with a data sync. The caller adds the edge to the
    // trace store only after this succeeded.
    IoResult<void> append(const TraceEdge& edge);

    // The edges of the log in order, up to a torn tail: a record cut short,
    // or one whose op byte is not 1 followed only by zeros. Another op byte
    // is damage, and it and a failed read are returned: a shortened list
    // would hide acknowledged edges. Kind bytes are passed through unchecked.
    IoResult<std::vector<TraceEdge>> replay();

    // Makes the log's current content durable (full sync).
    IoResult<void> sync() const;

    // Cuts off the record of a failed append that could not be undone at
    // once, before the log is replayed again (see io::finish_cut).
    IoResult<void> finish_cut() { return io::finish_cut(path_, end_); }

    const std::string& path() const { return path_; }

private:
    explicit TraceWal(std::string path) : path_(std::move(path)) {}

    std::string path_;
    // Where the readable records end: whole records up to a torn tail, which
    // is cut before the next append.
    io::LogEnd end_;
};

}  // namespace qmr
