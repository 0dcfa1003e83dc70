/*
 * Pins down what an encryption type number means: its texts, how much of a key it uses, which
 * cipher routine serves it and how the header functions apply it. The routines are the common
 * reference: they are compared with the sector ciphers, and header functions are then compared
 * with the routines. DES with an explicit IV is checked against OpenSSL directly. Keys and data
 * are mostly random, so these tests compare two results or a round trip and hold few fixed bytes.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ciphers/sector_cipher.h"
#include "engine/header/chunks.h"
#include "engine/keys/encryption_types.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes random_bytes(size_t n) {
    Bytes b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

// Covers numbers with a cipher, numbers inside the range that yield "[]", and numbers outside it
// such as 21 and -1, which must fall back to "Unknown".
TEST(EncryptionTypes, TextsByNumber) {
    struct Row {
        int type;
        const char* tag;
        const char* name;
    } const rows[] = {
        {0, "UNKNOWN", "Unknown"}, {1, "[]", "Fast"},          {2, "DES", "DES"},
        {6, "NONE", "None"},       {7, "[]", "[]"},            {10, "BF448", "Blowfish 448"},
        {11, "[]", "[]"},          {13, "TDES168", "Triple-DES 168"}, {17, "AES128", "AES 128"},
        {18, "AES256", "AES 256"}, {20, "2F256", "Twofish 256"},      {21, "UNKNOWN", "Unknown"},
        {-1, "UNKNOWN", "Unknown"},
    };
    for (const auto& r : rows) {
        EXPECT_STREQ(encryption_tag(r.type), r.tag) << r.type;
        EXPECT_STREQ(encryption_descrip(r.type), r.name) << r.type;
    }
    EXPECT_STREQ(encryption_descrip_for_dlg(0), "");
    EXPECT_STREQ(encryption_descrip_for_dlg(21), "");
    EXPECT_STREQ(encryption_descrip_for_dlg(14), "[]");
    EXPECT_EQ(std::string(encryption_descrip_for_dlg(20)).substr(0, 30), "Twofish is an extremely fast 2");
    EXPECT_NE(std::string(encryption_descrip_for_dlg(1)).find("\n\n\nKey length: 64 bits (weak encryption)"),
              std::string::npos);
}

// Each row gives a type with the key length and chunk kind expected for it. Types 7, 14 and 40
// must report length 0 and chunk 0 and leave the whole buffer zeroed.
TEST(EncryptionTypes, KeyLengthForTypeTrimsAndClasses) {
    struct Row {
        uint32_t type;
        uint32_t length;
        uint16_t chunk;
    } const rows[] = {{1, 8, CHUNK_PASS_DES},   {2, 8, CHUNK_PASS_DES},     {3, 8, CHUNK_PASS_DES},
                      {6, 8, CHUNK_PASS_DES},   {9, 16, CHUNK_PASS_BF},     {10, 56, CHUNK_PASS_BF},
                      {12, 16, CHUNK_PASS_TDES}, {13, 24, CHUNK_PASS_TDES}, {15, 4, CHUNK_PASS_BF},
                      {16, 6, CHUNK_PASS_BF},   {17, 16, CHUNK_PASS_NATIVE}, {20, 32, CHUNK_PASS_NATIVE},
                      {7, 0, 0},                {14, 0, 0},                 {40, 0, 0}};
    for (const auto& r : rows) {
        Bytes key(64, 0xFF);
        uint32_t length = 64;
        // Starts at a value other than the 0 that types 7, 14 and 40 expect, so a missing write
        // shows up.
        uint16_t chunk = 99;
        key_length_for_type(key.data(), &length, &chunk, r.type);
        EXPECT_EQ(length, r.length) << r.type;
        EXPECT_EQ(chunk, r.chunk) << r.type;
        EXPECT_TRUE(std::all_of(key.begin() + r.length, key.end(), [](uint8_t b) { return b == 0; })) << r.type;
    }
    Bytes des40(8, 0xFF);
    uint32_t length = 8;
    uint16_t chunk = 0;
    key_length_for_type(des40.data(), &length, &chunk, 3);
    // Every second byte loses its high four bits. DES ignores the lowest bit of each key byte, so
    // a pair keeps 7 + 3 bits and the eight bytes keep 40.
    EXPECT_EQ(des40, (Bytes{0xFF, 0x0F, 0xFF, 0x0F, 0xFF, 0x0F, 0xFF, 0x0F}));
    // For these types the caller's key is discarded: eight bytes of 0xA5 take its place and the
    // rest is zeroed.
    for (uint32_t fake : {4u, 5u, 6u}) {
        Bytes key(16, 0x11);
        length = 16;
        key_length_for_type(key.data(), &length, &chunk, fake);
        Bytes expect(16, 0);
        std::fill(expect.begin(), expect.begin() + 8, 0xA5);
        EXPECT_EQ(key, expect) << fake;
    }
}

TEST(EncryptionTypes, RoutinesRoundTripAndMatchTheSectorCiphers) {
    // Numbers without a cipher are included, because the two lookups must also agree on what they
    // refuse.
    for (uint16_t type = 0; type <= 22; ++type) {
        SCOPED_TRACE(type);
        const CIPHER_ROUTINE routine = cipher_routine_for_type(type);
        auto ctx = std::make_unique<VOLUME_KEY_CONTEXT>();
        const Bytes material = random_bytes(KEY_MATERIAL_BYTES);
        const bool has = volume_key_set(ctx.get(), type, material.data()) == VE_SUCCESS;
        ASSERT_EQ(routine != nullptr, has);
        if (!routine) continue;
        const Bytes plain = random_bytes(512);
        Bytes data = plain, sector = plain;
        routine(1, data.data(), 512, material.data(), 77);
        sector_crypt(ctx.get(), 1, sector.data(), 77);
        EXPECT_EQ(data, sector);
        // Guards against two sides that agree because neither did anything: the data may stay
        // equal just for ET_NONE.
        EXPECT_EQ(data == plain, type == ET_NONE);
        routine(0, data.data(), 512, material.data(), 77);
        EXPECT_EQ(data, plain);
    }
}

TEST(EncryptionTypes, TailsAndIvWords) {
    const Bytes key = random_bytes(32);
    // DES works on 8-byte blocks, so 20 bytes are two blocks and a tail of 4 that must stay as it
    // was.
    Bytes des = random_bytes(20), des_before = des;
    cipher_routine_for_type(ET_DES)(1, des.data(), 20, key.data(), 0);
    EXPECT_EQ(Bytes(des.begin() + 16, des.end()), Bytes(des_before.begin() + 16, des_before.end()));
    EXPECT_NE(Bytes(des.begin(), des.begin() + 16), Bytes(des_before.begin(), des_before.begin() + 16));

    // AES blocks are 16 bytes: 40 bytes make two, and the last 8 stay.
    Bytes aes = random_bytes(40), aes_before = aes;
    cipher_routine_for_type(ET_AES128)(1, aes.data(), 40, key.data(), 0);
    EXPECT_EQ(Bytes(aes.begin() + 32, aes.end()), Bytes(aes_before.begin() + 32, aes_before.end()));

    const Bytes plain = random_bytes(64);
    // Encrypts the same data with 5 and with 0 as the last argument. AES and Twofish must give
    // different results; for Blowfish and ET_FAST the number must have no effect.
    for (uint16_t type : {ET_AES128, ET_TWOFISH256, ET_BLOWFISH128, ET_FAST}) {
        Bytes a = plain, b = plain;
        cipher_routine_for_type(type)(1, a.data(), 64, key.data(), 5);
        cipher_routine_for_type(type)(1, b.data(), 64, key.data(), 0);
        EXPECT_EQ(a != b, type == ET_AES128 || type == ET_TWOFISH256) << type;
    }
}

// A type without a routine is reported as success with the buffer unchanged, so VE_SUCCESS alone
// does not mean that data was encrypted.
TEST(HeaderCiphers, NativeTypesWithoutRoutineLeaveTheBuffer) {
    const Bytes key = random_bytes(32), plain = random_bytes(48);
    for (uint32_t type : {4u, 5u, 11u, 21u}) {
        Bytes data = plain;
        EXPECT_EQ(exp_header_native_crypt(1, data.data(), 48, key.data(), 32, type), VE_SUCCESS);
        EXPECT_EQ(data, plain) << type;
    }
    Bytes data = plain, via_routine = plain;
    EXPECT_EQ(exp_header_native_crypt(1, data.data(), 48, key.data(), 32, ET_TWOFISH256), VE_SUCCESS);
    cipher_routine_for_type(ET_TWOFISH256)(1, via_routine.data(), 48, key.data(), 0);
    EXPECT_EQ(data, via_routine);
}

// The routine keys its cipher from the type's whole key size, so a key held in a shorter
// buffer is refused rather than read past its end.
TEST(HeaderCiphers, NativeKeyShorterThanTheTypeIsRefused) {
    // One byte short is enough to be refused: 31 of 32 for AES 256, 15 of 16 for Twofish 128. The
    // data must come back unchanged, so a refusal may not leave a half-encrypted buffer.
    const struct {
        uint32_t type;
        uint32_t key_length;
    } cases[] = {{ET_AES256, 1}, {ET_AES256, 16}, {ET_AES256, 31}, {ET_TWOFISH128, 15}, {ET_BLOWFISH448, 32}};
    const Bytes plain = random_bytes(48);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.key_length));
        // Exactly as long as claimed, so the address sanitizer sees any read beyond it.
        std::vector<uint8_t> key(c.key_length, 0x3C);
        Bytes data = plain;
        EXPECT_EQ(exp_header_native_crypt(1, data.data(), 48, key.data(), c.key_length, c.type), VE_BAD_PARAMETER);
        EXPECT_EQ(data, plain);
    }
}

TEST(HeaderCiphers, DesBlowfishAndTripleDes) {
    // Loaded once for the process, kept reachable.
    static OSSL_PROVIDER* const legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading a provider by hand stops OpenSSL from loading its default one by itself, so both are
    // loaded here; single DES lives in the legacy one.
    static OSSL_PROVIDER* const deflt = OSSL_PROVIDER_load(nullptr, "default");
    ASSERT_TRUE(legacy && deflt);
    const Bytes key = random_bytes(56), iv = random_bytes(8), plain = random_bytes(40);

    // DES with an explicit IV matches OpenSSL.
    Bytes des = plain;
    exp_header_des_crypt(1, des.data(), 40, key.data(), iv.data());
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "DES-CBC", nullptr);
    ASSERT_NE(cipher, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // An update may write up to one block more than its input, hence 48 bytes for 40.
    Bytes expect(48);
    int n = 0;
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // Forty bytes are five whole DES blocks, so this one update delivers the full result without a
    // final call.
    EVP_EncryptUpdate(ctx, expect.data(), &n, plain.data(), 40);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    EXPECT_EQ(des, Bytes(expect.begin(), expect.begin() + 40));
    exp_header_des_crypt(0, des.data(), 40, key.data(), iv.data());
    EXPECT_EQ(des, plain);

    // Blowfish: whole blocks only; the 4-byte tail of a 20-byte buffer stays, and nothing
    // beyond the buffer is written.
    auto bf = std::make_unique<uint8_t[]>(20);
    std::memcpy(bf.get(), plain.data(), 20);
    EXPECT_EQ(exp_header_bf_crypt(1, bf.get(), 20, key.data(), 56), VE_SUCCESS);
    EXPECT_EQ(std::memcmp(bf.get() + 16, plain.data() + 16, 4), 0);
    Bytes bf16(plain.begin(), plain.begin() + 16);
    cipher_routine_for_type(ET_BLOWFISH448)(1, bf16.data(), 16, key.data(), 0);
    EXPECT_EQ(std::memcmp(bf.get(), bf16.data(), 16), 0);
    EXPECT_EQ(exp_header_bf_crypt(1, bf.get(), 20, key.data(), 0), VE_BAD_PARAMETER);

    // Triple-DES: 16 bytes as type 12, 24 as type 13, shorter refused untouched.
    for (uint32_t length : {16u, 24u}) {
        Bytes a = plain, b = plain;
        EXPECT_EQ(exp_header_tdes_crypt(1, a.data(), 40, key.data(), length), VE_SUCCESS);
        cipher_routine_for_type(length == 16 ? ET_TDES128 : ET_TDES168)(1, b.data(), 40, key.data(), 0);
        EXPECT_EQ(a, b) << length;
        EXPECT_NE(a, plain);
        EXPECT_EQ(exp_header_tdes_crypt(0, a.data(), 40, key.data(), length), VE_SUCCESS);
        EXPECT_EQ(a, plain);
    }
    // Length 20 lies between the two accepted sizes and is refused, not cut down to 16.
    for (uint32_t length : {0u, 8u, 20u}) {
        Bytes a = plain;
        EXPECT_EQ(exp_header_tdes_crypt(1, a.data(), 40, key.data(), length), VE_BAD_PARAMETER);
        EXPECT_EQ(a, plain);
    }
}

}  // namespace
