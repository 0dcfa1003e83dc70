/*
 * Tests the path from a password to a volume's key, first the bare derivations and then the header
 * chunks that keep the key locked behind a password. The derivation tests compare bytes with fixed
 * or independently computed results. The volume tests build a file from a recipe, open its header,
 * unlock a chunk and compare the recovered key with the one the builder returned. Changes of
 * password or policy are made on an unlocked chunk or with the volume key at hand, and they must
 * be written and the file reopened before they prove anything about the disk.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "engine/header/header_image.h"
#include "engine/header/password_chunks.h"
#include "engine/header/tests/header_fixture.h"
#include "engine/keys/password_quality.h"
#include "engine/volume/tests/volume_fixture.h"

using namespace vmk_test;

namespace {

// Two lowercase digits per byte without separators; the expected strings here and the openssl
// comparison below rely on exactly this form.
std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// Expected bytes computed independently (Python's hashlib) from the derivation's rules.
TEST(DeriveKey200, KnownOutputs) {
    const struct {
        size_t n;
        const char* password;
        const char* expect;
    } cases[] = {
        {56, "x",
         "e5ac9c195ef4f84c8db02e366d241fdee287d52d2280e5d1c8c7b5263dc4eba23f4f93a38aed1eda6c58781830e5338cacbce94ce73a1e"
         "ce"},
        {24, "abcdefghijklmnopqrstuvwxyz0123", "11b96fdd75b3ae202efc25a29c8ce03e550710b9f4aeedbf"},
        {16, "pass", "6a7cba6fe01256b5e210ae83b925cf01"},
        {8, "password", "2f511f7aac530f8a"},
    };
    for (const auto& c : cases) {
        // Must hold the longest case in the table, 56 bytes; only the first n bytes are compared.
        uint8_t out[64];
        derive_key_200(out, c.n, c.password);
        EXPECT_EQ(hex(out, c.n), c.expect) << c.n << " " << c.password;
    }
}

// The openssl command derives the same PBKDF2-HMAC-SHA1 bytes as the wrapper.
TEST(Pbkdf2, MatchesTheOpensslCommand) {
    const char* password = "Tr0ub4dor&3";
    const uint8_t salt[] = {0x00, 0x01, 0xFE, 0x7F, 0x80, 0x41, 0x42, 0x43};
    uint8_t ours[32];
    ASSERT_EQ(PBKDF2(ours, sizeof ours, password, salt, sizeof salt, 3001), 1);
    // The single quotes keep the shell from acting on the & in the password, so a password
    // containing a single quote would break the command. With 2>&1 an openssl error lands in the
    // line that is read and shows up as a mismatch.
    const std::string cmd = std::string("openssl kdf -keylen 32 -kdfopt digest:SHA1 -kdfopt 'pass:") + password +
                            "' -kdfopt hexsalt:" + hex(salt, sizeof salt) + " -kdfopt iter:3001 PBKDF2 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    pclose(p);
    std::string theirs;
    // openssl prints uppercase pairs split by colons. Dropping what is not a hex digit and
    // lowering the rest gives the form of hex(): "0A:FF" becomes "0aff". For 32 bytes that is 64
    // digits and 31 colons, well within the 256-byte line.
    for (char* c = line; *c; ++c)
        if (isxdigit(static_cast<unsigned char>(*c))) theirs += static_cast<char>(tolower(*c));
    EXPECT_EQ(hex(ours, sizeof ours), theirs);
}

// One combination of volume cipher, the chunk type that stores its key, and the header version,
// which selects the password derivation.
struct KindCase {
    const char* name;
    uint16_t encryption_type;
    uint16_t chunk_type;
    uint16_t version;
};

// Each of the four chunk types appears with both header versions, so a new chunk type needs a row
// for each. Several encryption types can share a chunk type: 1 and 2 both use the DES chunk.
const KindCase k_kinds[] = {
    {"DES 0x200", 2, CHUNK_PASS_DES, HEADER_VERSION_200},
    {"DES 0x300", 2, CHUNK_PASS_DES, HEADER_VERSION_300},
    {"Blowfish 448 0x300", 10, CHUNK_PASS_BF, HEADER_VERSION_300},
    {"Blowfish 128 0x200", 9, CHUNK_PASS_BF, HEADER_VERSION_200},
    {"Triple-DES 168 0x300", 13, CHUNK_PASS_TDES, HEADER_VERSION_300},
    {"Triple-DES 128 0x200", 12, CHUNK_PASS_TDES, HEADER_VERSION_200},
    {"AES 256 0x300", 18, CHUNK_PASS_NATIVE, HEADER_VERSION_300},
    {"AES 128 0x200", 17, CHUNK_PASS_NATIVE, HEADER_VERSION_200},
    {"Twofish 256 0x300", 20, CHUNK_PASS_NATIVE, HEADER_VERSION_300},
    {"Twofish 128 0x300", 19, CHUNK_PASS_NATIVE, HEADER_VERSION_300},
    {"Fast 0x300", 1, CHUNK_PASS_DES, HEADER_VERSION_300},
};

// Every kind under both derivations: open with the password, get the key back, change
// the password, and open again with the new one only.
TEST(PasswordChunks, RoundTripEveryKind) {
    TempDir dir;
    for (const auto& k : k_kinds) {
        SCOPED_TRACE(k.name);
        VolumeRecipe recipe;
        recipe.encryption_type = k.encryption_type;
        recipe.password_chunk = k.chunk_type;
        recipe.header_version = k.version;
        // Each pass reuses the same path, which is why both headers of a pass live in scopes that
        // end before the next volume is made.
        const Volume v = make_volume(dir / "v.vmkv", recipe);
        {
            C_HEADER h;
            ASSERT_EQ(h.open(v.path.c_str(), 0), VE_SUCCESS);
            // The failed attempt comes first to show that it does not spoil the correct one after
            // it. The chunk pointer is optional, and null is passed where only the result matters.
            EXPECT_EQ(h.decrypt_by_password(nullptr, "wrong horse"), VE_WRONG_PASSWORD);
            C_CHUNK_PASS* chunk = nullptr;
            ASSERT_EQ(h.decrypt_by_password(&chunk, recipe.password.c_str()), VE_SUCCESS);
            ASSERT_NE(chunk, nullptr);
            EXPECT_EQ(chunk->type(), k.chunk_type);
            ASSERT_EQ(h.key_length(), v.key.size());
            EXPECT_EQ(0, memcmp(h.key(), v.key.data(), v.key.size()));
            EXPECT_NE(h.check_words()[0], 0u) << "key check passed";
            // Set before the password change, so the check after reopening also proves that the
            // policy survives being stored under the new password.
            h.password_change_days(30);
            ASSERT_EQ(h.change_password("battery staple"), VE_SUCCESS);
            ASSERT_EQ(h.write_changes(), VE_SUCCESS);
        }
        // A fresh header sees only what reached the file. The second argument of open is 1 where a
        // test only reads and 0 where it writes.
        C_HEADER h;
        ASSERT_EQ(h.open(v.path.c_str(), 1), VE_SUCCESS);
        EXPECT_EQ(h.decrypt_by_password(nullptr, recipe.password.c_str()), VE_WRONG_PASSWORD);
        ASSERT_EQ(h.decrypt_by_password(nullptr, "battery staple"), VE_SUCCESS);
        EXPECT_EQ(0, memcmp(h.key(), v.key.data(), v.key.size()));
        EXPECT_EQ(h.password_change_days(), 30);
    }
}

// Fixture with one type 18 volume, whose key is 32 bytes, and its native password chunk still
// locked. chunk_ is borrowed from the image inside h_, so it must not be used once h_ is reset. h_
// is declared after dir_ and is therefore destroyed before the directory.
class OneChunk : public ::testing::Test {
protected:
    void SetUp() override {
        recipe_.encryption_type = 18;
        v_ = make_volume(dir_ / "v.vmkv", recipe_);
        h_.emplace();
        ASSERT_EQ(h_->open(v_.path.c_str(), 0), VE_SUCCESS);
        chunk_ = static_cast<C_CHUNK_PASS*>(h_->image().newest_of_type(CHUNK_PASS_NATIVE));
        ASSERT_NE(chunk_, nullptr);
    }
    TempDir dir_;
    VolumeRecipe recipe_;
    Volume v_;
    std::optional<C_HEADER> h_;
    C_CHUNK_PASS* chunk_ = nullptr;
};

TEST_F(OneChunk, LockedChunkRefusesAndKeepsItsBytes) {
    const std::vector<uint8_t> before(chunk_->data(), chunk_->data() + chunk_->size());
    // The limit is 255 characters, so 256 is one too many. Such input and the empty password are
    // reported as invalid, apart from a well-formed password that is merely wrong.
    EXPECT_EQ(chunk_->unlock(std::string(256, 'p').c_str()), VE_PASSWORD_INVALID);
    EXPECT_EQ(chunk_->unlock(""), VE_PASSWORD_INVALID);
    EXPECT_EQ(chunk_->unlock("nope"), VE_WRONG_PASSWORD);
    uint32_t n = 32;
    EXPECT_EQ(chunk_->get_key(nullptr, &n), VE_BAD_ACTIVCARD_RESPONSE);
    EXPECT_EQ(chunk_->change_password("new one"), VE_BAD_ACTIVCARD_RESPONSE);
    EXPECT_EQ(chunk_->password_stamp(), 0u);
    // While locked, the getters answer with the defaults 1 and 255 and a zero stamp instead of
    // failing.
    EXPECT_EQ(chunk_->min_password_length(), 1);
    EXPECT_EQ(chunk_->max_password_length(), 255);
    chunk_->password_change_days(9);  // ignored while locked
    EXPECT_FALSE(chunk_->is_changed());
    EXPECT_EQ(0, memcmp(before.data(), chunk_->data(), before.size()));
}

TEST_F(OneChunk, UnlockAgainAndKeyCopies) {
    ASSERT_EQ(chunk_->unlock(recipe_.password.c_str()), VE_SUCCESS);
    EXPECT_EQ(chunk_->unlock(recipe_.password.c_str()), VE_SUCCESS);
    // A wrong password on an open chunk is reported but does not lock it again, so the key can
    // still be copied below.
    EXPECT_EQ(chunk_->unlock("wrong"), VE_WRONG_PASSWORD);
    EXPECT_TRUE(chunk_->is_unlocked());

    uint8_t out[64] = {};
    // n carries the buffer size in and the copied length out: 4 yields the first 4 key bytes, 64
    // yields the whole key and sets n to 32.
    uint32_t n = 4;
    ASSERT_EQ(chunk_->get_key(out, &n), VE_SUCCESS);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(0, memcmp(out, v_.key.data(), 4));
    n = 64;
    ASSERT_EQ(chunk_->get_key(out, &n), VE_SUCCESS);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(0, memcmp(out, v_.key.data(), 32));
}

TEST_F(OneChunk, PolicyLengthsFollowEachOther) {
    ASSERT_EQ(chunk_->unlock(recipe_.password.c_str()), VE_SUCCESS);
    // The limit set last wins and drags the other along: with max 16, min 20 raises max to 20;
    // later max 12 lowers min from 20 to 12. Zero is ignored for either one.
    chunk_->max_password_length(16);
    chunk_->min_password_length(20);
    EXPECT_EQ(chunk_->min_password_length(), 20);
    EXPECT_EQ(chunk_->max_password_length(), 20);
    chunk_->max_password_length(0);
    EXPECT_EQ(chunk_->max_password_length(), 20);
    chunk_->max_password_length(12);
    EXPECT_EQ(chunk_->min_password_length(), 12);
    chunk_->min_password_length(0);
    EXPECT_EQ(chunk_->min_password_length(), 12);
    chunk_->password_grace_days(5);
    EXPECT_EQ(chunk_->password_grace_days(), 5);
    EXPECT_TRUE(chunk_->is_changed());
}

TEST_F(OneChunk, ResetChecksTheKeyLengthFirst) {
    const std::vector<uint8_t> before(chunk_->data(), chunk_->data() + chunk_->size());
    // 16 bytes do not fit this chunk's 32-byte key. Both refusals must come before anything is
    // modified, so the chunk stays locked, unchanged and byte for byte the same.
    EXPECT_EQ(chunk_->reset_password("new pass", v_.key.data(), 16), VE_INTERNAL);
    EXPECT_EQ(chunk_->reset_password(std::string(300, 'x').c_str(), v_.key.data(), 32), VE_PASSWORD_INVALID);
    EXPECT_FALSE(chunk_->is_changed());
    EXPECT_FALSE(chunk_->is_unlocked());
    EXPECT_EQ(0, memcmp(before.data(), chunk_->data(), before.size()));
}

TEST_F(OneChunk, ResetOfALockedChunkWithTheVolumeKey) {
    // Passing the volume key replaces the old password as proof, so no unlock is needed first. The
    // chunk ends up unlocked, yet password_given() stays false because nobody entered the
    // password.
    ASSERT_EQ(h_->change_password("reset pass", v_.key.data(), 32), VE_SUCCESS);
    EXPECT_TRUE(chunk_->is_unlocked());
    EXPECT_FALSE(chunk_->password_given());
    // The policy part came out under the given volume key: the stamp and the default
    // lengths of the new volume are readable in the plain bytes.
    EXPECT_NE(vmk::load_le32(chunk_->data() + 64), 0u);
    EXPECT_EQ(chunk_->data()[72], 1);
    EXPECT_EQ(chunk_->data()[73], 255);
    ASSERT_EQ(h_->image().write(h_->file()), VE_SUCCESS);
    // Closes the file before it is opened again; chunk_ dangles from here on.
    h_.reset();

    C_HEADER again;
    ASSERT_EQ(again.open(v_.path.c_str(), 1), VE_SUCCESS);
    EXPECT_EQ(again.decrypt_by_password(nullptr, recipe_.password.c_str()), VE_WRONG_PASSWORD);
    ASSERT_EQ(again.decrypt_by_password(nullptr, "reset pass"), VE_SUCCESS);
    EXPECT_EQ(0, memcmp(again.key(), v_.key.data(), 32));
}

// A crafted type-14 chunk whose stored key length is not its cipher's key size: the
// password key is derived at the stored length while the cipher keys itself from its own
// size. The header is refused before any unlock reads past the shorter key.
TEST(PasswordChunks, NativeChunkWithAShortKeyIsDamaged) {
    // The length has to match the type, not just be a plausible key size: 16 bytes would suit type
    // 17 but not type 18, which needs 32.
    const struct {
        uint16_t type;
        uint16_t key_length;
    } cases[] = {{18, 1}, {18, 16}, {20, 8}, {17, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.key_length));
        // Offset 8 holds the stored key length and offset 10 the type; the fill covers the
        // remaining 112 bytes from 16 up to the chunk's end at 128.
        auto image = build_header(
            {{CHUNK_PASS_NATIVE, 128, Body(128).u16(8, c.key_length).u16(10, c.type).fill(16, 112, 0x5A)}}, 1024,
            c.type);
        fixed_of(image).header_version = HEADER_VERSION_200;  // derivation without a salt chunk
        C_HEADER_IMAGE h;
        const VOLUME_ERROR loaded = h.load(image);
        EXPECT_EQ(loaded, VE_DAMAGED);
        // Runs only if the load was wrongly accepted, since a refused image has no chunk to rely
        // on.
        if (loaded == VE_SUCCESS) {
            // What a reader does next with an accepted header.
            EXPECT_EQ(static_cast<C_CHUNK_PASS*>(h.chunk(0))->unlock("password"), VE_WRONG_PASSWORD);
        }
    }
}

TEST(PasswordChunks, Version300WithoutSaltCannotDerive) {
    TempDir dir;
    VolumeRecipe recipe;
    recipe.encryption_type = 20;
    const Volume v = make_volume(dir / "v.vmkv", recipe);
    // Turn the salt chunk into an unknown type; the list stays valid but has no salt.
    std::vector<uint8_t> bytes;
    {
        std::ifstream f(v.path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(f), {});
    }
    const size_t salt_at = 256 + 32;
    // Stops the test if the builder's layout moves, before some other chunk gets overwritten.
    ASSERT_EQ(vmk::load_le16(&bytes[salt_at + 2]), CHUNK_SALT);
    vmk::store_le16(&bytes[salt_at + 2], 99);
    // The type lies within the checksummed 144 bytes, so the sum is renewed to leave the absent
    // salt as the only defect.
    set_chunk_checksum(&bytes[salt_at], 144);
    // The temporary stream is flushed and closed at the end of this statement, before the header
    // opens the file.
    std::ofstream(v.path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    C_HEADER h;
    ASSERT_EQ(h.open(v.path.c_str(), 1), VE_SUCCESS);
    // The password is correct, so the result must be damage and not a wrong password; opening
    // alone does not notice the lack of salt.
    EXPECT_EQ(h.decrypt_by_password(nullptr, recipe.password.c_str()), VE_DAMAGED);
}

}  // namespace
