// Temp folders, outside checking tools and small helpers for the formatting tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <vector>

#include "engine/volume/format_geometry.h"
#include "engine/volume/sector_encryptor.h"
#include "platform/tests/outside_tool.h"

namespace format_test {

constexpr uint64_t k_data_offset = 4096;

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/vmk-format-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        path_ = tmpl;
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct RunResult {
    int status = -1;
    std::string output;
};

// Runs a command line of fixed words built by the test itself (no outside input), under a
// time limit (vmk_test::limited_command).
inline RunResult run(const std::string& command) {
    RunResult r;
    FILE* p = popen(vmk_test::limited_command(command + " 2>&1").c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
    const int status = pclose(p);
    if (vmk_test::command_timed_out(status, command)) return r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Unmounts (lazily) what a test mounted, however the test ends.
struct ScopedUnmount {
    std::string at;
    ~ScopedUnmount() { umount2(at.c_str(), MNT_DETACH); }
};

inline bool have_tool(const std::string& name) { return vmk_test::have_outside_tool(name); }

inline std::vector<uint8_t> read_file(const std::string& path, uint64_t offset = 0, uint64_t length = UINT64_MAX) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(0, std::ios::end);
    const uint64_t size = static_cast<uint64_t>(in.tellg());
    if (offset > size) return {};
    length = std::min(length, size - offset);
    std::vector<uint8_t> data(length);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(length));
    return data;
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline uint64_t file_size(const std::string& path) {
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

// A disk image of `size` bytes that holds `head` at its start and reads as zeros after it,
// without writing those zeros (fsck.fat and mtools read only the file system's own
// sectors; the rest of a new volume is free space).
inline void write_image(const std::string& path, const std::vector<uint8_t>& head, uint64_t size) {
    write_file(path, head);
    std::filesystem::resize_file(path, std::max<uint64_t>(size, head.size()));
}

// A cipher whose every sector depends on its number, so a sector written under the wrong
// number (or not encrypted at all) decrypts to garbage that fsck.fat notices.
class C_NUMBERED_XOR final : public C_SECTOR_ENCRYPTOR {
public:
    bool encrypt(uint8_t* data, size_t count, uint32_t first) const override {
        apply(data, count, first);
        return true;
    }
    static void apply(uint8_t* data, size_t count, uint32_t first) {
        for (size_t s = 0; s < count; ++s) {
            const uint32_t n = first + static_cast<uint32_t>(s);
            for (size_t i = 0; i < SECTOR_SIZE; ++i)
                data[s * SECTOR_SIZE + i] ^= static_cast<uint8_t>((n * 131u + i * 7u + (n >> 8)) | 1u);
        }
    }
};

// What fsck.fat -n found to repair, without its banner and summary lines: nothing, for a
// new volume (a FAT 32 volume included: it is born cleanly shut down).
inline std::vector<std::string> fsck_findings(const std::string& image, bool /*fat32*/) {
    const RunResult r = run(vmk_test::outside_tool("fsck.fat") + " -n '" + image + "'");
    std::vector<std::string> findings;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.rfind("fsck.fat ", 0) == 0 || line == "Leaving filesystem unchanged." ||
            line.find(" files, ") != std::string::npos)
            continue;
        findings.push_back(line);
    }
    if (r.status != 0) findings.push_back("exit " + std::to_string(r.status));
    return findings;
}

inline std::string mdir_label(const std::string& image) {
    const RunResult r = run(vmk_test::outside_tool("mdir") + " -i '" + image + "' ::");
    const std::string key = "Volume in drive : is ";
    const size_t at = r.output.find(key);
    if (r.status != 0 || at == std::string::npos) return "mdir failed: " + r.output;
    return r.output.substr(at + key.size(), r.output.find('\n', at) - at - key.size());
}

}  // namespace format_test
