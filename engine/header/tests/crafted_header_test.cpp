// Headers made by someone who wants the person's open to cost them: copies of the
// password chunk, each tried with the password, and chunk lists longer than any writer
// makes. And what the fixed part claims about the disk's place, which no key protects.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/common/le.h"
#include "engine/header/header.h"
#include "engine/header/tests/backup_fixture.h"
#include "engine/volume/tests/volume_fixture.h"

using namespace vmk_test;

namespace {

// Adds copies of the volume's password chunk behind its chunks, each with one byte of its
// check text changed and its checksum right: every copy is tried before the real one.
void add_password_chunk_copies(const std::string& path, size_t copies) {
    std::vector<uint8_t> bytes = read_all(path);
    const uint16_t header_size = vmk::load_le16(&bytes[130]);
    size_t at = HEADER_FIXED_SIZE, pass_at = 0;
    while (at + CHUNK_HEAD_SIZE <= header_size && vmk::load_le16(&bytes[at]) != 0) {
        if (chunk_role(vmk::load_le16(&bytes[at + 2])) == CHUNK_ROLE_PASSWORD) pass_at = at;
        at += vmk::load_le16(&bytes[at]);
    }
    ASSERT_NE(pass_at, 0u);
    const uint16_t size = vmk::load_le16(&bytes[pass_at]);
    ASSERT_LE(at + copies * size, header_size) << "the copies fit the header";
    for (size_t i = 0; i < copies; ++i, at += size) {
        std::memcpy(&bytes[at], &bytes[pass_at], size);
        vmk::store_le16(&bytes[at + 4], static_cast<uint16_t>(at));
        bytes[at + 16 + i % 16] ^= static_cast<uint8_t>(1 + i / 16);  // in the check text
        set_chunk_checksum(&bytes[at], size);
    }
    vmk::store_le16(&bytes[254], static_cast<uint16_t>(vmk::load_le16(&bytes[254]) + copies));
    write_all(path, bytes);
}

// Whatever the number of copies and whichever password, an open derives the key once:
// the copies share the salt, the iteration count and the key length.
TEST(CraftedHeader, CopiesOfThePasswordChunkCostOneDerivation) {
    TempDir dir;
    VolumeRecipe recipe;
    for (const size_t copies : {size_t{1}, size_t{HEADER_CHUNKS_MAX - 4}}) {
        SCOPED_TRACE(copies);
        const Volume v = make_volume(dir / "copies.vmkv", recipe);
        add_password_chunk_copies(v.path, copies);
        for (const auto& [password, expected] : {std::pair<std::string, VOLUME_ERROR>{"wrong one", VE_WRONG_PASSWORD},
                                                 {recipe.password, VE_SUCCESS}}) {
            SCOPED_TRACE(password);
            C_HEADER h;
            ASSERT_EQ(h.open(v.path.c_str(), 1), VE_SUCCESS);
            const uint64_t before = password_key_derivations();
            EXPECT_EQ(h.decrypt_by_password(nullptr, password.c_str()), expected);
            EXPECT_EQ(password_key_derivations() - before, 1u);
        }
    }
}

// A list longer than any writer makes is damaged when the header is read, before any
// password is tried; the header the report found (503 copies in a header of 65,024 bytes)
// among them. Nothing is appended past the limit either, so no open makes one.
TEST(CraftedHeader, ListsLongerThanAnyWriterMakesAreDamagedAtOnce) {
    TempDir dir;
    const struct {
        const char* name;
        size_t copies;
        uint16_t header_size;
    } cases[] = {
        {"one chunk too many", HEADER_CHUNKS_MAX - 3, HEADER_SIZE_NEW},
        {"503 copies", 503, 65024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VolumeRecipe recipe;
        recipe.header_size = c.header_size;
        const Volume v = make_volume(dir / "long.vmkv", recipe);
        add_password_chunk_copies(v.path, c.copies);
        const auto made = read_all(v.path);
        const uint64_t before = password_key_derivations();
        for (const int read_only : {0, 1}) {
            C_HEADER h;
            EXPECT_EQ(h.open(v.path.c_str(), read_only), VE_DAMAGED);
            EXPECT_EQ(h.decrypt_by_password(nullptr, recipe.password.c_str()), VE_INTERNAL);
        }
        EXPECT_EQ(password_key_derivations(), before);
        EXPECT_EQ(read_all(v.path), made);
    }

    // A full list without a serial: the unlock that would add one leaves the list as it is.
    VolumeRecipe recipe;
    recipe.with_serial = false;
    const Volume v = make_volume(dir / "full.vmkv", recipe);
    add_password_chunk_copies(v.path, HEADER_CHUNKS_MAX - 3);
    {
        C_HEADER h;
        ASSERT_EQ(h.open(v.path.c_str(), 0), VE_SUCCESS);
        ASSERT_EQ(h.decrypt_by_password(nullptr, recipe.password.c_str()), VE_SUCCESS);
        EXPECT_EQ(h.image().chunk_total(), HEADER_CHUNKS_MAX);
    }
    C_HEADER again;
    ASSERT_EQ(again.open(v.path.c_str(), 0), VE_SUCCESS);
    EXPECT_EQ(again.decrypt_by_password(nullptr, recipe.password.c_str()), VE_SUCCESS);
}

// The fixed part says where the disk starts. Moved into the header's zero filler, or past
// the header into the disk, the right password must not open the volume at the wrong place.
TEST(CraftedHeader, HeaderSizeThatIsNotTheWrittenOneIsDamaged) {
    TempDir dir;
    VolumeRecipe recipe;
    recipe.plain_image.assign(512, 0x6B);  // a sector that proves nothing by its look
    for (const uint16_t claimed : {4096, 1024, 3584, 4608, 8192}) {
        SCOPED_TRACE(claimed);
        const Volume v = make_volume(dir / "moved.vmkv", recipe);
        auto bytes = read_all(v.path);
        vmk::store_le16(&bytes[130], claimed);
        write_all(v.path, bytes);
        const VOLUME_ERROR expected = claimed == HEADER_SIZE_NEW ? VE_SUCCESS : VE_DAMAGED;
        C_HEADER h;
        const VOLUME_ERROR opened = h.open(v.path.c_str(), 1);
        if (opened == VE_SUCCESS) {
            EXPECT_EQ(h.decrypt_by_password(nullptr, recipe.password.c_str()), expected);
        } else {
            EXPECT_EQ(opened, expected);
        }
    }
}

}  // namespace
