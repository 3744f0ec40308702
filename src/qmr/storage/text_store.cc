/*
 * Keeps the text of each pack in memory, backed by an append-only file of records, each a u64 pack
 * id, a u32 length and that many text bytes. open builds the path and reload reads the whole file
 * into the map, noting where whole records end. append_batch encodes every entry into one buffer
 * and hands it to append_to_log along with end_, which can call find_end to locate the end of the
 * whole records. Only after that write succeeds does it update the map.
 */
#include "qmr/storage/text_store.h"

#include <limits>
#include <utility>
#include <vector>

#include "qmr/core/utf8.h"
#include "qmr/storage/endian.h"
#include "qmr/storage/file.h"
#include "qmr/storage/log_file.h"

namespace qmr {

namespace {

constexpr std::size_t kHeader = 12;  // pack id u64, length u32

struct Loaded {
    std::unordered_map<PackId, std::string> texts;
    std::uint64_t valid_end = 0;
    std::uint64_t size = 0;  // of the file as read
};

// Reads every whole record; a torn final record ends the walk.
IoResult<Loaded> load_file(const std::string& path) {
    auto data = io::read_file(path);
    if (!data) return io_fail(data.error());
    Loaded out;
    out.size = data->size();
    const std::uint8_t* p = data->data();
    const std::size_t n = data->size();
    std::size_t pos = 0;
    while (n - pos >= kHeader) {
        const PackId id = io::get_u64(p + pos);
        const std::uint32_t len = io::get_u32(p + pos + 8);
        // A length running past the bytes left is a torn tail, and the walk stops there. For
        // example, with n = 20, pos = 0 and len = 10, 10 > 8, so valid_end stays 0.
        if (len > n - pos - kHeader) break;
        std::string_view text(reinterpret_cast<const char*>(p + pos + kHeader), len);
        // Text that is not valid UTF-8 is skipped, but the walk still moves past it. A later
        // record with the same id replaces the earlier text.
        if (is_valid_utf8(text)) out.texts[id] = std::string(text);
        pos += kHeader + len;
    }
    out.valid_end = pos;
    return out;
}

// The end of the whole records from `from` on, reading only their heads.
IoResult<std::uint64_t> find_end(const std::string& path, std::uint64_t from, std::uint64_t size) {
    auto f = io::File::open(path, io::OpenMode::Read);
    if (!f) return io_fail(f.error());
    std::uint64_t pos = from;
    while (size - pos >= kHeader) {
        std::uint8_t head[kHeader];
        if (auto r = f->read_exact_at(head, kHeader, pos); !r) return io_fail(r.error());
        const std::uint32_t len = io::get_u32(head + 8);
        // Only lengths are checked here. Text validity does not affect where whole records end.
        if (len > size - pos - kHeader) break;
        pos += kHeader + len;
    }
    return pos;
}

}  // namespace

IoResult<TextStore> TextStore::open(const std::string& dir) {
    TextStore store(io::join_path(dir, kFileName));
    if (auto r = store.reload(); !r) return io_fail(r.error());
    return store;
}

IoResult<void> TextStore::reload() {
    if (auto none = io::end_without_file(path_)) {
        texts_.clear();
        end_ = *none;
        return {};
    }
    auto loaded = load_file(path_);
    if (!loaded) return io_fail(loaded.error());
    texts_ = std::move(loaded->texts);
    end_ = {loaded->valid_end, loaded->size};
    return {};
}

IoResult<void> TextStore::append_batch(std::span<const TextEntry> entries) {
    if (entries.empty()) return {};
    std::size_t total = 0;
    for (const auto& e : entries) {
        if (e.text.size() > std::numeric_limits<std::uint32_t>::max()) {
            return io_fail(IoError::invalid_input("record too large"));
        }
        // Each record takes 12 header bytes plus its text, so the buffer is reserved once.
        total += kHeader + e.text.size();
    }
    std::vector<std::uint8_t> buf;
    buf.reserve(total);
    for (const auto& e : entries) {
        io::put_u64(buf, e.pack_id);
        io::put_u32(buf, static_cast<std::uint32_t>(e.text.size()));
        io::put_bytes(buf, e.text.data(), e.text.size());
    }
    auto f = io::File::open(path_, io::OpenMode::CreateAppend);
    if (!f) return io_fail(f.error());
    if (auto r = io::append_to_log(*f, end_, buf, io::SyncKind::Full, find_end); !r) return r;
    // The map changes only after the append succeeded, so a failed write leaves texts_ as it was.
    for (const auto& e : entries) texts_[e.pack_id] = std::string(e.text);
    return {};
}

const std::string* TextStore::get(PackId pack_id) const {
    auto it = texts_.find(pack_id);
    // The pointer refers into texts_, and reload replaces that map.
    return it == texts_.end() ? nullptr : &it->second;
}

}  // namespace qmr
