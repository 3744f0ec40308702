// The one error type of the storage, retrieval and engine layers.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "qmr/core/io_error.h"

namespace qmr {

// Each kind carries an explicit u8 value, so a kind added at the end leaves the existing numbers
// unchanged.
enum class ErrorKind : std::uint8_t {
    CellNotFound = 0,
    PackNotFound = 1,
    SegmentFull = 2,
    Io = 3,
    Quantization = 4,
    DimensionMismatch = 5,
    WalRecovery = 6,
    Index = 7,
    Governance = 8,
    CapacityExceeded = 9,
    NotASnapshot = 10,
    UnsupportedSnapshotVersion = 11,
    SnapshotCodecMismatch = 12,
    SnapshotIntegrity = 13,
    EmptyCorpus = 14,
    NoQueryKey = 15,
    WriteBufferFlush = 16,
    MalformedTokenMatrix = 17,
    InvalidArgument = 18,
};

// Holds a kind and its finished message; only the static factories can build one, since the
// constructor is private, so every message follows its kind's template.
class EngineError {
public:
    static EngineError CellNotFound(std::uint64_t id);
    static EngineError PackNotFound(std::uint64_t pack_id);
    static EngineError SegmentFull(std::string dir);
    static EngineError Io(const IoError& e);
    static EngineError Quantization(std::string text);
    static EngineError DimensionMismatch(std::uint64_t expected, std::uint64_t got, std::string subject);
    static EngineError WalRecovery(std::string text);
    static EngineError Index(std::string text);
    static EngineError Governance(std::string text);
    static EngineError CapacityExceeded(std::string text);
    static EngineError NotASnapshot(std::string text);
    static EngineError UnsupportedSnapshotVersion(std::uint8_t found, std::uint8_t supported);
    static EngineError SnapshotCodecMismatch(std::string field, std::string snapshot, std::string engine);
    static EngineError SnapshotIntegrity(std::string text);
    static EngineError EmptyCorpus(std::uint64_t owner);
    static EngineError NoQueryKey(std::string text);
    static EngineError WriteBufferFlush(std::uint64_t offset, std::string text);
    static EngineError MalformedTokenMatrix(std::uint64_t n_tokens, std::uint64_t dim, std::uint64_t buffer_len);
    static EngineError InvalidArgument(std::string text);

    ErrorKind kind() const { return kind_; }
    // The kind's template with its fields filled in; what Python callers see.
    const std::string& message() const { return message_; }

    // Defaulted equality compares kind and message text, so two errors of one kind but with
    // different fields are unequal.
    bool operator==(const EngineError&) const = default;

private:
    // Takes the message by value and moves it in, so a factory's concatenated string is not copied
    // again.
    EngineError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    ErrorKind kind_;
    std::string message_;
};

// Every fallible operation of the storage, retrieval and engine layers
// returns this; results must be looked at.
template <class T>
class [[nodiscard]] Result : public std::expected<T, EngineError> {
public:
    using std::expected<T, EngineError>::expected;
    // Lets a plain std::expected carrying EngineError convert implicitly into a Result, by copy or
    // by move.
    Result(const std::expected<T, EngineError>& e) : std::expected<T, EngineError>(e) {}
    Result(std::expected<T, EngineError>&& e) : std::expected<T, EngineError>(std::move(e)) {}
};

// Wraps an error as std::unexpected, so return fail(EngineError::InvalidArgument("...")) converts
// into a Result of any T.
inline std::unexpected<EngineError> fail(EngineError e) { return std::unexpected<EngineError>(std::move(e)); }

}  // namespace qmr
