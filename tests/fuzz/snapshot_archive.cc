// Snapshot archives: read the manifest, walk every entry, and restore into a
// scratch directory.
//
// A fuzzer cannot forge a SHA-256, so a run of 64 '?' in the input stands for
// the digest of the archive's engine files: it is replaced by that digest
// (same length, so the archive's layout is unchanged) before the restore,
// which lets mutated archives get past the digest check to the writing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "qmr/archive/directory_digest.h"
#include "qmr/archive/snapshot_archive.h"
#include "qmr/archive/tar_reader.h"

using namespace qmr;

namespace {

struct EngineFile {
    std::string rel;
    std::vector<std::uint8_t> data;
};

// The digest a restore computes over the archive's engine files, or nothing
// when the archive cannot be walked.
std::optional<std::string> engine_files_digest(const std::string& path) {
    auto reader = tar::TarReader::open(path);
    if (!reader) return std::nullopt;
    std::vector<EngineFile> files;
    for (;;) {
        auto entry = reader->next();
        if (!entry) return std::nullopt;
        if (!*entry) break;
        if ((*entry)->name == kManifestEntryName || !(*entry)->is_regular_file()) continue;
        auto rel = below_engine_state((*entry)->name);
        if (!rel) continue;
        auto data = read_capped_entry(*reader, 1 << 20);
        if (!data) return std::nullopt;
        files.push_back({std::move(*rel), std::move(*data)});
    }
    std::stable_sort(files.begin(), files.end(),
                     [](const EngineFile& a, const EngineFile& b) { return path_components_less(a.rel, b.rel); });
    DirectoryDigest digest;
    for (const EngineFile& f : files) {
        digest.begin_file(f.rel, f.data.size());
        digest.add_content(f.data.data(), f.data.size());
    }
    return digest.finish_hex();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::ScratchDir dir;
    const std::string archive = dir.file("in.tar");
    std::vector<std::uint8_t> bytes(data, data + size);
    fuzz::write_bytes(archive, bytes.data(), bytes.size());

    (void)read_snapshot_manifest(archive);
    const std::string_view placeholder(
        "????????????????????????????????????????????????????????????????");
    const auto at = std::search(bytes.begin(), bytes.end(), placeholder.begin(), placeholder.end());
    if (at != bytes.end()) {
        if (auto digest = engine_files_digest(archive)) {
            std::copy(digest->begin(), digest->end(), at);
            fuzz::write_bytes(archive, bytes.data(), bytes.size());
        }
    }
    const std::string target = dir.file("restored");
    // The manifest a restore checks is the archive's last manifest.json, the
    // one a listing shows its first: with several they may differ.
    (void)restore_snapshot(archive, target);
    std::size_t beside = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        beside += 1;
        fuzz::check(e.path().filename() == "in.tar" || e.path().filename() == "restored",
                    "a restore writes nothing outside its target");
    }
    fuzz::check(beside <= 2, "a restore writes nothing outside its target");
    return 0;
}
