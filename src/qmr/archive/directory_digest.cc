/*
 * Lists an engine directory's regular files and hashes them into one SHA-256 digest. `Walker`
 * recurses through the tree, following links and sorting each listing. `sorted_files` then orders
 * the regular files component by component. `digest_files` feeds them in that order through
 * `DirectoryDigest::add_file`, which calls `begin_file` once and then `add_content` chunk by
 * chunk. That order is what makes the digest reproducible.
 */
#include "qmr/archive/directory_digest.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "qmr/storage/endian.h"
#include "qmr/storage/file.h"

namespace qmr {

namespace {

// Upper bound on the read buffer in `add_file`, so a large file never needs to be held in memory
// whole.
constexpr std::size_t kReadChunk = 65536;

// The next component of `p` from `pos` on, moving `pos` past it.
std::string_view next_component(std::string_view p, std::size_t& pos) {
    // `find` returns npos when no slash is left, and `min` clamps that to the end of the path.
    const std::size_t end = std::min(p.find('/', pos), p.size());
    std::string_view c = p.substr(pos, end - pos);
    // `pos` may end one past `p.size()`, which is how callers know the path is used up. For "a/b":
    // "a" leaves pos 2, then "b" leaves pos 4, which is greater than 3.
    pos = end + 1;
    return c;
}

// `tree` collects nodes in walk order. `ancestors` holds (device, inode) pairs of the directories
// on the current path only.
struct Walker {
    DirectoryTree tree;
    // The directories on the current path, to stop at a link that leads
    // back up (which would otherwise recurse until the path is too long).
    std::set<std::pair<std::uint64_t, std::uint64_t>> ancestors;

    Result<void> walk(const std::string& abs, const std::string& rel) {
        auto names = io::list_dir(abs);
        if (!names) return fail(EngineError::Io(names.error()));
        // Each listing is sorted bytewise, so the walk order does not depend on the order the file
        // system lists entries in.
        std::sort(names->begin(), names->end());
        for (const std::string& name : *names) {
            const std::string child_abs = io::join_path(abs, name);
            const std::string child_rel = rel.empty() ? name : rel + "/" + name;
            auto st = io::stat_path(child_abs);
            if (!st) {
                // A link that leads nowhere contributes nothing.
                const int e = st.error().os_errno();
                // `stat_path` follows links. A dangling link (ENOENT) or a link chain too deep to
                // follow (ELOOP) is skipped, and any other stat error fails the whole walk.
                if (e == ENOENT || e == ELOOP) continue;
                return fail(EngineError::Io(st.error()));
            }
            // Entries that are neither regular files nor directories, such as sockets or FIFOs,
            // match neither branch and are left out.
            if (st->type == io::FileStat::Type::Regular) {
                tree.nodes.push_back({child_rel, false});
            } else if (st->type == io::FileStat::Type::Directory) {
                const std::pair<std::uint64_t, std::uint64_t> id{st->dev, st->ino};
                // The insert fails when this directory is already on the current path, which means
                // a link leads back up to an ancestor.
                if (!ancestors.insert(id).second) {
                    return fail(EngineError::Io(IoError::other("file system loop found: " + child_abs)));
                }
                tree.nodes.push_back({child_rel, true});
                if (auto r = walk(child_abs, child_rel); !r) return r;
                // Removed once its subtree is done, so a directory reached again through a link in
                // a sibling branch is walked again rather than reported as a loop.
                ancestors.erase(id);
            }
        }
        return {};
    }
};

}  // namespace

// Splitting on "/" makes "a/b" sort before "a.b". "a" < "a.b", even though the byte '/' (0x2F) is
// greater than '.' (0x2E) in a plain string compare.
bool path_components_less(std::string_view a, std::string_view b) {
    std::size_t pa = 0;
    std::size_t pb = 0;
    // Stops as soon as either path runs out. For "a" against "a/b", the first components match, pa
    // becomes 2 > 1 while pb is 2 <= 3, so "a" comes first. Two equal paths give false.
    while (pa <= a.size() && pb <= b.size()) {
        const std::string_view ca = next_component(a, pa);
        const std::string_view cb = next_component(b, pb);
        if (ca != cb) return ca < cb;
    }
    // One is a prefix of the other: the shorter path first.
    return pa > a.size() && pb <= b.size();
}

Result<DirectoryTree> walk_directory(const std::string& dir) {
    Walker w;
    auto top = io::stat_path(dir);
    if (!top) return fail(EngineError::Io(top.error()));
    // The top directory is an ancestor too, so a link back to `dir` itself is caught.
    w.ancestors.insert({top->dev, top->ino});
    if (auto r = w.walk(dir, ""); !r) return fail(r.error());
    return std::move(w.tree);
}

std::vector<std::string> sorted_files(const DirectoryTree& tree) {
    std::vector<std::string> files;
    for (const auto& node : tree.nodes) {
        if (!node.is_dir) files.push_back(node.path);
    }
    // Sorting here gives the digest its defined order, whatever order the tree's nodes arrive in.
    std::sort(files.begin(), files.end(),
              [](const std::string& a, const std::string& b) { return path_components_less(a, b); });
    return files;
}

Result<std::vector<std::string>> collect_files(const std::string& dir) {
    auto tree = walk_directory(dir);
    if (!tree) return fail(tree.error());
    return sorted_files(*tree);
}

// The zero byte ends the path, so its bytes cannot run into the length. Path "ab" with length 5 is
// fed as 'a' 'b' 00, then 05 followed by seven 00 bytes.
void DirectoryDigest::begin_file(std::string_view rel_path, std::uint64_t length) {
    sha_.update(rel_path.data(), rel_path.size());
    const std::uint8_t zero = 0;
    sha_.update(&zero, 1);
    std::uint8_t len[8];
    io::store_le<std::uint64_t>(len, length);
    sha_.update(len, sizeof len);
}

Result<void> DirectoryDigest::add_file(const std::string& dir, const std::string& rel_path) {
    auto f = io::File::open(io::join_path(dir, rel_path), io::OpenMode::Read);
    if (!f) return fail(EngineError::Io(f.error()));
    auto size = f->size();
    if (!size) return fail(EngineError::Io(size.error()));
    begin_file(rel_path, *size);
    // The buffer holds at most `kReadChunk` bytes. An empty file gets a zero-sized buffer and
    // skips the loop, but its header is still hashed.
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(*size, kReadChunk)));
    // A 150000-byte file is read as 65536, then 65536, then 18928 bytes. If the file yields fewer
    // bytes than its size, `read_exact` fails and so does the digest.
    for (std::uint64_t left = *size; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        if (auto r = f->read_exact(chunk.data(), n); !r) return fail(EngineError::Io(r.error()));
        add_content(chunk.data(), n);
        left -= n;
    }
    return {};
}

// Files are hashed in the order given, so callers must pass `sorted_files` output to get a
// snapshot's digest.
Result<std::string> digest_files(const std::string& dir, const std::vector<std::string>& sorted_files) {
    DirectoryDigest digest;
    for (const std::string& rel : sorted_files) {
        if (auto r = digest.add_file(dir, rel); !r) return fail(r.error());
    }
    return digest.finish_hex();
}

}  // namespace qmr
