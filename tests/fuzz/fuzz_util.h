// Shared plumbing of the fuzz targets: a private scratch directory per
// process (on a memory file system when there is one, since every input
// becomes a file), and a hard stop for a broken invariant, which the fuzzer
// reports as a crash.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qmr::fuzz {

// Aborts with the message when cond is false.
inline void check(bool cond, const char* what) {
    if (!cond) {
        std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
        std::abort();
    }
}

// The scratch directory, created on first use and removed at exit.
inline const std::string& scratch_root() {
    static const std::string root = [] {
        std::string base = "/tmp";
        if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') base = t;
        if (std::filesystem::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0) base = "/dev/shm";
        std::string tmpl = base + "/qmr-fuzz-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        static std::string kept;
        kept = tmpl;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(kept, ec);
        });
        return tmpl;
    }();
    return root;
}

// A fresh, empty directory below the scratch root, emptied again when the
// object goes (one per input).
class ScratchDir {
public:
    explicit ScratchDir(const char* name = "d") : path_(scratch_root() + "/" + name) {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes the bytes to path, creating or truncating the file; false when
// that fails (a name the input chose may be taken by a directory).
inline bool try_write_bytes(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return out.good();
}

inline void write_bytes(const std::string& path, const std::uint8_t* data, std::size_t size) {
    check(try_write_bytes(path, data, size), "scratch file written");
}

}  // namespace qmr::fuzz
