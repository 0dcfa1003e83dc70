/*
 * Checks Blowfish CBC against OpenSSL for several key lengths, then its handling of lengths that
 * aren't multiples of 8. Unlike the AES calls, this one writes the chaining value back into the
 * caller's IV.
 */
#include <gtest/gtest.h>

#include "ciphers/blowfish.h"
#include "ciphers/tests/reference.h"

using namespace vmk::test;

namespace {

TEST(Blowfish, CbcMatchesOpenSslEvpForEveryKeyLengthInUse) {
    for (size_t key_bytes : {4u, 6u, 16u, 56u}) {
        SCOPED_TRACE(key_bytes);
        const Bytes key = random_bytes(key_bytes), plain = random_bytes(512);
        BF_KEY bf;
        blowfish_set_key(&bf, static_cast<int>(key_bytes), key.data());
        uint8_t iv[8] = {};
        Bytes data = plain;
        blowfish_cbc_crypt(1, data.data(), data.data(), data.size(), &bf, iv);
        const uint8_t zero[8] = {};
        EXPECT_EQ(data, evp_crypt("BF-CBC", key, zero, plain, true));
        EXPECT_EQ(Bytes(iv, iv + 8), Bytes(data.end() - 8, data.end()));  // the last block comes back
        // Decryption needs a zero IV of its own, since iv now holds the last ciphertext block.
        uint8_t iv2[8] = {};
        blowfish_cbc_crypt(0, data.data(), data.data(), data.size(), &bf, iv2);
        EXPECT_EQ(data, plain);
    }
}

TEST(Blowfish, PartialTailIsLeftAlone) {
    const Bytes key = random_bytes(16);
    BF_KEY bf;
    blowfish_set_key(&bf, 16, key.data());
    Bytes data(24, 0x11);
    data.resize(20);
    // 20 bytes are two whole blocks and a 4-byte tail, which must keep its value.
    data.reserve(32);
    uint8_t iv[8] = {};
    blowfish_cbc_crypt(1, data.data(), data.data(), 20, &bf, iv);
    EXPECT_EQ(Bytes(data.begin() + 16, data.end()), Bytes(4, 0x11));
    EXPECT_NE(Bytes(data.begin(), data.begin() + 8), Bytes(8, 0x11));
    uint8_t iv2[8] = {};
    // Shorter than one block, so nothing at all may change.
    Bytes small(5, 0x22);
    blowfish_cbc_crypt(1, small.data(), small.data(), small.size(), &bf, iv2);
    EXPECT_EQ(small, Bytes(5, 0x22));
}

}  // namespace
