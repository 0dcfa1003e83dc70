// Checks a volume vmkmake made: opened with its password, its image decrypted and looked at
// by the file system's own checker.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/header/header.h"
#include "engine/volume/tests/format_fixture.h"
#include "engine/volume/volume_sectors.h"

namespace vmkmake_test {

namespace fs = std::filesystem;

// Opens the volume with the password, decrypts its image into a file beside it and, for
// a FAT image, runs fsck.fat over it, for an NTFS image ntfsfix -n. Gives the kind its boot
// sector names ("FAT12", "FAT16", "FAT32", "NTFS", or empty).
inline void check_volume(const std::string& path, const char* password, uint16_t type, std::string* fat_kind) {
    C_HEADER header;
    ASSERT_EQ(header.open(path.c_str(), 1), VE_SUCCESS);
    C_CHUNK_PASS* chunk = nullptr;
    ASSERT_EQ(header.decrypt_by_password(&chunk, password), VE_SUCCESS);
    EXPECT_EQ(header.encryption_type(), type);
    EXPECT_EQ(header.decrypt_by_password(&chunk, "not the password"), VE_WRONG_PASSWORD);
    ASSERT_EQ(header.decrypt_by_password(&chunk, password), VE_SUCCESS);

    C_VOLUME_SECTORS sectors;
    ASSERT_EQ(sectors.set_key(type, header.key()), VE_SUCCESS);
    std::ifstream in(path, std::ios::binary);
    in.seekg(header.header_size());
    const std::string plain_path = path + ".img";
    std::ofstream out(plain_path, std::ios::binary);
    std::vector<uint8_t> buffer(512 * 2048);
    uint32_t sector = 0;
    uint8_t boot[512] = {};
    while (in) {
        in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
        const size_t got = static_cast<size_t>(in.gcount()) / 512;
        if (!got) break;
        ASSERT_TRUE(sectors.decrypt(buffer.data(), got, sector));
        if (sector == 0) std::memcpy(boot, buffer.data(), 512);
        out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(got * 512));
        sector += static_cast<uint32_t>(got);
    }
    out.close();
    EXPECT_EQ(uint64_t{sector} * 512 + header.header_size(), fs::file_size(path));

    fat_kind->clear();
    if (std::memcmp(boot + 82, "FAT32   ", 8) == 0) *fat_kind = "FAT32";
    else if (std::memcmp(boot + 54, "FAT1", 4) == 0) fat_kind->assign(reinterpret_cast<const char*>(boot + 54), 5);
    else if (std::memcmp(boot + 3, "NTFS    ", 8) == 0) *fat_kind = "NTFS";
    if (*fat_kind == "NTFS") {
        const format_test::RunResult r = format_test::run("ntfsfix -n '" + plain_path + "'");
        EXPECT_EQ(r.status, 0) << r.output;
        const format_test::RunResult info = format_test::run("ntfsinfo -m '" + plain_path + "'");
        EXPECT_EQ(info.status, 0) << info.output;
    } else if (!fat_kind->empty()) {
        EXPECT_EQ(format_test::fsck_findings(plain_path, *fat_kind == "FAT32"), std::vector<std::string>{});
    }
    if (!::testing::Test::HasFailure()) fs::remove(plain_path);
}

}  // namespace vmkmake_test
