// Snapshot archives: read the manifest, walk every entry, restore into a
// scratch directory, and open an engine over what was restored (with a graph
// threshold low enough that its graph file is read too) and read from it.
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
#include "qmr/engine/engine.h"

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
    const bool restored = restore_snapshot(archive, target).has_value();
    std::size_t beside = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        beside += 1;
        fuzz::check(e.path().filename() == "in.tar" || e.path().filename() == "restored",
                    "a restore writes nothing outside its target");
    }
    fuzz::check(beside <= 2, "a restore writes nothing outside its target");
    if (!restored) return 0;
    auto engine = Engine::open(target, std::nullopt, 2);
    if (!engine) return 0;
    const std::vector<float> query{1.0f, -1.0f, 0.5f, 0.25f};
    (void)engine->mem_read_pack(query, 4, std::nullopt);
    (void)engine->mem_read(query, 4, std::nullopt);
    return 0;
}
