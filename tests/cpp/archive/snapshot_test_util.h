// Helpers for the snapshot and checkpoint tests: hand-made archives, their
// digests, and GNU tar run on what the engine writes.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "qmr/archive/directory_digest.h"
#include "qmr/archive/snapshot_manifest.h"
#include "qmr/archive/tar_writer.h"
#include "qmr/storage/file.h"

namespace qmr::test {

struct TarItem {
    std::string name;
    std::string data;
    tar::TypeFlag type = tar::TypeFlag::Regular;
};

// Writes an archive of the given entries, in order, with valid headers.
inline void write_tar(const std::string& path, const std::vector<TarItem>& items) {
    auto f = io::File::open(path, io::OpenMode::CreateTruncate);
    ASSERT_TRUE(f);
    tar::TarWriter w(*f);
    for (const auto& it : items) {
        tar::HeaderBuilder h;
        h.set_mode(0644);
        h.set_size(it.data.size());
        h.set_mtime(0);
        h.set_type(it.type);
        const auto* p = reinterpret_cast<const std::uint8_t*>(it.data.data());
        ASSERT_TRUE(w.append(it.name, h, {p, it.data.size()}));
    }
    ASSERT_TRUE(w.finish());
}

// The digest restore computes over engine files given as (relative path,
// content), sorted component by component.
inline std::string digest_of(std::vector<std::pair<std::string, std::string>> files) {
    std::stable_sort(files.begin(), files.end(),
                     [](const auto& a, const auto& b) { return path_components_less(a.first, b.first); });
    DirectoryDigest d;
    for (const auto& [rel, data] : files) {
        d.begin_file(rel, data.size());
        d.add_content(data.data(), data.size());
    }
    return d.finish_hex();
}

// A well-formed manifest for the given engine files.
inline SnapshotManifest manifest_for(const std::vector<std::pair<std::string, std::string>>& files) {
    return SnapshotManifest::current("@1700000000", SnapshotStats{1, 1}, digest_of(files));
}

// manifest.json followed by the files under engine_state.
inline void write_snapshot_tar(const std::string& path, const SnapshotManifest& m,
                               const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<TarItem> items{{"manifest.json", m.to_json(), tar::TypeFlag::RegularOld}};
    for (const auto& [rel, data] : files) items.push_back({"engine_state/" + rel, data});
    write_tar(path, items);
}

// Runs a shell command; returns its exit status and standard output.
inline std::pair<int, std::string> run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return {-1, out};
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    return {::pclose(p), out};
}

}  // namespace qmr::test
