/*
 * Checks hash_buffer and the incremental C_MD5 class against published MD5 values and against
 * OpenSSL's own MD5. The known texts come first, then lengths 0 to 300 with the input given whole
 * and in pieces, and last the rule for output buffers shorter or longer than a digest.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/common/hex.h"
#include "engine/keys/digest.h"

namespace {

std::string md5_hex(const std::string& s) {
    uint8_t d[16];
    hash_buffer(d, sizeof d, s.data(), s.size());
    std::string out;
    char b[3];
    for (uint8_t x : d) {
        snprintf(b, sizeof b, "%02x", x);
        out += b;
    }
    return out;
}

TEST(HashBuffer, Rfc1321Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [in, out] : vectors) EXPECT_EQ(md5_hex(in), out) << '"' << in << '"';
}

// Every length around the padding boundaries, fed whole and in pieces, against OpenSSL.
TEST(HashBuffer, MatchesOpenSslAcrossLengthsAndSplits) {
    // The fixed seed gives the same bytes on each run, so a failing length can be reproduced.
    std::mt19937 rng(1234);
    std::vector<uint8_t> data(300);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    for (size_t len = 0; len <= data.size(); ++len) {
        uint8_t expect[16];
        unsigned int n = 0;
        ASSERT_TRUE(EVP_Digest(data.data(), len, expect, &n, EVP_md5(), nullptr));

        uint8_t whole[16];
        hash_buffer(whole, sizeof whole, data.data(), len);
        ASSERT_EQ(0, memcmp(whole, expect, 16)) << "length " << len;

        vmk::C_MD5 md5;
        size_t pos = 0, step = 1;
        while (pos < len) {
            const size_t take = std::min(step, len - pos);
            md5.update(data.data() + pos, take);
            pos += take;
            // Piece sizes run 1, 4, 13, 40, 54, 29 and so on, at most 67, so updates stop inside a
            // 64-byte block and some run across its end.
            step = step * 3 % 67 + 1;
        }
        uint8_t pieces[16];
        md5.final(pieces);
        ASSERT_EQ(0, memcmp(pieces, expect, 16)) << "length " << len;
    }
}

TEST(HashBuffer, OutLengthTakesAPrefixAndLeavesTheRest) {
    uint8_t full[16];
    hash_buffer(full, sizeof full, "abc", 3);

    // The filler 0xEE shows a write past the two bytes asked for.
    uint8_t two[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    hash_buffer(two, 2, "abc", 3);
    EXPECT_EQ(two[0], full[0]);
    EXPECT_EQ(two[1], full[1]);
    EXPECT_EQ(two[2], 0xEE);

    // Four bytes more than MD5 yields: the digest fills the first 16 and the filler must survive
    // behind it.
    uint8_t twenty[20];
    memset(twenty, 0x5A, sizeof twenty);
    hash_buffer(twenty, sizeof twenty, "abc", 3);
    EXPECT_EQ(0, memcmp(twenty, full, 16));
    for (int i = 16; i < 20; ++i) EXPECT_EQ(twenty[i], 0x5A);
}

}  // namespace
