/*
 * Pins down the FAST cipher, which is compared here with its own stored output and internal
 * relations, not with a library. Contexts carry a chain and a counter from call to call in chained
 * mode, so tests that go both ways need separate contexts with equal starting state. Key-only mode
 * leaves the counter alone, and one context can serve twice.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ciphers/fast.h"
#include "ciphers/tests/reference.h"

using namespace vmk::test;

namespace {

const uint8_t k_key[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
const uint8_t k_zero[8] = {};

// Gives repeatable data that starts 3, 10, 17 and wraps modulo 256. The golden values below depend
// on this formula.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

// Type-1 volumes depend on the mixing words and the table: this output must never change.
TEST(Fast, GoldenSectorFreezesTheConstants) {
    FAST_CONTEXT ctx;
    fast_set_key(&ctx, FAST_MODE_CHAINED, k_key, k_zero);
    Bytes sector = pattern(512);
    fast_encrypt_blocks(&ctx, sector.data(), 64);
    uint8_t digest[32];
    unsigned int n = 0;
    EVP_Digest(sector.data(), sector.size(), digest, &n, EVP_sha256(), nullptr);
    EXPECT_EQ(Bytes(digest, digest + 32), from_hex("373ECE2CF64AA47754D9E60700FBA47F56709017F672E60C45BBBEB1FFE2DE2C"));
    EXPECT_EQ(Bytes(sector.begin(), sector.begin() + 16), from_hex("A813F771EBED6F0B98295A5B078A740E"));
}

TEST(Fast, ChainedRoundTripAndIdenticalBlocksDiffer) {
    const Bytes plain(64, 0x5A);
    FAST_CONTEXT enc, dec;
    fast_set_key(&enc, FAST_MODE_CHAINED, k_key, k_zero);
    // The copy must be taken before encryption, while chain and counter still hold their starting
    // values.
    dec = enc;
    Bytes data = plain;
    fast_encrypt_blocks(&enc, data.data(), 8);
    EXPECT_NE(Bytes(data.begin(), data.begin() + 8), Bytes(data.begin() + 8, data.begin() + 16));
    fast_decrypt_blocks(&dec, data.data(), 8);
    EXPECT_EQ(data, plain);
    // Eight blocks of eight bytes leave the counter at 64, and both directions must end with the
    // same chain.
    EXPECT_EQ(enc.counter, 64);
    EXPECT_EQ(std::memcmp(enc.chain, dec.chain, sizeof enc.chain), 0);
}

TEST(Fast, KeyOnlyModeIsItsOwnInverse) {
    FAST_CONTEXT ctx;
    fast_set_key(&ctx, FAST_MODE_KEY_ONLY, k_key, k_zero);
    const Bytes plain = pattern(40);
    Bytes data = plain;
    fast_encrypt_blocks(&ctx, data.data(), 5);
    EXPECT_NE(data, plain);
    fast_encrypt_blocks(&ctx, data.data(), 5);
    EXPECT_EQ(data, plain);
    EXPECT_EQ(ctx.counter, 0);
}

TEST(Fast, TableWrapsAfterSixtyFourBlocks) {
    // With zero data, block i XOR block i-1 is key XOR table entry i mod 64, and block 0 is
    // key XOR table entry 0 (zero chaining start).
    FAST_CONTEXT ctx;
    fast_set_key(&ctx, FAST_MODE_CHAINED, k_key, k_zero);
    // Block 64 is the first to reuse entry 0, so 65 blocks are the fewest that show the wrap.
    Bytes data(65 * 8, 0);
    fast_encrypt_blocks(&ctx, data.data(), 65);
    Bytes step(8);
    for (int i = 0; i < 8; ++i) step[i] = data[64 * 8 + i] ^ data[63 * 8 + i];
    EXPECT_EQ(step, Bytes(data.begin(), data.begin() + 8));
    // Entry 2 must differ from entry 0, otherwise a constant table would pass the wrap check too.
    for (int i = 0; i < 8; ++i) step[i] = data[2 * 8 + i] ^ data[1 * 8 + i];
    EXPECT_NE(step, Bytes(data.begin(), data.begin() + 8));
}

}  // namespace
