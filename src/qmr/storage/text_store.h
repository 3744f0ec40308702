// Pack texts: one append-only file of (pack id, length, UTF-8 bytes) records,
// held in memory keyed by pack id. The last valid record of a pack wins.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "qmr/core/ids.h"
#include "qmr/core/io_error.h"
#include "qmr/storage/log_file.h"

namespace qmr {

struct TextEntry {
    PackId pack_id = 0;
    std::string_view text;
};

class TextStore {
public:
    TextStore(TextStore&&) noexcept = default;
    TextStore& operator=(TextStore&&) noexcept = default;
    // Makes a cut still owed (see finish_cut), so that the records of a
    // failed append are not read as acknowledged by the next open.
    ~TextStore() { (void)finish_cut(); }

    static constexpr const char* kFileName = "text_store.bin";

    // An absent or unstatable file gives an empty store; a read failure is
    // returned.
    static IoResult<TextStore> open(const std::string& dir);

    // Appends all entries with one write and one full sync; the map changes
    // only once the sync succeeded. A text of 4 GiB or more cannot be framed
    // and is refused ("record too large") before anything is written.
    IoResult<void> append_batch(std::span<const TextEntry> entries);

    // Memory only: the text comes back on the next reload.
    void remove(PackId pack_id) { texts_.erase(pack_id); }

    // Reads the file again; on failure the map is left as it was.
    IoResult<void> reload();

    // Cuts off the records of a failed append that could not be undone at
    // once, before anything reads the file again (see io::finish_cut).
    IoResult<void> finish_cut() { return io::finish_cut(path_, end_); }

    // The pack's text, or nullptr when it has none.
    const std::string* get(PackId pack_id) const;
    const std::unordered_map<PackId, std::string>& texts() const { return texts_; }
    const std::string& path() const { return path_; }

private:
    explicit TextStore(std::string path) : path_(std::move(path)) {}

    std::string path_;
    std::unordered_map<PackId, std::string> texts_;
    // End of the last whole record. A torn record after it (a crash or a
    // failed append) is cut off before the next append, so later records stay
    // on the record grid. Unknown when the file could not be examined: then
    // nothing is cut.
    io::LogEnd end_;
};

}  // namespace qmr
