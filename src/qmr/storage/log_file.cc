#include "qmr/storage/log_file.h"

#include <sys/stat.h>

#include <cerrno>

namespace qmr::io {

LogPresence log_presence(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) return LogPresence::Present;
    return errno == ENOENT ? LogPresence::Absent : LogPresence::Unknown;
}

std::optional<LogEnd> end_without_file(const std::string& path) {
    switch (log_presence(path)) {
        case LogPresence::Absent: return LogEnd{0, 0};
        case LogPresence::Unknown: return LogEnd{};
        case LogPresence::Present: break;
    }
    return std::nullopt;
}

IoResult<void> append_to_log(File& f, LogEnd& end, const std::vector<std::uint8_t>& bytes, SyncKind sync,
                             const FindLogEnd& find_end) {
    auto size = f.size();
    if (!size) return io_fail(size.error());
    if (end.valid_end && *size != end.seen_size) {
        // Written through another handle since: what it appended is whole
        // records to keep, and only a torn tail after them may be cut.
        // Damage found there, or a failed read, fails the append before
        // anything is written: the new record could otherwise land where no
        // load reaches it.
        const std::uint64_t from = *end.valid_end <= *size ? *end.valid_end : 0;
        auto found = find_end(f.path(), from, *size);
        if (!found) return io_fail(found.error());
        end.valid_end = *found;
        end.seen_size = *size;
    }
    std::uint64_t start = *size;
    if (end.valid_end && *end.valid_end < start) {
        if (auto r = f.truncate(*end.valid_end); !r) return r;
        start = *end.valid_end;
    }
    auto r = f.write_all(bytes.data(), bytes.size());
    if (r) r = sync == SyncKind::Full ? f.full_sync() : f.data_sync();
    if (!r) {
        end.valid_end = start;
        // Should the cut fail, the length now seen makes the next append cut
        // the leftover bytes at `start`.
        const bool cut = f.truncate(start).has_value();
        auto now = cut ? IoResult<std::uint64_t>(start) : f.size();
        end.seen_size = now ? *now : start;
        end.cut.owed = !cut;
        return r;
    }
    end.valid_end = start + bytes.size();
    end.seen_size = start + bytes.size();
    end.cut.owed = false;
    return {};
}

IoResult<void> finish_cut(const std::string& path, LogEnd& end) {
    if (!end.cut.owed) return {};
    auto size = file_size(path);
    if (!size) return io_fail(size.error());
    if (end.valid_end && *end.valid_end < *size && *size == end.seen_size) {
        auto f = File::open(path, OpenMode::ReadWrite);
        if (!f) return io_fail(f.error());
        if (auto r = f->truncate(*end.valid_end); !r) return r;
        end.seen_size = *end.valid_end;
    }
    end.cut.owed = false;
    return {};
}

}  // namespace qmr::io
