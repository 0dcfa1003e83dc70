// What the brand tests share: a temp folder, a brand record made once per group (a create
// derives three keys, so tests reuse them), records written into files and module
// trailers, and outside commands run with their output captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/brand/brand_file.h"
#include "engine/brand/recovery_unlock.h"
#include "engine/brand/volume_brand.h"
#include "engine/volume/new_volume.h"

namespace vmk_brand_test {

constexpr char k_admin_password[] = "Group Admin Pa55word";

#ifdef BRAND_ORACLE
// The independent brand implementation the tests compare with.
inline const std::string k_oracle = BRAND_ORACLE;
#endif

// Output of a command run through the shell with input as its standard input; the exit
// status goes to *status.
inline std::string run_capture(const std::string& command, const std::string& input = {}, int* status = nullptr) {
    static int serial = 0;
    const std::string in_file = "/tmp/vmk-brand-input-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    std::ofstream(in_file, std::ios::binary | std::ios::trunc) << input;
    FILE* pipe = popen((command + " < " + in_file).c_str(), "r");
    std::string out;
    if (pipe) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        const int rc = pclose(pipe);
        if (status) *status = rc;
    }
    std::remove(in_file.c_str());
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

inline std::string hex(const void* data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = static_cast<const uint8_t*>(data)[i];
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

inline std::vector<uint8_t> unhex(const std::string& text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// The bytes of a record made once per group with the admin password.
inline const std::vector<uint8_t>& made_record(uint32_t group) {
    static std::map<uint32_t, std::vector<uint8_t>> made;
    auto& bytes = made[group];
    if (bytes.empty()) {
        C_BRAND_FILE brand;
        brand.set_dh_group(group);
        EXPECT_EQ(brand.create("Accounts Dept", k_admin_password, "Call Ann on 4417", "Volumes here are recoverable.",
                               "accounts-online"),
                  BRAND_SUCCESS);
        bytes.resize(BRAND_RECORD_SIZE);
        brand.copy_record(bytes.data());
    }
    return bytes;
}

inline void load_record(C_BRAND_FILE* brand, uint32_t group) {
    ASSERT_EQ(brand->read_record(made_record(group).data(), BRAND_RECORD_SIZE), BRAND_SUCCESS);
}

// A FAT12 volume of 64 KB made under the brand of group 2, as an installation with a brand
// makes them: it carries the administrator's chunk.
inline void make_branded_volume(const std::string& path, const char* password) {
    C_BRAND_FILE brand;
    load_record(&brand, 2);
    C_FILE_VOLUME_BRAND volume_brand(brand);
    set_library_brand(&volume_brand);
    C_NEWVOL_200 nv;
    nv.filesystem(FS_FAT12, path.c_str());
    EXPECT_EQ(nv.attempt_create_volume(path.c_str(), 64, password), VE_SUCCESS);
    set_library_brand(nullptr);
}

inline std::string record_text(const std::vector<uint8_t>& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A record changed at one place and given a fresh checksum, as a foreign writer would.
inline std::vector<uint8_t> resealed(std::vector<uint8_t> bytes) {
    S_BRAND_RECORD r;
    std::memcpy(&r, bytes.data(), sizeof r);
    r.checksum = brand_checksum(r);
    std::memcpy(bytes.data(), &r, sizeof r);
    return bytes;
}

}  // namespace vmk_brand_test
