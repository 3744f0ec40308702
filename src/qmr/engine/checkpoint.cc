#include "qmr/engine/checkpoint.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "qmr/core/decimal.h"
#include "qmr/core/utf8.h"
#include "qmr/archive/directory_digest.h"
#include "qmr/archive/snapshot_archive.h"
#include "qmr/storage/file.h"

namespace qmr {

namespace {

// The sequence number of an archive's file name: stem and extension split
// at the last "." (a name starting with "." and holding no other is all
// stem, ".." has no stem), the extension "tar", the stem a u32.
std::optional<std::uint32_t> archive_seq(const std::string& name) {
    if (name == "..") return std::nullopt;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;  // no extension
    const std::string_view stem = std::string_view(name).substr(0, dot);
    if (std::string_view(name).substr(dot + 1) != "tar" || !is_valid_utf8(stem)) return std::nullopt;
    return parse_u32_decimal(stem);
}

// A name for an archive being saved as number `seq`: hidden, unique within
// the process and between processes, and without the ".tar" extension, so
// listings never take it (nor a leftover of a crash) for an archive.
std::string staging_name(std::uint32_t seq) {
    static std::atomic<std::uint64_t> counter{0};
    return "." + CheckpointRepository::archive_name(seq) + ".saving-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter.fetch_add(1));
}

bool is_plain_label(const std::string& label) {
    return !label.empty() && label != "." && label != ".." && label.find('/') == std::string::npos &&
           label.find('\0') == std::string::npos;
}

}  // namespace

std::string CheckpointRepository::archive_name(std::uint32_t seq) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u.tar", static_cast<unsigned>(seq));
    return buf;
}

Result<std::uint32_t> CheckpointRepository::next_seq(const std::string& label_dir, const std::string& label) {
    if (!io::stat_path(label_dir)) return 1;
    auto entries = label_entries(label_dir);
    if (!entries) return fail(entries.error());
    if (entries->empty()) return 1;
    const std::uint32_t top = entries->back().first;
    // The next number would wrap to an existing archive's.
    if (top == UINT32_MAX) {
        return fail(EngineError::CapacityExceeded("checkpoint numbers of label " + label + " are used up"));
    }
    return top + 1;
}

Result<std::vector<std::pair<std::uint32_t, std::string>>> CheckpointRepository::label_entries(
    const std::string& dir) {
    auto names = io::list_dir(dir);
    if (!names) return fail(EngineError::Io(names.error()));
    std::vector<std::pair<std::uint32_t, std::string>> out;
    for (const std::string& name : *names) {
        if (auto seq = archive_seq(name)) out.emplace_back(*seq, io::join_path(dir, name));
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

Result<CheckpointEntry> CheckpointRepository::save(Engine& engine, const std::string& label) const {
    // A label with a separator or a parent-directory name would put the
    // archive outside the root, where listing never looks.
    if (!is_plain_label(label)) {
        return fail(EngineError::InvalidArgument("checkpoint label must be a single directory name: " + label));
    }
    const std::string label_dir = io::join_path(root_, label);
    if (auto r = io::create_dir_all(label_dir); !r) return fail(EngineError::Io(r.error()));
    auto seq = next_seq(label_dir, label);
    if (!seq) return fail(seq.error());
    // Written under a name of its own, then given its number only where no
    // archive is: saves under one label at once (other engines, threads or
    // processes) may pick one number, and the later save would replace the
    // earlier one's archive. One that finds its number taken takes the next.
    const std::string staging = io::join_path(label_dir, staging_name(*seq));
    auto manifest = engine.snapshot(staging);
    if (!manifest) {
        // Best effort, as below: a failed sync of the directory after the
        // snapshot's rename leaves the whole archive under the staging name.
        (void)io::remove_file(staging);
        return fail(manifest.error());
    }
    std::string path;
    for (;;) {
        path = io::join_path(label_dir, archive_name(*seq));
        auto moved = io::rename_no_replace(staging, path);
        if (moved) break;
        // Removing the staged archive is best effort: its name is never listed.
        if (moved.error().os_errno() != EEXIST) {
            (void)io::remove_file(staging);
            return fail(EngineError::Io(moved.error()));
        }
        seq = next_seq(label_dir, label);
        if (!seq) {
            (void)io::remove_file(staging);
            return fail(seq.error());
        }
    }
    if (auto r = io::sync_directory(label_dir); !r) return fail(EngineError::Io(r.error()));
    return CheckpointEntry{label, *seq, path, std::move(*manifest)};
}

Result<std::vector<CheckpointEntry>> CheckpointRepository::list(const std::optional<std::string>& label) const {
    std::vector<CheckpointEntry> out;
    if (!io::stat_path(root_)) return out;
    auto names = io::list_dir(root_);
    if (!names) return fail(EngineError::Io(names.error()));
    std::vector<std::string> dirs;
    for (const std::string& name : *names) {
        if (label && (!is_valid_utf8(name) || name != *label)) continue;
        auto is_dir = io::is_directory(io::join_path(root_, name));
        if (is_dir && *is_dir) dirs.push_back(name);
    }
    std::sort(dirs.begin(), dirs.end(),
              [](const std::string& a, const std::string& b) { return path_components_less(a, b); });
    for (const std::string& name : dirs) {
        const std::string dir = io::join_path(root_, name);
        if (!is_valid_utf8(name)) {
            return fail(EngineError::SnapshotIntegrity("non-UTF8 checkpoint label directory: " + dir));
        }
        auto entries = label_entries(dir);
        if (!entries) return fail(entries.error());
        for (auto& [seq, path] : *entries) {
            auto manifest = read_snapshot_manifest(path);
            if (!manifest) return fail(manifest.error());
            out.push_back(CheckpointEntry{name, seq, std::move(path), std::move(*manifest)});
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const CheckpointEntry& a, const CheckpointEntry& b) {
        return a.label != b.label ? a.label < b.label : a.seq < b.seq;
    });
    return out;
}

Result<std::optional<CheckpointEntry>> CheckpointRepository::latest(const std::string& label) const {
    auto entries = list(label);
    if (!entries) return fail(entries.error());
    if (entries->empty()) return std::optional<CheckpointEntry>();
    return std::optional<CheckpointEntry>(std::move(entries->back()));
}

Result<Engine> CheckpointRepository::restore_latest(const std::string& label, const std::string& target_dir) const {
    auto entry = latest(label);
    if (!entry) return fail(entry.error());
    if (!*entry) return fail(EngineError::SnapshotIntegrity("no checkpoint found for label " + label));
    return Engine::restore_from((*entry)->path, target_dir);
}

}  // namespace qmr
