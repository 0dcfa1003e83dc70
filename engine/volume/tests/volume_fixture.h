// Builds real volume files for tests: a header with check, salt, password and serial
// chunks written the way a new volume gets them, and an image whose sectors are
// encrypted with the volume's cipher.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/header/check_texts.h"
#include "engine/keys/encryption_types.h"
#include "engine/header/header.h"
#include "engine/header/header_image.h"
#include "engine/header/password_chunks.h"
#include "engine/keys/random_pool.h"
#include "platform/files/host_file.h"
#include "platform/tests/test_util.h"

namespace vmk_test {

struct VolumeRecipe {
    uint16_t encryption_type = 20;
    uint16_t header_version = HEADER_VERSION_300;
    uint16_t password_chunk = 0;  // 0: the type's own kind
    std::string password = "correct horse";
    uint32_t iterations = 3000;
    uint32_t sectors = 64;                  // image size in sectors
    // Image content before encryption. When it is shorter than a sector, sector 0 is what a
    // new volume without a file system gets: zeros and the boot signature.
    std::vector<uint8_t> plain_image;
    std::vector<uint8_t> key;  // the volume key as the type takes it; random when empty
    bool with_serial = true;
    uint16_t header_size = HEADER_SIZE_NEW;  // the data offset too
    // geometry stored in the header (used when the image holds no FAT boot sector)
    uint32_t sectors_per_track = 32, heads = 2;
};

struct Volume {
    std::string path;
    std::vector<uint8_t> key;
};

inline std::vector<uint8_t> volume_key_for(uint16_t type, uint16_t* chunk_type) {
    std::vector<uint8_t> key(HEADER_KEY_MAX);
    EXPECT_EQ(get_random_key(key.data(), key.size()), VE_SUCCESS);
    uint32_t length = static_cast<uint32_t>(key.size());
    key_length_for_type(key.data(), &length, chunk_type, type);
    key.resize(length);
    return key;
}

inline Volume make_volume(const std::string& path, const VolumeRecipe& recipe) {
    Volume v{path, {}};
    uint16_t chunk_type = 0;
    v.key = volume_key_for(recipe.encryption_type, &chunk_type);
    if (!recipe.key.empty()) v.key = recipe.key;
    if (recipe.password_chunk) chunk_type = recipe.password_chunk;

    S_HDR_200 fixed;
    init_fixed_header(&fixed, recipe.header_size, recipe.encryption_type);
    fixed.header_version = recipe.header_version;
    fixed.bytes_per_sector = (recipe.sectors_per_track && recipe.heads) ? 512 : 0;
    fixed.sectors_per_track = recipe.sectors_per_track;
    fixed.tracks_per_cylinder = recipe.heads;
    fixed.cylinders = (recipe.sectors_per_track && recipe.heads) ? recipe.sectors / recipe.sectors_per_track / recipe.heads : 0;
    fixed.size_kb = recipe.sectors / 2;
    fixed.partition_type = PARTITION_FAT16;
    C_HEADER_IMAGE h;
    EXPECT_EQ(h.create(fixed), VE_SUCCESS);

    auto check = make_new_chunk(CHUNK_CHECK);
    std::memcpy(check->data() + 8, CHECK_TEXT_SHORT, 8);
    vmk::store_le32(check->data() + 16, current_stamp());
    exp_header_des_crypt(1, check->data() + 8, 24, v.key.data(), nullptr);
    EXPECT_EQ(h.append_chunk(std::move(check)), VE_SUCCESS);

    if (recipe.header_version == HEADER_VERSION_300) {
        auto salt = std::make_unique<C_CHUNK_SALT>();
        uint8_t bytes[128];
        EXPECT_EQ(get_random_key(bytes, sizeof bytes), VE_SUCCESS);
        salt->fill(recipe.iterations, bytes, sizeof bytes);
        EXPECT_EQ(h.append_chunk(std::move(salt)), VE_SUCCESS);
    }
    auto pass_owned = make_new_chunk(chunk_type);
    auto* pass = static_cast<C_CHUNK_PASS*>(pass_owned.get());
    EXPECT_EQ(h.append_chunk(std::move(pass_owned)), VE_SUCCESS);
    EXPECT_EQ(pass->init_new(recipe.password.c_str(), v.key.data(), static_cast<uint32_t>(v.key.size()),
                             recipe.encryption_type),
              VE_SUCCESS);
    if (recipe.with_serial) {
        auto serial = std::make_unique<C_CHUNK_SERIAL>();
        uint8_t guid[16];
        EXPECT_EQ(make_guid(guid), VE_SUCCESS);
        serial->fill(guid);
        EXPECT_EQ(h.append_chunk(std::move(serial)), VE_SUCCESS);
    }

    std::vector<uint8_t> image = recipe.plain_image;
    image.resize(static_cast<size_t>(recipe.sectors) * 512, 0);
    if (recipe.plain_image.size() < 512 && image.size() >= 512) {
        image[510] = 0x55;
        image[511] = 0xAA;
    }
    CIPHER_ROUTINE cipher = cipher_routine_for_type(recipe.encryption_type);
    EXPECT_NE(cipher, nullptr);
    if (cipher)
        for (uint32_t s = 0; s < recipe.sectors; ++s) cipher(1, image.data() + 512 * s, 512, v.key.data(), s);

    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        std::vector<uint8_t> blank(recipe.header_size, 0);
        f.write(reinterpret_cast<const char*>(blank.data()), blank.size());
        f.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    HostFile file;
    EXPECT_EQ(file.open_existing(path, true), 0);
    EXPECT_EQ(h.write(file), VE_SUCCESS);
    return v;
}

}  // namespace vmk_test
