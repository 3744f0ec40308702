// Checkpoint listings: a repository tree built from the input, listed whole
// and per label.
//
// The input is a series of files, each [u8 name length][name][u16 LE data
// length][data]; a name "label/file" puts the file in a label directory, a
// name without '/' puts it in the root. Names that would leave the root are
// skipped.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "qmr/engine/checkpoint.h"

using namespace qmr;

namespace {

// A component is plain when it is non-empty, not "." or "..", and has no NUL byte, so it names an
// entry directly inside its parent.
bool plain_component(std::string_view c) {
    return !c.empty() && c != "." && c != ".." && c.find('\0') == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::ScratchDir dir;
    const std::string root = dir.file("root");
    std::filesystem::create_directories(root);
    std::set<std::string> labels;
    std::size_t pos = 0;
    // At most 16 files are built per input, which bounds the work of one run.
    for (int files = 0; files < 16 && pos < size; ++files) {
        const std::size_t name_len = data[pos++];
        // The name and the two length bytes must fit in what is left: with 3 bytes left and
        // name_len 2, it needs 4, so parsing stops.
        if (size - pos < name_len + 2) break;
        const std::string name(reinterpret_cast<const char*>(data + pos), name_len);
        pos += name_len;
        // The little-endian length is clamped to the remaining data: bytes 0x10 0x00 with 5 data
        // bytes left give 5, not 16.
        const std::size_t len = std::min<std::size_t>(data[pos] | (std::size_t{data[pos + 1]} << 8), size - pos - 2);
        pos += 2;
        const std::size_t slash = name.find('/');
        const std::string label = slash == std::string::npos ? "" : name.substr(0, slash);
        const std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
        // The part after the first slash must itself be plain, so "a/b/c" is skipped rather than
        // nested.
        if (!plain_component(file) || file.find('/') != std::string::npos) continue;
        // A leading slash as in "/x" gives an empty label, which fails here, so only names without
        // a slash land in the root.
        if (slash != std::string::npos && !plain_component(label)) continue;
        std::string path = root;
        if (!label.empty()) {
            path += "/" + label;
            std::error_code ec;
            std::filesystem::create_directories(path, ec);
            // Creation can fail when an earlier file already took the label's name; the file is
            // then skipped and the label not recorded.
            if (ec) continue;
            labels.insert(label);
        }
        (void)fuzz::try_write_bytes(path + "/" + file, data + pos, len);
        pos += len;
    }

    const CheckpointRepository repo(root);
    auto all = repo.list(std::nullopt);
    for (const std::string& label : labels) {
        auto one = repo.list(label);
        auto latest = repo.latest(label);
        // For each label, list and latest must either both succeed or both fail.
        fuzz::check(one.has_value() == latest.has_value(), "latest fails exactly when the listing does");
        // When the whole listing fails, a label's results are only checked against each other.
        if (!all) continue;
        fuzz::check(one.has_value(), "a label of a listable repository lists");
        std::size_t in_all = 0;
        // A bool adds as 0 or 1, counting the whole listing's entries with this label.
        for (const CheckpointEntry& e : *all) in_all += e.label == label;
        fuzz::check(one->size() == in_all, "a label lists what the whole listing holds of it");
        for (std::size_t i = 1; i < one->size(); ++i) {
            fuzz::check((*one)[i - 1].seq <= (*one)[i].seq, "a label's checkpoints come by number");
        }
        // latest holds an optional checkpoint: present exactly when the label lists something.
        fuzz::check(one->empty() == !latest->has_value(), "latest exists exactly when the label has checkpoints");
        if (!one->empty()) fuzz::check((*latest)->path == one->back().path, "latest is the last listed");
    }
    return 0;
}
