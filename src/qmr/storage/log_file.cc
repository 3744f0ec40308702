#include "qmr/storage/log_file.h"

#include <sys/stat.h>

#include <cerrno>

namespace qmr::io {

LogPresence log_presence(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) return LogPresence::Present;
    return errno == ENOENT ? LogPresence::Absent : LogPresence::Unknown;
}

IoResult<void> append_to_log(File& f, std::optional<std::uint64_t>& valid_end, const std::vector<std::uint8_t>& bytes,
                             SyncKind sync) {
    auto size = f.size();
    if (!size) return io_fail(size.error());
    std::uint64_t start = *size;
    if (valid_end && *valid_end < start) {
        if (auto r = f.truncate(*valid_end); !r) return r;
        start = *valid_end;
    }
    auto r = f.write_all(bytes.data(), bytes.size());
    if (r) r = sync == SyncKind::Full ? f.full_sync() : f.data_sync();
    if (!r) {
        (void)f.truncate(start);
        valid_end = start;
        return r;
    }
    valid_end = start + bytes.size();
    return {};
}

}  // namespace qmr::io
