/*
 * Checks the DES block routines against fixed vectors and OpenSSL, then checks how three DES
 * passes are combined. Each test keys a DES_CONTEXT first and then runs the block calls on a
 * buffer in place, so a copy of the plaintext is kept for comparison. Single-block ECB results
 * serve as building blocks to rebuild CBC by hand, which ties the two modes together without an
 * outside library.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ciphers/des.h"
#include "ciphers/tests/reference.h"

using namespace vmk::test;

namespace {

struct DesVector {
    const char* key;
    const char* plain;
    const char* cipher;
};

// FIPS 46 worked examples and the classic "Now is t" vector.
constexpr DesVector k_vectors[] = {
    {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
    {"0000000000000000", "0000000000000000", "8CA64DE9C1B123A7"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "7359B2163E4EDC58"},
};

// Takes the data by value, so the in-place block calls change only this copy and callers can reuse
// their constants. The length is divided by 8 because the routines count blocks, not bytes.
Bytes ecb(const Bytes& key, Bytes data, bool encrypt) {
    DES_CONTEXT ctx;
    const uint8_t iv[8] = {};
    des_set_key(&ctx, DES_MODE_ECB, key.data(), iv);
    encrypt ? des_encrypt_blocks(&ctx, data.data(), data.size() / 8) : des_decrypt_blocks(&ctx, data.data(), data.size() / 8);
    return data;
}

TEST(Des, KnownAnswersBothWaysAndParityIgnored) {
    for (const auto& v : k_vectors) {
        SCOPED_TRACE(v.key);
        const Bytes key = from_hex(v.key), plain = from_hex(v.plain), cipher = from_hex(v.cipher);
        EXPECT_EQ(ecb(key, plain, true), cipher);
        EXPECT_EQ(ecb(key, cipher, false), plain);
        Bytes flipped = key;
        // The lowest bit of each DES key byte is parity and takes no part in the key schedule, so
        // 0x13 becoming 0x12 must give the same ciphertext.
        for (auto& b : flipped) b ^= 1;
        EXPECT_EQ(ecb(flipped, plain, true), cipher);
    }
}

TEST(Des, CbcIsEcbChainedAndNeverStoresTheIv) {
    const Bytes key = from_hex("133457799BBCDFF1"), iv = from_hex("1122334455667788");
    const Bytes plain = from_hex("0123456789ABCDEF FEDCBA9876543210");
    DES_CONTEXT ctx;
    des_set_key(&ctx, DES_MODE_CBC, key.data(), iv.data());
    Bytes once = plain;
    des_encrypt_blocks(&ctx, once.data(), 2);
    // The second call uses the same context without keying it again. Equal output shows that each
    // call starts from the IV given at key setup, not from the last ciphertext block.
    Bytes twice = plain;
    des_encrypt_blocks(&ctx, twice.data(), 2);
    EXPECT_EQ(once, twice);

    Bytes b1(plain.begin(), plain.begin() + 8);
    for (int i = 0; i < 8; ++i) b1[i] ^= iv[i];
    const Bytes c1 = ecb(key, b1, true);
    Bytes b2(plain.begin() + 8, plain.end());
    // The second block is chained to the first ciphertext block, where the first block was chained
    // to the IV.
    for (int i = 0; i < 8; ++i) b2[i] ^= c1[i];
    const Bytes c2 = ecb(key, b2, true);
    EXPECT_EQ(Bytes(once.begin(), once.begin() + 8), c1);
    EXPECT_EQ(Bytes(once.begin() + 8, once.end()), c2);

    des_decrypt_blocks(&ctx, once.data(), 2);
    EXPECT_EQ(once, plain);
}

TEST(Des, RandomBuffersMatchOpenSsl) {
    for (int round = 0; round < 20; ++round) {
        const Bytes key = random_bytes(8), iv = random_bytes(8);
        // Lengths run from 1 block in round 0 to 134 blocks (1072 bytes) in round 19.
        const Bytes plain = random_bytes(8 * (1 + round * 7));
        for (int mode : {DES_MODE_ECB, DES_MODE_CBC}) {
            DES_CONTEXT ctx;
            des_set_key(&ctx, mode, key.data(), iv.data());
            Bytes ours = plain;
            des_encrypt_blocks(&ctx, ours.data(), ours.size() / 8);
            const char* name = mode == DES_MODE_CBC ? "DES-CBC" : "DES-ECB";
            ASSERT_EQ(ours, evp_crypt(name, key, mode ? iv.data() : nullptr, plain, true)) << name;
            des_decrypt_blocks(&ctx, ours.data(), ours.size() / 8);
            ASSERT_EQ(ours, plain);
        }
    }
}

TEST(TripleDes, ThreeWholeCbcEncryptionPassesNotEde) {
    const Bytes key24 = random_bytes(24);
    const Bytes plain = random_bytes(512);
    const uint8_t zero[8] = {};
    DES_CONTEXT k[3];
    // Key i is the 8-byte slice at offset 8 * i, and each pass has its own context and its own
    // zero IV.
    for (int i = 0; i < 3; ++i) des_set_key(&k[i], DES_MODE_CBC, key24.data() + 8 * i, zero);
    Bytes ours = plain;
    for (auto& c : k) des_encrypt_blocks(&c, ours.data(), 64);

    Bytes expect = plain;
    for (int i = 0; i < 3; ++i)
        expect = evp_crypt("DES-CBC", Bytes(key24.begin() + 8 * i, key24.begin() + 8 * i + 8), zero, expect, true);
    EXPECT_EQ(ours, expect);
    EXPECT_NE(ours, evp_crypt("DES-EDE3-CBC", key24, zero, plain, true));

    // With one key thrice it is still three passes, not single DES.
    Bytes same = plain;
    for (int i = 0; i < 3; ++i) des_encrypt_blocks(&k[0], same.data(), 64);
    EXPECT_NE(same, evp_crypt("DES-CBC", Bytes(key24.begin(), key24.begin() + 8), zero, plain, true));

    // The passes must be undone last key first, since the outermost layer came from k[2].
    for (int i = 2; i >= 0; --i) des_decrypt_blocks(&k[i], ours.data(), 64);
    EXPECT_EQ(ours, plain);
}

// The 16-byte key fills the first and third slots of the 24-byte result, leaving the middle slot
// zero instead of repeating a half.
TEST(TripleDes, SixteenByteKeyHasZeroMiddleKey) {
    const Bytes key = from_hex("000102030405060708090A0B0C0D0E0F");
    uint8_t out[24];
    tdes_expand_key16(out, key.data());
    EXPECT_EQ(Bytes(out, out + 24), from_hex("0001020304050607 0000000000000000 08090A0B0C0D0E0F"));
}

}  // namespace
