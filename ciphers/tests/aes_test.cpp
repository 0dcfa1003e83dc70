/*
 * Checks the AES code against published test vectors, OpenSSL's EVP results and its own portable
 * path. The parameterised tests run once per path, with the fixture forcing it; the plain tests
 * force paths and vector cores themselves. That choice is shared state outside the key and cipher
 * instances, so tests that change it go back to automatic before they end. Each check follows the
 * same order: make a key for one direction, set up a cipher instance with mode and IV, then crypt,
 * with lengths and results counted in bits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ciphers/aes.h"
#include "ciphers/tests/reference.h"

using namespace vmk::test;

namespace {

// Every test runs under the portable path and, where the processor has it, under AES-NI.
class AesPaths : public ::testing::TestWithParam<AES_PATH> {
protected:
    // A path the processor lacks is refused with false. Skipping here keeps the test body from
    // running, so it can't pass on the wrong path.
    void SetUp() override {
        if (!aes_force_path(GetParam())) GTEST_SKIP() << "processor has no AES-NI";
    }
    // Runs after a skipped or failed body too, so a forced path never leaks into the next test.
    void TearDown() override { aes_force_path(AES_PATH_AUTO); }
};

// No bounds check: from + n must not exceed the size of b.
Bytes slice_of(const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

// Works on its own copy of the data and crypts it in place, so callers keep their input. The
// direction picks both the key schedule and the call, which is why CFB-1 decryption, needing an
// encryption schedule, can't go through here. The checks are EXPECT because ASSERT can't be used
// in a function that returns a value.
Bytes aes_run(int direction, int mode, const Bytes& key, const uint8_t* iv, Bytes data) {
    AES_KEY_INSTANCE k;
    AES_CIPHER_INSTANCE c;
    EXPECT_EQ(aes_make_key(&k, direction, static_cast<int>(key.size() * 8), key.data(), 1), 1);
    EXPECT_EQ(aes_cipher_init(&c, mode, iv, 1), 1);
    const int bits = static_cast<int>(data.size() * 8);
    const int done = direction == CIPHER_DIR_ENCRYPT ? aes_block_encrypt(&c, &k, data.data(), bits, data.data())
                                                     : aes_block_decrypt(&c, &k, data.data(), bits, data.data());
    // The result is the number of bits processed, rounded down to whole blocks: 64 bytes give 512,
    // 20 bytes would give 128.
    EXPECT_EQ(done, bits / 128 * 128);
    return data;
}

TEST_P(AesPaths, Fips197AppendixC) {
    struct V {
        const char* key;
        const char* cipher;
    } const vectors[] = {
        {"000102030405060708090A0B0C0D0E0F", "69C4E0D86A7B0430D8CDB78070B4C55A"},
        {"000102030405060708090A0B0C0D0E0F1011121314151617", "DDA97CA4864CDFE06EAF70A0EC0D7191"},
        {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", "8EA2B7CA516745BFEAFC49904B496089"},
    };
    const Bytes plain = from_hex("00112233445566778899AABBCCDDEEFF");
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.key);
        const Bytes key = from_hex(v.key);
        EXPECT_EQ(aes_run(CIPHER_DIR_ENCRYPT, CIPHER_MODE_ECB, key, nullptr, plain), from_hex(v.cipher));
        EXPECT_EQ(aes_run(CIPHER_DIR_DECRYPT, CIPHER_MODE_ECB, key, nullptr, from_hex(v.cipher)), plain);

        // The same key as hexadecimal text, lower case this time.
        std::string text = v.key;
        for (auto& ch : text) ch = static_cast<char>(std::tolower(ch));
        AES_KEY_INSTANCE k;
        AES_CIPHER_INSTANCE c;
        // The last argument 0 marks the key as hexadecimal text. The length is still that of the
        // key in bits, not of the text: 32 characters go with 128.
        ASSERT_EQ(aes_make_key(&k, CIPHER_DIR_ENCRYPT, static_cast<int>(key.size() * 8), text.c_str(), 0), 1);
        ASSERT_EQ(aes_cipher_init(&c, CIPHER_MODE_ECB, nullptr, 0), 1);
        Bytes out(16);
        EXPECT_EQ(aes_block_encrypt(&c, &k, plain.data(), 128, out.data()), 128);
        EXPECT_EQ(out, from_hex(v.cipher));
    }
}

TEST_P(AesPaths, Sp800_38aCbcInPlaceAndStatelessAcrossCalls) {
    const Bytes key = from_hex("2B7E151628AED2A6ABF7158809CF4F3C");
    const Bytes iv = from_hex("000102030405060708090A0B0C0D0E0F");
    const Bytes plain = from_hex(
        "6BC1BEE22E409F96E93D7E117393172AAE2D8A571E03AC9C9EB76FAC45AF8E51"
        "30C81C46A35CE411E5FBC1191A0A52EFF69F2445DF4F9B17AD2B417BE66C3710");
    const Bytes cipher = from_hex(
        "7649ABAC8119B246CEE98E9B12E9197D5086CB9B507219EE95DB113A917678B2"
        "73BED6B8E3C1743B7116E69E222295163FF1CAA1681FAC09120ECA307586E1A7");
    // Four blocks, so a chaining mistake shows from the second block on even when the first is
    // right.
    EXPECT_EQ(aes_run(CIPHER_DIR_ENCRYPT, CIPHER_MODE_CBC, key, iv.data(), plain), cipher);
    EXPECT_EQ(aes_run(CIPHER_DIR_DECRYPT, CIPHER_MODE_CBC, key, iv.data(), cipher), plain);

    // The IV is never written back: a second call on the same instances starts afresh.
    AES_KEY_INSTANCE k;
    AES_CIPHER_INSTANCE c;
    aes_make_key(&k, CIPHER_DIR_ENCRYPT, 128, key.data(), 1);
    aes_cipher_init(&c, CIPHER_MODE_CBC, iv.data(), 1);
    Bytes a = plain, b = plain;
    // 512 is in bits, the whole 64-byte buffer. Had the first call left its last ciphertext block
    // as the IV, b would differ from a.
    aes_block_encrypt(&c, &k, a.data(), 512, a.data());
    aes_block_encrypt(&c, &k, b.data(), 512, b.data());
    EXPECT_EQ(a, b);
}

TEST_P(AesPaths, RandomBuffersMatchOpenSslInEveryMode) {
    struct M {
        int mode;
        const char* fmt;
    } const modes[] = {{CIPHER_MODE_ECB, "AES-%d-ECB"}, {CIPHER_MODE_CBC, "AES-%d-CBC"}, {CIPHER_MODE_CFB1, "AES-%d-CFB1"}};
    // The block counts sit on and just beside multiples of eight, so that loops working on groups
    // of blocks are tried with full groups, with a remainder and with less than one group.
    for (int bits : {128, 192, 256})
        for (const auto& m : modes)
            for (size_t blocks : {1u, 7u, 8u, 9u, 32u, 33u}) {
                char name[32];
                std::snprintf(name, sizeof name, m.fmt, bits);
                SCOPED_TRACE(std::string(name) + " blocks " + std::to_string(blocks));
                // Nine blocks already take 1152 cipher calls; 32 would take 4096 for each key
                // length and direction.
                if (m.mode == CIPHER_MODE_CFB1 && blocks > 9) continue;  // one cipher call per bit
                const Bytes key = random_bytes(bits / 8), iv = random_bytes(16), plain = random_bytes(16 * blocks);
                // ECB has no IV, so both the code under test and OpenSSL are given null.
                const uint8_t* ivp = m.mode == CIPHER_MODE_ECB ? nullptr : iv.data();
                const Bytes expect = evp_crypt(name, key, ivp, plain, true);
                // OpenSSL's output is the expected value, so an error made alike in encryption and
                // decryption can't cancel out as it would in a round trip.
                EXPECT_EQ(aes_run(CIPHER_DIR_ENCRYPT, m.mode, key, ivp, plain), expect);
                // CFB-1 runs the forward cipher both ways, so it decrypts with an encryption key.
                const int dir = m.mode == CIPHER_MODE_CFB1 ? CIPHER_DIR_ENCRYPT : CIPHER_DIR_DECRYPT;
                AES_KEY_INSTANCE k;
                AES_CIPHER_INSTANCE c;
                aes_make_key(&k, dir, bits, key.data(), 1);
                aes_cipher_init(&c, m.mode, ivp, 1);
                // Decryption starts from OpenSSL's ciphertext, not from our own, so it is judged
                // separately from the encryption above.
                Bytes back = expect;
                EXPECT_EQ(aes_block_decrypt(&c, &k, back.data(), static_cast<int>(back.size() * 8), back.data()),
                          static_cast<int>(back.size() * 8));
                EXPECT_EQ(back, plain);
            }
}

TEST_P(AesPaths, SideBySideChainsMatchOneCallPerChain) {
    const Bytes key = random_bytes(32);
    // One chain, exactly eight, and two counts that leave a remainder after groups of eight.
    for (size_t count : {1u, 8u, 11u, 17u}) {
        const size_t chain_bytes = 48;
        const Bytes ivs = random_bytes(16 * count), plain = random_bytes(count * chain_bytes);
        Bytes data = plain;
        AES_KEY_INSTANCE k;
        aes_make_key(&k, CIPHER_DIR_ENCRYPT, 256, key.data(), 1);
        // The return value covers all chains together: 11 chains of 48 bytes give 4224 bits. IVs
        // lie back to back, 16 bytes for each chain.
        EXPECT_EQ(aes_cbc_encrypt_chains(&k, data.data(), count, chain_bytes, ivs.data()),
                  static_cast<int>(count * chain_bytes * 8));
        // Each chain must equal a separate CBC run from its own IV. Chaining on from the previous
        // chain's last block would fail from i = 1.
        for (size_t i = 0; i < count; ++i)
            EXPECT_EQ(slice_of(data, i * chain_bytes, chain_bytes),
                      evp_crypt("AES-256-CBC", key, ivs.data() + 16 * i, slice_of(plain, i * chain_bytes, chain_bytes), true))
                << count << " " << i;
        AES_KEY_INSTANCE dec;
        aes_make_key(&dec, CIPHER_DIR_DECRYPT, 256, key.data(), 1);
        // CBC encryption needs the forward schedule, so a key made for decryption is refused.
        EXPECT_EQ(aes_cbc_encrypt_chains(&dec, data.data(), count, chain_bytes, ivs.data()), CIPHER_BAD_STATE);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, AesPaths, ::testing::Values(AES_PATH_PORTABLE, AES_PATH_AESNI),
                         [](const auto& info) { return info.param == AES_PATH_PORTABLE ? "Portable" : "AesNi"; });

TEST(Aes, BothPathsAgreeOnTheSameKeyInstance) {
    if (!aes_processor_has_aesni()) GTEST_SKIP() << "processor has no AES-NI";
    // The random bytes are also fed to decryption as if they were ciphertext; CBC accepts any
    // whole blocks, and only agreement between the paths matters here.
    const Bytes key = random_bytes(32), iv = random_bytes(16), plain = random_bytes(4096);
    Bytes out[2][2];
    const AES_PATH paths[2] = {AES_PATH_PORTABLE, AES_PATH_AESNI};
    for (int p = 0; p < 2; ++p) {
        ASSERT_TRUE(aes_force_path(paths[p]));
        out[p][0] = aes_run(CIPHER_DIR_ENCRYPT, CIPHER_MODE_CBC, key, iv.data(), plain);
        out[p][1] = aes_run(CIPHER_DIR_DECRYPT, CIPHER_MODE_CBC, key, iv.data(), plain);
    }
    aes_force_path(AES_PATH_AUTO);
    EXPECT_EQ(out[0][0], out[1][0]);
    EXPECT_EQ(out[0][1], out[1][1]);
    // Automatic must settle on AES-NI here, since the skip above has ruled out processors without
    // it.
    EXPECT_EQ(aes_active_path(), AES_PATH_AESNI);
}

// The CBC decryption cores this processor has, each checked against the portable core.
std::vector<AES_VECTOR> vectors_here() {
    std::vector<AES_VECTOR> v;
    // AES_VECTOR_NONE stands for the 128-bit AES-NI core, not for the portable one. Without AES-NI
    // it is unavailable too and the list comes back empty.
    for (AES_VECTOR x : {AES_VECTOR_NONE, AES_VECTOR_VAES256, AES_VECTOR_VAES512})
        if (aes_vector_available(x)) v.push_back(x);
    return v;
}

std::string vector_label(AES_VECTOR v) {
    return v == AES_VECTOR_NONE ? "128-bit" : v == AES_VECTOR_VAES256 ? "VAES 256" : "VAES 512";
}

// Decrypts n bytes at in_offset of a guarded buffer into out_offset of another (or in place
// when out_offset is negative); returns the whole output buffer, guards included.
Bytes decrypt_guarded(const AES_KEY_INSTANCE& key, const uint8_t* iv, const Bytes& cipher, size_t in_offset,
                      long out_offset) {
    constexpr uint8_t k_guard = 0xA5;
    Bytes in(cipher.size() + 64, k_guard);
    // The 64 extra bytes are split around the data: at offset 13, 13 guard bytes lie before it and
    // 51 after. Offsets must stay at 64 or below.
    std::copy(cipher.begin(), cipher.end(), in.begin() + static_cast<long>(in_offset));
    AES_CIPHER_INSTANCE c;
    aes_cipher_init(&c, CIPHER_MODE_CBC, iv, 1);
    const int bits = static_cast<int>(cipher.size() * 8);
    if (out_offset < 0) {
        EXPECT_EQ(aes_block_decrypt(&c, &key, in.data() + in_offset, bits, in.data() + in_offset), bits);
        return in;
    }
    // A fresh guarded buffer, so every byte outside the decrypted range must still hold the guard
    // value when the caller compares it.
    Bytes out(cipher.size() + 64, k_guard);
    EXPECT_EQ(aes_block_decrypt(&c, &key, in.data() + in_offset, bits, out.data() + out_offset), bits);
    return out;
}

// Every width, every key length, lengths around each core's group and register sizes, in
// place and between buffers at odd offsets: the same bytes as the portable core, and not one
// byte written outside the output.
TEST(AesVectors, EveryCbcDecryptionCoreMatchesThePortableCore) {
    // Counts on and around powers of two, plus ones such as 35 and 67 that leave three blocks
    // after a multiple of 32 or 64.
    const size_t block_counts[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 35, 64, 67};
    const struct {
        size_t in;
        long out;  // negative: in place
    } placements[] = {{0, -1}, {1, -1}, {13, -1}, {0, 0}, {3, 9}, {15, 1}};
    for (int bits : {128, 192, 256}) {
        const Bytes key = random_bytes(static_cast<size_t>(bits) / 8);
        AES_KEY_INSTANCE dec;
        // One schedule serves the portable core and every vector core, so its layout must not
        // depend on the path in force.
        ASSERT_EQ(aes_make_key(&dec, CIPHER_DIR_DECRYPT, bits, key.data(), 1), 1);
        for (size_t blocks : block_counts)
            for (const auto& place : placements) {
                const Bytes iv = random_bytes(16), cipher = random_bytes(16 * blocks);
                ASSERT_TRUE(aes_force_path(AES_PATH_PORTABLE));
                const Bytes expect = decrypt_guarded(dec, iv.data(), cipher, place.in, place.out);
                // The expected bytes were made on the portable path, so AES-NI has to be switched
                // back on before a vector core is tried. Where it can't be, the list of cores is
                // empty and the loop below does nothing.
                ASSERT_TRUE(aes_force_path(AES_PATH_AESNI) || vectors_here().empty());
                for (AES_VECTOR v : vectors_here()) {
                    SCOPED_TRACE(vector_label(v) + " key " + std::to_string(bits) + " blocks " + std::to_string(blocks) +
                                 " at " + std::to_string(place.in) + "/" + std::to_string(place.out));
                    ASSERT_TRUE(aes_force_vector(v));
                    EXPECT_EQ(decrypt_guarded(dec, iv.data(), cipher, place.in, place.out), expect);
                }
            }
    }
    aes_force_vector(AES_VECTOR_AUTO);
    aes_force_path(AES_PATH_AUTO);
}

// Runs of sectors decrypt in one call, the chains back to back: each chain from its own IV,
// never from the block before it.
TEST(AesVectors, DecryptedChainsMatchOneCallPerChainOnEveryCore) {
    // Besides whole-block chains there are lengths of 40 and 520 bytes, which leave an 8-byte
    // tail, and 272 bytes, an odd 17 blocks.
    struct Case {
        size_t count, chain_bytes;
    } const cases[] = {{1, 512}, {2, 512}, {3, 512}, {33, 512}, {5, 16}, {9, 48}, {4, 272}, {11, 40}, {6, 520}};
    for (const auto& cs : cases) {
        const Bytes key = random_bytes(32), ivs = random_bytes(16 * cs.count);
        const Bytes cipher = random_bytes(cs.count * cs.chain_bytes);
        AES_KEY_INSTANCE dec, enc;
        aes_make_key(&dec, CIPHER_DIR_DECRYPT, 256, key.data(), 1);
        aes_make_key(&enc, CIPHER_DIR_ENCRYPT, 256, key.data(), 1);
        // One portable call per chain; a tail between chains stays as it was.
        ASSERT_TRUE(aes_force_path(AES_PATH_PORTABLE));
        Bytes expect = cipher;
        for (size_t i = 0; i < cs.count; ++i) {
            AES_CIPHER_INSTANCE c;
            aes_cipher_init(&c, CIPHER_MODE_CBC, ivs.data() + 16 * i, 1);
            uint8_t* p = expect.data() + i * cs.chain_bytes;
            // The length is cut to whole blocks: a 40-byte chain is passed as 256 bits, and its
            // last 8 bytes keep the ciphertext's value.
            aes_block_decrypt(&c, &dec, p, static_cast<int>(cs.chain_bytes / 16 * 128), p);
        }
        // Tails are not counted: 11 chains of 40 bytes give 11 * 2 * 128 = 2816 bits.
        const int bits = static_cast<int>(cs.count * (cs.chain_bytes / 16) * 128);
        // The portable path comes first and is tested as well: its chain call must match its own
        // single calls.
        std::vector<std::pair<AES_PATH, AES_VECTOR>> cores = {{AES_PATH_PORTABLE, AES_VECTOR_AUTO}};
        for (AES_VECTOR v : vectors_here()) cores.push_back({AES_PATH_AESNI, v});
        for (const auto& [path, vector] : cores) {
            SCOPED_TRACE(std::to_string(path) + "/" + vector_label(vector) + " chains " + std::to_string(cs.count) + " x " +
                         std::to_string(cs.chain_bytes));
            ASSERT_TRUE(aes_force_path(path));
            ASSERT_TRUE(aes_force_vector(vector));
            Bytes data = cipher;
            EXPECT_EQ(aes_cbc_decrypt_chains(&dec, data.data(), cs.count, cs.chain_bytes, ivs.data()), bits);
            EXPECT_EQ(data, expect);
            // Neither refusal may touch the data, which the last comparison proves: an encryption
            // schedule is a bad state, while missing IVs give 0, nothing processed.
            EXPECT_EQ(aes_cbc_decrypt_chains(&enc, data.data(), cs.count, cs.chain_bytes, ivs.data()), CIPHER_BAD_STATE);
            EXPECT_EQ(aes_cbc_decrypt_chains(&dec, data.data(), cs.count, cs.chain_bytes, nullptr), 0);
            EXPECT_EQ(data, expect);
        }
    }
    aes_force_vector(AES_VECTOR_AUTO);
    aes_force_path(AES_PATH_AUTO);
}

TEST(AesVectors, OnlyCoresThisProcessorHasCanBeChosen) {
    for (AES_VECTOR v : {AES_VECTOR_NONE, AES_VECTOR_VAES256, AES_VECTOR_VAES512}) {
        // Forcing must succeed exactly when the core is available. The active core is checked only
        // after a success.
        EXPECT_EQ(aes_force_vector(v), aes_vector_available(v)) << vector_label(v);
        if (aes_vector_available(v)) {
            EXPECT_EQ(aes_active_vector(), v);
        }
    }
    // A value outside the enumeration is refused, not taken as automatic.
    EXPECT_FALSE(aes_force_vector(static_cast<AES_VECTOR>(7)));
    // The wider cores need the narrower ones' instructions too.
    EXPECT_TRUE(!aes_vector_available(AES_VECTOR_VAES512) || aes_vector_available(AES_VECTOR_VAES256));
    EXPECT_TRUE(!aes_vector_available(AES_VECTOR_VAES256) || aes_vector_available(AES_VECTOR_NONE));
    EXPECT_EQ(aes_vector_available(AES_VECTOR_NONE), aes_processor_has_aesni());
    // Automatic: the trial picks one of those present.
    ASSERT_TRUE(aes_force_vector(AES_VECTOR_AUTO));
    // Without AES-NI there is no vector core to pick, so the check then asks nothing of the active
    // one.
    EXPECT_TRUE(!aes_processor_has_aesni() || aes_vector_available(aes_active_vector()));
    aes_force_vector(AES_VECTOR_AUTO);
}

// Chains need not be whole blocks apart: the tail between them stays as it is, and the
// side-by-side loops must step by the chain's length, not by its blocks.
TEST(Aes, ChainsWithATailBetweenThemMatchOneCallPerChain) {
    for (AES_PATH path : {AES_PATH_PORTABLE, AES_PATH_AESNI}) {
        // Skips just this path; the portable one is still tested on a processor without AES-NI.
        if (!aes_force_path(path)) continue;
        // A 20-byte chain has one block and a 4-byte tail; 40 and 520 bytes leave 8.
        for (size_t chain_bytes : {20u, 40u, 520u}) {
            const size_t count = 11;  // more than one group of side-by-side chains
            SCOPED_TRACE("path " + std::to_string(path) + " chain " + std::to_string(chain_bytes));
            const Bytes key = random_bytes(16), ivs = random_bytes(16 * count), plain = random_bytes(count * chain_bytes);
            AES_KEY_INSTANCE enc;
            aes_make_key(&enc, CIPHER_DIR_ENCRYPT, 128, key.data(), 1);
            Bytes data = plain;
            const int bits = static_cast<int>(count * (chain_bytes / 16) * 128);
            EXPECT_EQ(aes_cbc_encrypt_chains(&enc, data.data(), count, chain_bytes, ivs.data()), bits);
            for (size_t i = 0; i < count; ++i) {
                // Starts as the plaintext and has only its whole blocks overwritten by OpenSSL's
                // output, so the comparison also demands an unchanged tail.
                Bytes expect = slice_of(plain, i * chain_bytes, chain_bytes);
                const size_t whole = chain_bytes / 16 * 16;
                const Bytes head = evp_crypt("AES-128-CBC", key, ivs.data() + 16 * i, slice_of(expect, 0, whole), true);
                std::copy(head.begin(), head.end(), expect.begin());
                ASSERT_EQ(slice_of(data, i * chain_bytes, chain_bytes), expect) << "chain " << i;
            }
        }
    }
    aes_force_path(AES_PATH_AUTO);
}

TEST(Aes, ResultCodes) {
    AES_KEY_INSTANCE enc, dec;
    AES_CIPHER_INSTANCE c;
    const uint8_t key[32] = {};
    EXPECT_EQ(aes_make_key(nullptr, 0, 128, key, 1), CIPHER_BAD_KEY_INSTANCE);
    EXPECT_EQ(aes_make_key(&enc, 2, 128, key, 1), CIPHER_BAD_KEY_DIR);
    // Only 128, 192 and 256 are key lengths; the refused ones include a near miss and a larger
    // power of two.
    for (int bits : {0, 64, 129, 512}) EXPECT_EQ(aes_make_key(&enc, 0, bits, key, 1), CIPHER_BAD_KEY_MAT) << bits;
    // The right number of characters, but the last is no hexadecimal digit: the text must be
    // checked to its end.
    EXPECT_EQ(aes_make_key(&enc, 0, 128, "000102030405060708090A0B0C0D0E0G", 0), CIPHER_BAD_KEY_MAT);
    EXPECT_EQ(aes_make_key(&enc, 0, 128, "0001", 0), CIPHER_BAD_KEY_MAT);  // text too short
    EXPECT_EQ(aes_cipher_init(&c, 4, nullptr, 1), CIPHER_BAD_MODE);
    EXPECT_EQ(aes_cipher_init(&c, CIPHER_MODE_CBC, "00112233445566778899aabbccddeefz", 0), CIPHER_BAD_AES_IV);

    ASSERT_EQ(aes_make_key(&enc, CIPHER_DIR_ENCRYPT, 128, key, 1), 1);
    ASSERT_EQ(aes_make_key(&dec, CIPHER_DIR_DECRYPT, 128, key, 1), 1);
    ASSERT_EQ(aes_cipher_init(&c, CIPHER_MODE_CBC, nullptr, 1), 1);
    EXPECT_EQ(std::memcmp(c.iv, key, 16), 0);  // a null IV is zero
    uint8_t data[48] = {};
    // The key's direction must fit the call, in both directions, for ECB and CBC.
    EXPECT_EQ(aes_block_encrypt(&c, &dec, data, 128, data), CIPHER_BAD_STATE);
    EXPECT_EQ(aes_block_decrypt(&c, &enc, data, 128, data), CIPHER_BAD_STATE);
    EXPECT_EQ(aes_block_encrypt(nullptr, &enc, data, 128, data), CIPHER_BAD_STATE);
    // Zero, negative and less than one block are no errors: nothing is processed and the result is
    // 0.
    EXPECT_EQ(aes_block_encrypt(&c, &enc, data, 0, data), 0);
    EXPECT_EQ(aes_block_encrypt(&c, &enc, data, -8, data), 0);
    EXPECT_EQ(aes_block_encrypt(&c, &enc, data, 100, data), 0);
    // 300 bits hold two whole blocks, 256 bits; the other 44 are ignored, so the third block of
    // data must stay as it was.
    EXPECT_EQ(aes_block_encrypt(&c, &enc, data, 300, data), 256);  // whole blocks only
    EXPECT_EQ(std::memcmp(data + 32, key, 16), 0);
    // The mode is checked on each call, so an instance altered after a good init is still refused.
    AES_CIPHER_INSTANCE bad = c;
    bad.mode = 9;
    EXPECT_EQ(aes_block_encrypt(&bad, &enc, data, 128, data), CIPHER_BAD_STATE);

    // CFB-1 runs the forward cipher: a decryption schedule would give garbage, so it is refused.
    ASSERT_EQ(aes_cipher_init(&c, CIPHER_MODE_CFB1, nullptr, 1), 1);
    EXPECT_EQ(aes_block_decrypt(&c, &dec, data, 128, data), CIPHER_BAD_STATE);
    EXPECT_EQ(aes_block_decrypt(&c, &enc, data, 128, data), 128);
}

}  // namespace
