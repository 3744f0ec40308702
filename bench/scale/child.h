// Running one measurement in a child process: each open starts from a fresh
// address space, so its time and resident memory are its own.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace qmr::bench {

// Runs fn in a forked child and returns the numbers it produced. A child
// that fails (non-zero exit, a signal, short output) ends the benchmark.
inline std::vector<double> run_in_child(const std::function<std::vector<double>()>& fn) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        ::close(fds[0]);
        const std::vector<double> out = fn();
        const std::size_t n = out.size();
        bool ok = ::write(fds[1], &n, sizeof n) == static_cast<ssize_t>(sizeof n);
        const std::size_t bytes = n * sizeof(double);
        ok = ok && (n == 0 || ::write(fds[1], out.data(), bytes) == static_cast<ssize_t>(bytes));
        std::fflush(nullptr);
        ::_exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    std::size_t n = 0;
    std::vector<double> out;
    bool ok = ::read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n);
    if (ok) {
        out.resize(n);
        std::size_t got = 0;
        char* dst = reinterpret_cast<char*>(out.data());
        while (got < n * sizeof(double)) {
            const ssize_t r = ::read(fds[0], dst + got, n * sizeof(double) - got);
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        ok = got == n * sizeof(double);
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "scale bench: a measurement child failed\n");
        std::exit(1);
    }
    return out;
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); 0 when absent.
inline double proc_status_bytes(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::strtod(line.c_str() + field.size() + 1, nullptr) * 1024.0;
    }
    return 0.0;
}

}  // namespace qmr::bench
