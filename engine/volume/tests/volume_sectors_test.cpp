// New volumes under every encryption type with a sector cipher: the image decrypts, with
// the same cipher the driver uses, to a clean file system.
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <algorithm>

#include "ciphers/encryption_type.h"
#include "engine/volume/fat_writer.h"
#include "engine/volume/volume_format.h"
#include "engine/volume/volume_sectors.h"
#include "format_fixture.h"
#include "platform/files/host_file.h"

using namespace format_test;

namespace {

// The refusal test below takes the remaining values from 0 to 21, so a type that gains or loses
// its sector cipher has to move from one list to the other.
const uint32_t k_types[] = {1, 2, 3, 6, 9, 10, 12, 13, 15, 16, 17, 18, 19, 20};

struct Layout {
    const char* name;
    int filesystem;
    uint64_t size_kb;
};
const Layout k_layouts[] = {{"FAT12", FS_FAT12, 1440}, {"FAT16", FS_FAT16, 2129}, {"FAT32", FS_FAT32, 262408}};

// One random key serves all 42 pairs of type and layout; each pair formats a new file and has
// outside tools check the decrypted start of its image.
TEST(VolumeSectors, EveryTypeDecryptsToACleanFileSystem) {
    if (!have_tool("fsck.fat") || !have_tool("mdir")) GTEST_SKIP() << "dosfstools and mtools needed";
    TempDir dir;
    uint8_t key[128];
    ASSERT_EQ(RAND_bytes(key, sizeof key), 1);
    for (uint32_t type : k_types) {
        for (const Layout& layout : k_layouts) {
            SCOPED_TRACE(std::string(layout.name) + " type " + std::to_string(type));
            C_VOLUME_SECTORS cipher;
            ASSERT_EQ(cipher.set_key(type, key), VE_SUCCESS);
            const std::string path = dir.file("Type " + std::to_string(type) + ".vmkv");
            S_FORMAT_REQUEST r;
            r.cipher = &cipher;
            r.filesystem = layout.filesystem;
            ASSERT_EQ(compute_geometry(layout.size_kb, &r.geometry), VE_SUCCESS);
            r.geometry.signature = 0x600DF00D ^ type;
            r.quick = true;
            r.file_name = path;
            {
                // The block ends the life of f before read_file opens the same path.
                HostFile f;
                ASSERT_EQ(f.create_new(path), 0);
                ASSERT_EQ(format_new_volume(f, k_data_offset, r), VE_SUCCESS);
            }
            // Decrypt the file system's sectors; the free space stays as it is.
            S_FAT_LAYOUT fat;
            // The arguments repeat the request, whose expandable and expand_limit keep their
            // defaults of false and 0, so this is the layout the formatter computed.
            ASSERT_TRUE(compute_fat_layout(layout.filesystem, r.geometry.sectors(), false, 0, &fat));
            const uint64_t used = fat_system_sectors(fat);
            std::vector<uint8_t> head = read_file(path, k_data_offset, used * 512);
            ASSERT_EQ(head.size(), used * 512);
            // decrypt works in place, so the stored boot sector is copied first for the comparison
            // after it.
            const std::vector<uint8_t> stored(head.begin(), head.begin() + 512);
            // Sectors are numbered from the start of the image, not of the file: the bytes at
            // k_data_offset are sector 0.
            ASSERT_TRUE(cipher.decrypt(head.data(), used, 0));
            EXPECT_EQ(std::equal(stored.begin(), stored.end(), head.begin()), type == ET_NONE)
                << "boot sector stored in the clear";
            const std::string plain = dir.file("plain.img");
            write_file(plain, head);
            // Growing the file appends zeros, so the tools get an image of full length although
            // only its first sectors were read and decrypted.
            std::filesystem::resize_file(plain, r.geometry.sectors() * 512);

            EXPECT_EQ(fsck_findings(plain, layout.filesystem == FS_FAT32), std::vector<std::string>{});
            EXPECT_EQ(mdir_label(plain), fat_volume_label(path));
            std::filesystem::remove(path);
        }
    }
}

TEST(VolumeSectors, TypesWithoutASectorCipherAreRefused) {
    uint8_t key[128] = {1, 2, 3};
    for (uint32_t type : {0u, 4u, 5u, 7u, 8u, 11u, 14u, 21u}) {
        C_VOLUME_SECTORS cipher;
        EXPECT_EQ(cipher.set_key(type, key), VE_UNSUPPORTED_ENCRYPTION) << type;
        // set_key has allocated the context even though it refused the type, so this false comes
        // from sectors_crypt and not from the null test in encrypt.
        uint8_t sector[512] = {};
        EXPECT_FALSE(cipher.encrypt(sector, 1, 0)) << type;
    }
    // A formatter given such a cipher writes nothing and says why.
    TempDir dir;
    // Never keyed: its ctx_ is still null, and encrypt returns false at once.
    C_VOLUME_SECTORS unkeyed;
    S_FORMAT_REQUEST r;
    r.cipher = &unkeyed;
    r.filesystem = FS_FAT12;
    ASSERT_EQ(compute_geometry(1440, &r.geometry), VE_SUCCESS);
    r.file_name = dir.file("x.vmkv");
    HostFile f;
    ASSERT_EQ(f.create_new(r.file_name), 0);
    EXPECT_EQ(format_new_volume(f, k_data_offset, r), VE_UNSUPPORTED_ENCRYPTION);
    // Starts at 1 so that the 0 expected below can only come from the call to size.
    uint64_t size = 1;
    ASSERT_EQ(f.size(&size), 0);
    EXPECT_EQ(size, 0u);
}

}  // namespace
