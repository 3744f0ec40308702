// Plain I/O errors, as the stores report them before the engine wraps them.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace qmr {

class IoError {
public:
    enum class Kind {
        Os,             // an operating-system failure, carrying errno
        InvalidData,    // the file's content is damaged or not ours
        InvalidInput,   // the caller's data cannot be stored
        UnexpectedEof,  // "failed to fill whole buffer"
        WriteZero,      // "failed to write whole buffer"
        Other,
    };

    static IoError os(int errnum);
    static IoError invalid_data(std::string msg) { return IoError(Kind::InvalidData, 0, std::move(msg)); }
    static IoError invalid_input(std::string msg) { return IoError(Kind::InvalidInput, 0, std::move(msg)); }
    static IoError unexpected_eof() { return IoError(Kind::UnexpectedEof, 0, "failed to fill whole buffer"); }
    static IoError write_zero() { return IoError(Kind::WriteZero, 0, "failed to write whole buffer"); }
    static IoError other(std::string msg) { return IoError(Kind::Other, 0, std::move(msg)); }

    Kind kind() const { return kind_; }
    int os_errno() const { return errno_; }
    // For an OS failure: "{system text} (os error {n})"; otherwise the
    // store's own message.
    std::string to_string() const;

    bool operator==(const IoError&) const = default;

private:
    IoError(Kind kind, int errnum, std::string msg) : kind_(kind), errno_(errnum), msg_(std::move(msg)) {}
    Kind kind_;
    int errno_;
    std::string msg_;
};

// Every store operation returns this; results must be looked at.
template <class T>
class [[nodiscard]] IoResult : public std::expected<T, IoError> {
public:
    using std::expected<T, IoError>::expected;
    IoResult(const std::expected<T, IoError>& e) : std::expected<T, IoError>(e) {}
    IoResult(std::expected<T, IoError>&& e) : std::expected<T, IoError>(std::move(e)) {}
};

inline std::unexpected<IoError> io_fail(IoError e) { return std::unexpected<IoError>(std::move(e)); }

}  // namespace qmr
