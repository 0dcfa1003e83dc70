// Looks for a secret left behind in this process's writable memory, for the tests that
// check key material is wiped before its memory is released. The secret is kept inverted
// by the tests, so the search itself leaves no copy of it behind.
#pragma once

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace vmk_test {

// The secret of an inverted marker, written into out (n bytes).
inline void uninvert(const std::vector<uint8_t>& inverted, void* out) {
    auto* p = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < inverted.size(); ++i) p[i] = static_cast<uint8_t>(~inverted[i]);
}

// Counts the places in this process's writable memory that hold the secret whose bytes,
// inverted, are inverted.
inline size_t plaintext_copies(const std::vector<uint8_t>& inverted) {
    std::ifstream maps("/proc/self/maps");
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0) return 0;
    size_t found = 0;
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
                if (k == inverted.size()) ++found;
            }
            if (want < chunk.size()) break;
        }
    }
    // What was read holds every copy found; it must not count as one at the next search.
    explicit_bzero(chunk.data(), chunk.size());
    ::close(mem);
    return found;
}

}  // namespace vmk_test
