// Looks for a secret left behind in the writable memory of this process or of a daemon
// it started, for the tests that check secrets are wiped before their memory is
// released. The secret is kept inverted by the tests, so the search itself leaves no
// copy of it behind.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace vmk_test {

// An inverted marker of 32 bytes, a different one for every seed, step and salt (a test
// and the case it runs).
inline std::vector<uint8_t> inverted_marker(uint8_t seed, unsigned step, uint32_t salt = 0) {
    std::vector<uint8_t> m(32);
    for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(seed ^ (i * step + salt));
    return m;
}

// The secret of an inverted marker, written into out (n bytes).
inline void uninvert(const std::vector<uint8_t>& inverted, void* out) {
    auto* p = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < inverted.size(); ++i) p[i] = static_cast<uint8_t>(~inverted[i]);
}

// The /proc folder of a process: this one for pid 0.
inline std::string proc_folder(pid_t pid) { return pid ? "/proc/" + std::to_string(pid) : "/proc/self"; }

// Whether the writable memory of process pid (0: this one) can be searched: another
// process's only by its parent or a privileged user.
inline bool memory_searchable(pid_t pid) {
    const int mem = ::open((proc_folder(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0) return false;
    ::close(mem);
    return true;
}

// The addresses in the writable memory of process pid (0: this one) that hold the secret
// whose bytes, inverted, are inverted.
inline std::vector<uintptr_t> plaintext_places(const std::vector<uint8_t>& inverted, pid_t pid = 0) {
    std::vector<uintptr_t> places;
    std::ifstream maps(proc_folder(pid) + "/maps");
    const int mem = ::open((proc_folder(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0) return places;
    std::vector<uint8_t> chunk(1 << 20);
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long start = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 || perms[0] != 'r' || perms[1] != 'w')
            continue;
        for (unsigned long at = start; at < end; at += chunk.size() - inverted.size()) {
            const size_t want = std::min<unsigned long>(chunk.size(), end - at);
            const ssize_t got = ::pread(mem, chunk.data(), want, static_cast<off_t>(at));
            if (got < static_cast<ssize_t>(inverted.size())) break;
            for (ssize_t i = 0; i + static_cast<ssize_t>(inverted.size()) <= got; ++i) {
                size_t k = 0;
                while (k < inverted.size() && static_cast<uint8_t>(~chunk[i + k]) == inverted[k]) ++k;
                if (k == inverted.size()) places.push_back(at + static_cast<uintptr_t>(i));
            }
            if (want < chunk.size()) break;
        }
    }
    // What was read holds every copy found; it must not count as one at the next search.
    explicit_bzero(chunk.data(), chunk.size());
    ::close(mem);
    return places;
}

// Counts the places in this process's writable memory that hold the secret whose bytes,
// inverted, are inverted.
inline size_t plaintext_copies(const std::vector<uint8_t>& inverted) { return plaintext_places(inverted).size(); }

// Where each address lies, one line each: the mapping that holds it and the offset into
// it, and the threads whose stack pointer is in that mapping, for a search that failed.
inline std::string describe_places(const std::vector<uintptr_t>& places, pid_t pid = 0) {
    struct THREAD {
        std::string tid;
        uintptr_t sp;
    };
    std::vector<THREAD> threads;
    if (DIR* d = ::opendir((proc_folder(pid) + "/task").c_str())) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream f(proc_folder(pid) + "/task/" + e->d_name + "/syscall");
            std::string word, last_but_one, last;
            while (f >> word) {
                last_but_one = last;
                last = word;
            }
            if (!last_but_one.empty()) threads.push_back({e->d_name, std::strtoul(last_but_one.c_str(), nullptr, 16)});
        }
        ::closedir(d);
    }
    std::string out;
    for (const uintptr_t at : places) {
        std::ifstream maps(proc_folder(pid) + "/maps");
        std::string line, found = "(no mapping)";
        uintptr_t start = 0, end = 0;
        while (std::getline(maps, line)) {
            unsigned long s = 0, e = 0;
            if (std::sscanf(line.c_str(), "%lx-%lx", &s, &e) == 2 && at >= s && at < e) {
                found = line;
                start = s;
                end = e;
                break;
            }
        }
        char head[64];
        std::snprintf(head, sizeof head, "0x%lx +0x%lx: ", static_cast<unsigned long>(at),
                      static_cast<unsigned long>(at - start));
        out += head + found;
        for (const THREAD& t : threads)
            if (t.sp >= start && t.sp < end) {
                std::snprintf(head, sizeof head, " [thread %s, sp 0x%lx]", t.tid.c_str(), static_cast<unsigned long>(t.sp));
                out += head;
            }
        out += "\n";
    }
    return out;
}

}  // namespace vmk_test
