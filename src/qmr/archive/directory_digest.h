// The engine directory as a snapshot sees it: its regular files at any
// depth (symbolic links followed), their order, and the SHA-256 digest over
// them that a snapshot's manifest carries.
//
// Each file is fed to the digest as its relative path ("/"-separated), one
// zero byte, its length as a little-endian u64, then its content; files are
// taken sorted component by component, so "a/b" comes before "a.b".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qmr/core/engine_error.h"
#include "qmr/archive/sha256.h"

namespace qmr {

// Relative paths compared component by component, each component as bytes.
bool path_components_less(std::string_view a, std::string_view b);

// The directories and regular files below a directory, as relative paths,
// parents before children. Symbolic links are followed; anything that is
// neither a directory nor a regular file (a dangling link, a socket) is
// left out. A directory reached again through a link below itself is an
// Io error, as is any directory or entry that cannot be read.
struct DirectoryTree {
    struct Node {
        std::string path;
        bool is_dir;
    };
    std::vector<Node> nodes;  // each directory before what it holds
};
Result<DirectoryTree> walk_directory(const std::string& dir);

// The tree's regular files, sorted component by component.
std::vector<std::string> sorted_files(const DirectoryTree& tree);

// The regular files below `dir`, sorted component by component.
Result<std::vector<std::string>> collect_files(const std::string& dir);

class DirectoryDigest {
public:
    // Starts a file: its path, the zero byte and its length. Exactly
    // `length` bytes of content must follow.
    void begin_file(std::string_view rel_path, std::uint64_t length);
    void add_content(const void* data, std::size_t n) { sha_.update(data, n); }
    // Feeds a file of `dir` whole, read in chunks.
    Result<void> add_file(const std::string& dir, const std::string& rel_path);
    std::string finish_hex() { return Sha256::hex(sha_.finish()); }

private:
    Sha256 sha_;
};

// The digest of the given files of `dir`, in the given order.
Result<std::string> digest_files(const std::string& dir, const std::vector<std::string>& sorted_files);

}  // namespace qmr
