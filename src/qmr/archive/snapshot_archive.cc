/*
 * Writes an engine directory into a tar snapshot with a JSON manifest that carries the directory's
 * digest. It also restores such a snapshot or reads just its manifest. `write_snapshot` refuses an
 * output path inside the directory, then walks and digests the directory. It writes the manifest
 * entry, then the state entries, into a hidden temporary file, syncs it, and renames it over the
 * output path. `restore_snapshot` reads every kept entry into memory, each one size-capped. It
 * checks the manifest's magic, version, codecs and digest, then the entry names and destinations,
 * and only after all checks writes any file. `read_snapshot_manifest` returns the first manifest
 * entry and ignores the rest of the archive.
 */
#include "qmr/archive/snapshot_archive.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include "qmr/archive/directory_digest.h"
#include "qmr/archive/tar_writer.h"
#include "qmr/storage/file.h"

namespace qmr {

namespace {

// Step by which `read_capped_entry` grows its buffer on each read.
constexpr std::size_t kEntryChunk = 65536;

// Splits off the last component: (parent, name). A bare name's parent is
// the current directory; "/" and "" have none.
std::optional<std::pair<std::string, std::string>> split_parent(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Trailing slashes are trimmed first, so "out/snap.tar/" splits as ("out", "snap.tar").
    if (path.empty() || path == "/") return std::nullopt;
    const std::size_t slash = path.rfind('/');
    // A bare name such as "snap.tar" splits as (".", "snap.tar").
    if (slash == std::string::npos) return std::pair<std::string, std::string>{".", path};
    // "/snap.tar" splits as ("/", "snap.tar"), keeping the root as the parent.
    return std::pair<std::string, std::string>{slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The canonical form of out_path, or of its parent joined with its last
// component when it does not exist yet; the path as given when it has no
// parent; nothing when the parent cannot be resolved either.
std::optional<std::string> resolve_out_path(const std::string& out_path) {
    // An existing path resolves whole, including links in its last component.
    if (auto c = io::canonical_path(out_path)) return *c;
    auto parts = split_parent(out_path);
    if (!parts) return out_path;
    auto parent = io::canonical_path(parts->first);
    // An unresolvable parent gives nullopt, and `write_snapshot` then skips its
    // inside-the-directory check.
    if (!parent) return std::nullopt;
    return io::join_path(*parent, parts->second);
}

// A name for an archive being written beside `name`: hidden, unique within
// the process and between processes, and without the ".tar" extension, so
// checkpoint listings never take a leftover for an archive.
std::string temp_archive_name(const std::string& name) {
    static std::atomic<std::uint64_t> counter{0};
    // The process id separates processes and the atomic counter separates calls within one.
    // "snap.tar" in process 42 gives ".snap.tar.partial-42-0" on the first call.
    return "." + name + ".partial-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

// Whether the canonical path `p` is `dir` or lies below it.
bool starts_with_dir(const std::string& p, const std::string& dir) {
    if (p == dir) return true;
    // The root directory contains every absolute path.
    if (dir == "/") return !p.empty() && p[0] == '/';
    // Requires a '/' right after the prefix, so "/data/eng2" is not counted as inside "/data/eng".
    return p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/';
}

Result<void> write_archive(io::File& out, const std::string& dir, const DirectoryTree& tree,
                           const std::string& manifest_text) {
    tar::TarWriter w(out);
    tar::HeaderBuilder manifest;
    // Fixed mode and a zero mtime, so the manifest header does not depend on when or by whom the
    // snapshot was made.
    manifest.set_mode(0644);
    manifest.set_size(manifest_text.size());
    manifest.set_mtime(0);
    manifest.set_type(tar::TypeFlag::RegularOld);
    const auto* text = reinterpret_cast<const std::uint8_t*>(manifest_text.data());
    // The manifest goes in as the first entry, ahead of the engine state.
    if (auto r = w.append(kManifestEntryName, manifest, {text, manifest_text.size()}); !r) {
        return fail(EngineError::Io(r.error()));
    }
    auto top = io::stat_path(dir);
    if (!top) return fail(EngineError::Io(top.error()));
    // The top state entry carries the stat of `dir` itself. The tree's paths then go under that
    // name in walk order, parents before children.
    if (auto r = w.append_dir(kEngineStateName, *top); !r) return fail(EngineError::Io(r.error()));
    for (const auto& node : tree.nodes) {
        const std::string abs = io::join_path(dir, node.path);
        const std::string name = std::string(kEngineStateName) + "/" + node.path;
        // Each node is stat'ed again at write time. A file removed since the walk makes the write
        // fail.
        auto st = io::stat_path(abs);
        if (!st) return fail(EngineError::Io(st.error()));
        auto r = node.is_dir ? w.append_dir(name, *st) : w.append_file(name, *st, abs);
        if (!r) return fail(EngineError::Io(r.error()));
    }
    if (auto r = w.finish(); !r) return fail(EngineError::Io(r.error()));
    return {};
}

// Parses a manifest text and checks its magic and format version.
Result<SnapshotManifest> decode_manifest(const std::vector<std::uint8_t>& bytes) {
    auto m = SnapshotManifest::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // A parse failure means the archive is not a snapshot, not that it has an unsupported version.
    if (!m) return fail(EngineError::NotASnapshot("manifest parse: " + m.error()));
    if (m->magic != kSnapshotMagic) return fail(EngineError::NotASnapshot("unexpected magic: " + m->magic));
    if (m->format_version != kSnapshotFormatVersion) {
        return fail(EngineError::UnsupportedSnapshotVersion(m->format_version, kSnapshotFormatVersion));
    }
    return std::move(*m);
}

// One restored file: its relative path under the state directory, and its whole content held in
// memory until every check has passed.
struct KeptFile {
    std::string rel;
    std::vector<std::uint8_t> data;
};

// Refuses a destination the restore would reach through something other
// than plain directories, or that is itself neither absent nor a regular
// file: writing through a symbolic link could land outside the target.
Result<void> check_destination(const std::string& target, const std::string& rel) {
    // Builds the destination one component at a time. `lstat` does not follow links, so a link
    // anywhere on the way has the wrong type and is refused. For "a/b", "target/a" must be a
    // directory and "target/a/b" a regular file or absent.
    std::string path = target;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t slash = rel.find('/', pos);
        const bool last = slash == std::string::npos;
        path = io::join_path(path, rel.substr(pos, last ? std::string::npos : slash - pos));
        auto st = io::lstat_path(path);
        if (!st) {
            // Once one component is missing, everything below it will be created new, so there is
            // nothing further to check.
            if (st.error().os_errno() == ENOENT) return {};  // created fresh from here on
            return fail(EngineError::Io(st.error()));
        }
        const auto want = last ? io::FileStat::Type::Regular : io::FileStat::Type::Directory;
        if (st->type != want) {
            return fail(EngineError::Io(
                IoError::invalid_input("refusing to restore through " + path + ": not a plain file or directory")));
        }
        if (last) return {};
        pos = slash + 1;
    }
}

Result<void> write_restored_file(const std::string& target, const KeptFile& f) {
    const std::string dest = io::join_path(target, f.rel);
    const std::size_t slash = f.rel.rfind('/');
    // Missing parent directories are created first. A file at the top level needs none.
    if (slash != std::string::npos) {
        if (auto r = io::create_dir_all(io::join_path(target, f.rel.substr(0, slash))); !r) {
            return fail(EngineError::Io(r.error()));
        }
    }
    // An existing regular file at the destination is truncated and overwritten.
    auto out = io::File::open(dest, io::OpenMode::CreateTruncate);
    if (!out) return fail(EngineError::Io(out.error()));
    if (auto r = out->write_all(f.data.data(), f.data.size()); !r) return fail(EngineError::Io(r.error()));
    return {};
}

}  // namespace

// Takes the part of a tar name below the state directory, dropping empty and "." components. Name
// + "/./a//b" gives "a/b", the bare name gives "", and any other first component gives nullopt.
// ".." is kept here and rejected later by `stays_inside`.
std::optional<std::string> below_engine_state(std::string_view name) {
    const std::size_t slash = name.find('/');
    // With no slash, `substr(0, npos)` is the whole name.
    if (name.substr(0, slash) != kEngineStateName) return std::nullopt;
    std::string rel;
    if (slash == std::string_view::npos) return rel;
    std::size_t pos = slash + 1;
    while (pos <= name.size()) {
        const std::size_t end = std::min(name.find('/', pos), name.size());
        const std::string_view c = name.substr(pos, end - pos);
        if (!c.empty() && c != ".") {
            if (!rel.empty()) rel += '/';
            rel += c;
        }
        pos = end + 1;
    }
    return rel;
}

bool stays_inside(std::string_view rel) {
    // An empty path is refused as well, so a regular file entry named after the state directory
    // itself is never written.
    if (rel.empty() || rel.front() == '/') return false;
    std::size_t pos = 0;
    while (pos <= rel.size()) {
        const std::size_t end = std::min(rel.find('/', pos), rel.size());
        // Any ".." component is refused: "a/../b" fails, while "a..b" passes.
        if (rel.substr(pos, end - pos) == "..") return false;
        pos = end + 1;
    }
    return true;
}

// Reads an entry to its end, growing the buffer a chunk at a time and trimming it to the bytes
// actually read. The size is checked after each read, so an entry of exactly `cap` bytes is
// accepted.
Result<std::vector<std::uint8_t>> read_capped_entry(tar::TarReader& entry, std::uint64_t cap) {
    std::vector<std::uint8_t> data;
    for (;;) {
        const std::size_t old = data.size();
        data.resize(old + kEntryChunk);
        auto got = entry.read(data.data() + old, kEntryChunk);
        if (!got) return fail(EngineError::Io(got.error()));
        data.resize(old + *got);
        if (*got == 0) return data;
        if (data.size() > cap) {
            return fail(EngineError::SnapshotIntegrity("entry exceeds maximum allowed size of " + std::to_string(cap) +
                                                       " bytes"));
        }
    }
}

Result<SnapshotManifest> write_snapshot(const std::string& dir, const std::string& out_path,
                                        std::uint64_t pack_count, std::uint64_t owner_count) {
    const std::optional<std::string> resolved_out = resolve_out_path(out_path);
    auto resolved_dir = io::canonical_path(dir);
    // Refuses only when both paths resolve. Canonical forms catch an output path that reaches the
    // directory through links or "..".
    if (resolved_out && resolved_dir && starts_with_dir(*resolved_out, *resolved_dir)) {
        return fail(EngineError::SnapshotIntegrity("out_path (" + out_path + ") is inside engine_dir (" + dir +
                                                   "); pick a path outside the engine directory"));
    }

    auto tree = walk_directory(dir);
    if (!tree) return fail(tree.error());
    // The digest is taken from the files on disk before the archive is written, and goes into the
    // manifest.
    auto sha = digest_files(dir, sorted_files(*tree));
    if (!sha) return fail(sha.error());

    SnapshotManifest manifest =
        SnapshotManifest::current(snapshot_created_at_now(), SnapshotStats{pack_count, owner_count}, std::move(*sha));
    const std::string text = manifest.to_json();

    // Written whole under a temporary name beside the archive, made durable
    // and only then renamed over out_path: a crash or failure at any point
    // leaves out_path as it was (an older archive there is kept).
    const std::string target = resolved_out.value_or(out_path);
    const auto parts = split_parent(target);
    if (!parts) return fail(EngineError::Io(IoError::invalid_input("no file name in " + out_path)));
    const std::string temp = io::join_path(parts->first, temp_archive_name(parts->second));
    // Exclusive creation fails rather than reuse an existing file of the same name.
    auto out = io::File::open(temp, io::OpenMode::CreateExclusive);
    if (!out) return fail(EngineError::Io(out.error()));
    auto written = write_archive(*out, dir, *tree, text);
    if (written) {
        // The content is made durable before the rename, so the name never points to a partly
        // written archive.
        if (auto r = out->full_sync(); !r) written = fail(EngineError::Io(r.error()));
    }
    // Closed on both paths, before the rename or before the temporary file is removed.
    out->close();
    if (written) {
        if (auto r = io::rename_path(temp, target); !r) written = fail(EngineError::Io(r.error()));
    }
    if (!written) {
        (void)io::remove_file(temp);
        return fail(written.error());
    }
    // Syncing the parent directory makes the rename durable. A failure here is reported even
    // though the archive is already in place.
    if (auto r = io::sync_directory(parts->first); !r) return fail(EngineError::Io(r.error()));
    return manifest;
}

Result<SnapshotManifest> restore_snapshot(const std::string& in_path, const std::string& target_dir) {
    auto reader = tar::TarReader::open(in_path);
    if (!reader) return fail(EngineError::Io(reader.error()));
    std::optional<std::vector<std::uint8_t>> manifest_text;
    std::vector<KeptFile> kept;
    for (;;) {
        auto entry = reader->next();
        if (!entry) return fail(EngineError::Io(entry.error()));
        // An empty optional marks the end of the archive.
        if (!*entry) break;
        // If the archive holds several manifest entries, the last one read is kept.
        if ((*entry)->name == kManifestEntryName) {
            auto data = read_capped_entry(*reader, kManifestCap);
            if (!data) return fail(data.error());
            manifest_text = std::move(*data);
            continue;
        }
        // Directory and link entries are not restored. Directories come from the files' own paths
        // instead.
        if (!(*entry)->is_regular_file()) continue;
        auto rel = below_engine_state((*entry)->name);
        if (!rel) continue;
        auto data = read_capped_entry(*reader, kEngineFileCap);
        if (!data) return fail(data.error());
        kept.push_back(KeptFile{std::move(*rel), std::move(*data)});
    }

    if (!manifest_text) return fail(EngineError::NotASnapshot("manifest.json missing"));
    auto manifest = decode_manifest(*manifest_text);
    if (!manifest) return fail(manifest.error());
    if (manifest->codecs.quantization != kQuantizationCodec) {
        return fail(EngineError::SnapshotCodecMismatch("quantization", manifest->codecs.quantization,
                                                       std::string(kQuantizationCodec)));
    }
    if (manifest->codecs.key != kKeyCodec) {
        return fail(EngineError::SnapshotCodecMismatch("key", manifest->codecs.key, std::string(kKeyCodec)));
    }

    // Sorted as `write_snapshot` sorted them, so the recomputed digest matches. The stable sort
    // keeps duplicate paths in archive order, so the later one is written last and wins.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const KeptFile& a, const KeptFile& b) { return path_components_less(a.rel, b.rel); });
    DirectoryDigest digest;
    for (const KeptFile& f : kept) {
        digest.begin_file(f.rel, f.data.size());
        digest.add_content(f.data.data(), f.data.size());
    }
    const std::string computed = digest.finish_hex();
    // Any change to a kept file's content, length or name makes the digests differ.
    if (computed != manifest->sha256) {
        return fail(EngineError::SnapshotIntegrity("sha256 mismatch: manifest=" + manifest->sha256 +
                                                   ", computed=" + computed));
    }

    // Names were taken as they stand for the digest; none may lead outside
    // the target, and none may be reached through a link already there.
    for (const KeptFile& f : kept) {
        // The names are checked only after the digest so they are hashed exactly as stored. No
        // file is written until every name has passed.
        if (!stays_inside(f.rel)) {
            return fail(EngineError::SnapshotIntegrity("entry name leads outside the target directory: " +
                                                       std::string(kEngineStateName) + "/" + f.rel));
        }
    }
    // Every destination is checked before the first write, so a refusal leaves the target's
    // existing files unchanged.
    for (const KeptFile& f : kept) {
        if (auto r = check_destination(target_dir, f.rel); !r) return fail(r.error());
    }

    if (auto r = io::create_dir_all(target_dir); !r) return fail(EngineError::Io(r.error()));
    for (const KeptFile& f : kept) {
        if (auto r = write_restored_file(target_dir, f); !r) return fail(r.error());
    }
    return std::move(*manifest);
}

Result<SnapshotManifest> read_snapshot_manifest(const std::string& path) {
    auto reader = tar::TarReader::open(path);
    if (!reader) return fail(EngineError::Io(reader.error()));
    for (;;) {
        auto entry = reader->next();
        if (!entry) return fail(EngineError::Io(entry.error()));
        if (!*entry) return fail(EngineError::NotASnapshot("manifest.json missing"));
        // Non-manifest entries are skipped without reading their content, and the first manifest
        // found is decoded.
        if ((*entry)->name != kManifestEntryName) continue;
        auto data = read_capped_entry(*reader, kManifestCap);
        if (!data) return fail(data.error());
        return decode_manifest(*data);
    }
}

}  // namespace qmr
