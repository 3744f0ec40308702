/*
 * Builds every EngineError kind from its factory: each one pairs its ErrorKind with a fixed prefix
 * and fills the caller's numbers and text into it. Numbers go through num, so they print in
 * decimal, and text is appended as given. The constructor is private, so these factories are the
 * only place a message is worded.
 */
#include "qmr/core/engine_error.h"

namespace qmr {

namespace {
// Decimal text with no padding or separators, e.g. 1234567 gives "1234567".
std::string num(std::uint64_t v) { return std::to_string(v); }
}  // namespace

EngineError EngineError::CellNotFound(std::uint64_t id) {
    return {ErrorKind::CellNotFound, "cell not found: " + num(id)};
}
EngineError EngineError::PackNotFound(std::uint64_t pack_id) {
    return {ErrorKind::PackNotFound, "pack not found: " + num(pack_id)};
}
EngineError EngineError::SegmentFull(std::string dir) {
    return {ErrorKind::SegmentFull, "segment full: cannot append to segment at " + dir};
}
EngineError EngineError::Io(const IoError& e) {
    // The message embeds the IoError's own to_string text after the prefix.
    return {ErrorKind::Io, "storage I/O error: " + e.to_string()};
}
EngineError EngineError::Quantization(std::string text) {
    return {ErrorKind::Quantization, "quantization error: " + text};
}
EngineError EngineError::DimensionMismatch(std::uint64_t expected, std::uint64_t got, std::string subject) {
    // For expected=768, got=512 and subject "query" the message is "dimension mismatch: expected
    // 768, got 512 for query".
    return {ErrorKind::DimensionMismatch,
            "dimension mismatch: expected " + num(expected) + ", got " + num(got) + " for " + subject};
}
EngineError EngineError::WalRecovery(std::string text) {
    return {ErrorKind::WalRecovery, "WAL recovery failed: " + text};
}
EngineError EngineError::Index(std::string text) { return {ErrorKind::Index, "index error: " + text}; }
EngineError EngineError::Governance(std::string text) {
    return {ErrorKind::Governance, "governance error: " + text};
}
EngineError EngineError::CapacityExceeded(std::string text) {
    return {ErrorKind::CapacityExceeded, "capacity exceeded: " + text};
}
EngineError EngineError::NotASnapshot(std::string text) {
    return {ErrorKind::NotASnapshot, "not a Quillmere snapshot: " + text};
}
// The uint8_t versions widen to uint64_t in num, so version 3 prints as "3" rather than as a raw
// character.
EngineError EngineError::UnsupportedSnapshotVersion(std::uint8_t found, std::uint8_t supported) {
    return {ErrorKind::UnsupportedSnapshotVersion,
            "unsupported snapshot format version " + num(found) + ", supported: " + num(supported)};
}
EngineError EngineError::SnapshotCodecMismatch(std::string field, std::string snapshot, std::string engine) {
    return {ErrorKind::SnapshotCodecMismatch,
            "snapshot codec mismatch for " + field + ": snapshot=" + snapshot + ", engine=" + engine};
}
EngineError EngineError::SnapshotIntegrity(std::string text) {
    return {ErrorKind::SnapshotIntegrity, "snapshot integrity check failed: " + text};
}
EngineError EngineError::EmptyCorpus(std::uint64_t owner) {
    // The owner id is the only variable part; the rest of the sentence is fixed.
    return {ErrorKind::EmptyCorpus,
            "empty corpus for owner " + num(owner) + ": no packs have ever been stored for this owner"};
}
EngineError EngineError::NoQueryKey(std::string text) {
    return {ErrorKind::NoQueryKey, "no query key produced: " + text};
}
EngineError EngineError::WriteBufferFlush(std::uint64_t offset, std::string text) {
    return {ErrorKind::WriteBufferFlush, "write buffer flush failed at offset " + num(offset) + ": " + text};
}
EngineError EngineError::MalformedTokenMatrix(std::uint64_t n_tokens, std::uint64_t dim, std::uint64_t buffer_len) {
    // All three sizes appear in the text, e.g. "n_tokens=4, dim=128, buffer_len=500".
    return {ErrorKind::MalformedTokenMatrix, "empty or malformed token matrix: n_tokens=" + num(n_tokens) +
                                                 ", dim=" + num(dim) + ", buffer_len=" + num(buffer_len)};
}
EngineError EngineError::InvalidArgument(std::string text) {
    return {ErrorKind::InvalidArgument, "invalid argument: " + text};
}

}  // namespace qmr
