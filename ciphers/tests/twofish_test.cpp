/*
 * Checks Twofish in ECB, CBC and CFB-1 against published vectors and libgcrypt, with the same
 * parameterised tests repeated for several code paths. A key instance and a cipher instance are
 * set up separately and then passed together to the block calls, which take lengths in bits and
 * return the bits handled. The cipher instance carries the chain between calls, while the key
 * instance records the direction its schedule is ordered for. The plain tests at the end cover the
 * choice of core by processor and the results for bad or missing arguments.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ciphers/tests/reference.h"
#include "ciphers/twofish.h"

using namespace vmk::test;

namespace {

// Every test runs under core set A, and set B with and without its sixteen-lane code, and
// set B as a process finds it: lanes or scalar code for independent blocks by its trial.
struct CoreChoice {
    TWOFISH_CORE core;
    TWOFISH_VECTOR vector;
};

// Forces the chosen core and vector code around each test. Both settings are shared by the
// process, so tests using this fixture must not run in parallel threads.
class TwofishCores : public ::testing::TestWithParam<CoreChoice> {
protected:
    void SetUp() override {
        twofish_force_core(GetParam().core);
        // Skipping in SetUp keeps the test body from running, but TearDown still follows and
        // undoes the core that was just forced.
        if (!twofish_force_vector(GetParam().vector)) GTEST_SKIP() << "processor has no AVX-512";
    }
    void TearDown() override {
        twofish_force_core(TWOFISH_CORE_UNCHOSEN);
        twofish_force_vector(TWOFISH_VECTOR_AUTO);
    }
};

// Builds fresh key and cipher instances on each call, so no chain survives from one run to the
// next. The data is a copy, used as both input and output. The final 1 in the setup calls marks
// key and IV as raw bytes.
Bytes twofish_run(bool encrypt, int mode, const Bytes& key, const uint8_t* iv, Bytes data, int direction = -1) {
    TWOFISH_KEY_INSTANCE k;
    TWOFISH_CIPHER_INSTANCE c;
    // A negative direction means that the key is prepared for the operation asked for. Passing one
    // explicitly allows a key made for one direction to be used for the other.
    if (direction < 0) direction = encrypt ? CIPHER_DIR_ENCRYPT : CIPHER_DIR_DECRYPT;
    EXPECT_EQ(twofish_make_key(&k, direction, static_cast<int>(key.size() * 8), key.data(), 1), 1);
    EXPECT_EQ(twofish_cipher_init(&c, mode, iv, 1), 1);
    const int bits = static_cast<int>(data.size() * 8);
    // Success is the full bit count, so 16 bytes must return 128. An error code or a short count
    // fails here.
    EXPECT_EQ(encrypt ? twofish_block_encrypt(&c, &k, data.data(), bits, data.data())
                      : twofish_block_decrypt(&c, &k, data.data(), bits, data.data()),
              bits);
    return data;
}

// The designers' published vectors: zero key and block, and the 192- and 256-bit keys.
TEST_P(TwofishCores, PublishedVectors) {
    struct V {
        const char* key;
        const char* cipher;
    } const vectors[] = {
        {"00000000000000000000000000000000", "9F589F5CF6122C32B6BFEC2F2AE8C35A"},
        {"0123456789ABCDEFFEDCBA98765432100011223344556677", "CFD1D2E5A9BE9CDF501F13B892BD2248"},
        {"0123456789ABCDEFFEDCBA987654321000112233445566778899AABBCCDDEEFF", "37527BE0052334B89F0CFCCAE87CFA20"},
    };
    const Bytes zero(16, 0);
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.key);
        const Bytes key = from_hex(v.key);
        EXPECT_EQ(twofish_run(true, CIPHER_MODE_ECB, key, nullptr, zero), from_hex(v.cipher));
        EXPECT_EQ(twofish_run(false, CIPHER_MODE_ECB, key, nullptr, from_hex(v.cipher)), zero);

        TWOFISH_KEY_INSTANCE k;
        TWOFISH_CIPHER_INSTANCE c;
        // A final 0 makes the same call read the key as hex text. The length is still that of the
        // key in bits, not that of the text.
        ASSERT_EQ(twofish_make_key(&k, CIPHER_DIR_ENCRYPT, static_cast<int>(key.size() * 8), v.key, 0), 1);
        ASSERT_EQ(twofish_cipher_init(&c, CIPHER_MODE_ECB, nullptr, 0), 1);
        Bytes out(16);
        EXPECT_EQ(twofish_block_encrypt(&c, &k, zero.data(), 128, out.data()), 128);
        EXPECT_EQ(out, from_hex(v.cipher));
    }
}

TEST_P(TwofishCores, RandomBuffersMatchLibgcrypt) {
    for (size_t key_bytes : {16u, 32u})
        for (size_t blocks : {1u, 3u, 4u, 5u, 16u, 32u, 37u, 50u}) {
            SCOPED_TRACE(std::to_string(key_bytes) + " " + std::to_string(blocks));
            const Bytes key = random_bytes(key_bytes), iv = random_bytes(16), plain = random_bytes(16 * blocks);
            const Bytes ecb = gcrypt_twofish(key, GCRY_CIPHER_MODE_ECB, nullptr, plain, true);
            EXPECT_EQ(twofish_run(true, CIPHER_MODE_ECB, key, nullptr, plain), ecb);
            EXPECT_EQ(twofish_run(false, CIPHER_MODE_ECB, key, nullptr, ecb), plain);
            const Bytes cbc = gcrypt_twofish(key, GCRY_CIPHER_MODE_CBC, iv.data(), plain, true);
            EXPECT_EQ(twofish_run(true, CIPHER_MODE_CBC, key, iv.data(), plain), cbc);
            // CBC decryption can treat blocks independently once the ciphertext is known, so the
            // longer buffers exercise different code from CBC encryption, which has to go block by
            // block.
            EXPECT_EQ(twofish_run(false, CIPHER_MODE_CBC, key, iv.data(), cbc), plain);

            if (blocks > 5) continue;  // CFB-1 costs one cipher call per bit
            // The reference CFB-1 needs only forward encryption of one block, so this wraps
            // libgcrypt's ECB for both directions.
            auto block = [&](const Bytes& in) { return gcrypt_twofish(key, GCRY_CIPHER_MODE_ECB, nullptr, in, true); };
            const Bytes cfb = reference_cfb1(block, iv.data(), plain, false);
            EXPECT_EQ(twofish_run(true, CIPHER_MODE_CFB1, key, iv.data(), plain), cfb);
            EXPECT_EQ(twofish_run(false, CIPHER_MODE_CFB1, key, iv.data(), cfb), plain);
            // A decryption key instance still runs CFB-1 with the forward cipher.
            EXPECT_EQ(twofish_run(false, CIPHER_MODE_CFB1, key, iv.data(), cfb, CIPHER_DIR_DECRYPT), plain);
        }
}

TEST_P(TwofishCores, CbcCarriesTheChainAcrossCalls) {
    const Bytes key = random_bytes(32), iv = random_bytes(16), plain = random_bytes(160);
    const Bytes whole = twofish_run(true, CIPHER_MODE_CBC, key, iv.data(), plain);
    TWOFISH_KEY_INSTANCE k;
    TWOFISH_CIPHER_INSTANCE c;
    twofish_make_key(&k, CIPHER_DIR_ENCRYPT, 256, key.data(), 1);
    twofish_cipher_init(&c, CIPHER_MODE_CBC, iv.data(), 1);
    Bytes parts = plain;
    // The 160 bytes are split into 3 blocks and 7 blocks. The second call has to start from the
    // third ciphertext block, held in the cipher instance, to match the single call. Initialising
    // c again in between would break the chain.
    twofish_block_encrypt(&c, &k, parts.data(), 48 * 8, parts.data());
    twofish_block_encrypt(&c, &k, parts.data() + 48, 112 * 8, parts.data() + 48);
    EXPECT_EQ(parts, whole);
}

TEST_P(TwofishCores, OneKeyInstanceServesBothDirections) {
    const Bytes key = random_bytes(16), plain = random_bytes(64);
    TWOFISH_KEY_INSTANCE k;
    TWOFISH_CIPHER_INSTANCE c;
    twofish_make_key(&k, CIPHER_DIR_ENCRYPT, 128, key.data(), 1);
    twofish_cipher_init(&c, CIPHER_MODE_ECB, nullptr, 1);
    Bytes data = plain;
    twofish_block_encrypt(&c, &k, data.data(), 512, data.data());
    const Bytes cipher = data;
    // The key was made for encryption, so this call has to reorder the schedule in place, which
    // the direction field then shows. The next encryption must turn it back, so a key instance
    // shared by threads would be changed under its users.
    twofish_block_decrypt(&c, &k, data.data(), 512, data.data());
    EXPECT_EQ(data, plain);
    EXPECT_EQ(k.direction, CIPHER_DIR_DECRYPT);
    twofish_block_encrypt(&c, &k, data.data(), 512, data.data());
    EXPECT_EQ(data, cipher);
}

TEST_P(TwofishCores, SideBySideChainsMatchLibgcrypt) {
    const Bytes key = random_bytes(32);
    // The counts surround groups of 16 chains; 35 leaves three chains after two full groups.
    for (size_t count : {1u, 15u, 16u, 32u, 35u, 64u}) {
        const size_t chain_bytes = 64;
        const Bytes ivs = random_bytes(16 * count), plain = random_bytes(count * chain_bytes);
        Bytes data = plain;
        TWOFISH_KEY_INSTANCE k;
        twofish_make_key(&k, CIPHER_DIR_DECRYPT, 256, key.data(), 1);  // reordered for encryption on the way
        // Chains lie one after another, with chain i at offset 64 * i and its IV at 16 * i. The
        // return value counts the bits of all chains together: 35 chains give 35 * 64 * 8 = 17920.
        EXPECT_EQ(twofish_cbc_encrypt_chains(&k, data.data(), count, chain_bytes, ivs.data()),
                  static_cast<int>(count * chain_bytes * 8));
        for (size_t i = 0; i < count; ++i) {
            const Bytes part(plain.begin() + i * chain_bytes, plain.begin() + (i + 1) * chain_bytes);
            // Each chain must equal a separate CBC encryption under its own IV, so nothing may
            // leak from one lane to its neighbour.
            EXPECT_EQ(Bytes(data.begin() + i * chain_bytes, data.begin() + (i + 1) * chain_bytes),
                      gcrypt_twofish(key, GCRY_CIPHER_MODE_CBC, ivs.data() + 16 * i, part, true))
                << count << " " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cores, TwofishCores,
                         ::testing::Values(CoreChoice{TWOFISH_CORE_A, TWOFISH_VECTOR_NONE},
                                           CoreChoice{TWOFISH_CORE_B, TWOFISH_VECTOR_NONE},
                                           CoreChoice{TWOFISH_CORE_B, TWOFISH_VECTOR_AVX512},
                                           CoreChoice{TWOFISH_CORE_B, TWOFISH_VECTOR_AUTO}),
                         [](const auto& info) {
                             // Test names must be unique and free of punctuation, so each
                             // parameter pair gets its own word. Set A is tested first because it
                             // appears with only one vector setting.
                             return info.param.core == TWOFISH_CORE_A                 ? "SetA"
                                    : info.param.vector == TWOFISH_VECTOR_AVX512 ? "SetBAvx512"
                                    : info.param.vector == TWOFISH_VECTOR_AUTO   ? "SetBByTrial"
                                                                                   : "SetBScalar";
                         });

TEST(Twofish, ProcessorClassChoosesTheCoreSet) {
    // Only class 5 leads to core A. The third row reaches it, and changing just its fourth field
    // from 1 to 0 drops the class to 4. The other rows show that either flag being false, another
    // vendor or a later processor also ends in core B.
    struct Case {
        TWOFISH_PROBE probe;
        int expected_class;
        TWOFISH_CORE core;
    } const cases[] = {
        {{false, true, "GenuineIntel", 1, 0x500}, 3, TWOFISH_CORE_B},
        {{true, false, "GenuineIntel", 1, 0x500}, 4, TWOFISH_CORE_B},
        {{true, true, "GenuineIntel", 1, 0x543}, 5, TWOFISH_CORE_A},
        {{true, true, "GenuineIntel", 0, 0x543}, 4, TWOFISH_CORE_B},
        {{true, true, "AuthenticAMD", 1, 0x500}, 4, TWOFISH_CORE_B},
        {{true, true, "GenuineIntel", 0x16, 0x50654}, 6, TWOFISH_CORE_B},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(twofish_processor_class(c.probe), c.expected_class) << c.probe.vendor;
        EXPECT_EQ(twofish_core_for_class(c.expected_class), c.core);
    }
    // This processor's own probe gives a usable answer, and the choice is made once.
    twofish_force_core(TWOFISH_CORE_UNCHOSEN);
    // Works out the expected core from the probe by hand. The forced choice was cleared just
    // before, so twofish_active_core has to decide for itself and must agree.
    const TWOFISH_CORE chosen = twofish_core_for_class(twofish_processor_class(twofish_probe_processor()));
    EXPECT_EQ(twofish_active_core(), chosen);
}

TEST(Twofish, KeyLengthsAndInitRules) {
    TWOFISH_KEY_INSTANCE k;
    TWOFISH_CIPHER_INSTANCE c;
    const uint8_t material[64] = {1, 2, 3};
    // Longer than 256 bits would overrun the key words.
    EXPECT_EQ(twofish_make_key(&k, CIPHER_DIR_ENCRYPT, 257, material, 1), CIPHER_BAD_KEY_MAT);
    EXPECT_EQ(twofish_make_key(&k, CIPHER_DIR_ENCRYPT, 512, material, 1), CIPHER_BAD_KEY_MAT);
    EXPECT_EQ(twofish_make_key(&k, CIPHER_DIR_ENCRYPT, 0, material, 1), CIPHER_BAD_KEY_MAT);
    // The z characters are not hex digits, so text keys are checked as they are read.
    EXPECT_EQ(twofish_make_key(&k, CIPHER_DIR_ENCRYPT, 128, "0011zz", 0), CIPHER_BAD_KEY_MAT);
    // Null key material is accepted and is not treated as an error.
    EXPECT_EQ(twofish_make_key(&k, CIPHER_DIR_ENCRYPT, 128, nullptr, 1), 1);
    EXPECT_EQ(twofish_make_key(&k, CIPHER_DIR_ENCRYPT, 128, "", 0), 1);

    // A 160-bit key is zero-padded to 192 bits.
    Bytes key24(24, 0);
    // Copies 20 bytes, which is 160 bits, and leaves the last four zero. The same array can then
    // serve as the short key and as the full 192-bit key it should equal.
    std::memcpy(key24.data(), material, 20);
    ASSERT_EQ(twofish_make_key(&k, CIPHER_DIR_ENCRYPT, 160, key24.data(), 1), 1);
    EXPECT_EQ(k.key_bits, 192);
    EXPECT_EQ(k.rounds, 16);
    const Bytes zero(16, 0);
    twofish_cipher_init(&c, CIPHER_MODE_ECB, nullptr, 1);
    Bytes out(16);
    twofish_block_encrypt(&c, &k, zero.data(), 128, out.data());
    // twofish_run passes all 24 bytes as a 192-bit key, so equal output shows that the padding
    // went into the key and not just into key_bits.
    EXPECT_EQ(out, twofish_run(true, CIPHER_MODE_ECB, key24, nullptr, zero));

    // A null IV is a zero IV, whatever the instance held before.
    std::memset(&c, 0xAB, sizeof c);
    ASSERT_EQ(twofish_cipher_init(&c, CIPHER_MODE_CBC, nullptr, 1), 1);
    EXPECT_EQ(Bytes(c.iv, c.iv + 16), zero);
    // The OR of the four words is zero only if each of them is zero.
    EXPECT_EQ(c.chain[0] | c.chain[1] | c.chain[2] | c.chain[3], 0u);
    // The last character is g, so a single bad digit at the very end must still be noticed.
    EXPECT_EQ(twofish_cipher_init(&c, CIPHER_MODE_CBC, "00112233445566778899aabbccddeefg", 0), CIPHER_BAD_TWOFISH_IV);

    uint8_t data[16] = {};
    twofish_make_key(&k, CIPHER_DIR_ENCRYPT, 128, material, 1);
    // Writing the field directly gets round the init call, so the block call itself must reject a
    // mode it does not know.
    c.mode = 7;
    EXPECT_EQ(twofish_block_encrypt(&c, &k, data, 128, data), CIPHER_BAD_MODE);
    c.mode = CIPHER_MODE_CBC;
    // Zero bits is a valid request that does nothing and returns 0, while a null cipher instance
    // gives an error code.
    EXPECT_EQ(twofish_block_encrypt(&c, &k, data, 0, data), 0);
    EXPECT_EQ(twofish_block_encrypt(nullptr, &k, data, 128, data), CIPHER_BAD_STATE);
}

}  // namespace
