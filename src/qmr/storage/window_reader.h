// Reads a file front to back through a window of a fixed size, so that a
// pass over many small records costs one system call per window rather
// than one per record, and memory for one window rather than the file.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qmr/core/io_error.h"
#include "qmr/storage/file.h"

namespace qmr {

class WindowReader {
public:
    // Over the first `length` bytes of `f`, `window` bytes read at a time.
    WindowReader(io::File& f, std::uint64_t length, std::size_t window)
        : f_(f), length_(length), window_(window) {}

    // The bytes [pos, pos + n), which must lie inside the file; valid until
    // the next call. A window starts at the first byte asked for outside the
    // last one, and holds at least n bytes.
    IoResult<const std::uint8_t*> at(std::uint64_t pos, std::size_t n) {
        if (pos < start_ || pos + n > start_ + buf_.size()) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(std::max(n, window_), length_ - pos));
            buf_.resize(want);
            if (auto r = f_.read_exact_at(buf_.data(), want, pos); !r) {
                buf_.clear();
                return io_fail(r.error());
            }
            start_ = pos;
        }
        return buf_.data() + (pos - start_);
    }

private:
    io::File& f_;
    std::uint64_t length_;
    std::size_t window_;
    std::uint64_t start_ = 0;
    std::vector<std::uint8_t> buf_;
};

}  // namespace qmr
