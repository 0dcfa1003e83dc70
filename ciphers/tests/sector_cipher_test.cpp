/*
 * Tests the sector layer that picks a cipher by volume type, encrypts sectors with it and locks
 * the keys held in memory. A context is first given its type and key material by volume_key_set,
 * and after that sector_crypt and sectors_crypt work on data in place. Results are compared with
 * library output built by reference_sector, and runs of sectors with one call per sector. The lock
 * tests look straight into the context's state bytes, which are encrypted while the lock is on and
 * must come back unchanged.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "ciphers/aes.h"
#include "ciphers/des.h"
#include "ciphers/fast.h"
#include "ciphers/sector_cipher.h"
#include "ciphers/tests/reference.h"
#include "ciphers/twofish.h"

using namespace vmk::test;

namespace {

// Couples a context on the heap with fresh random key material of the full size, so one object
// suits each volume type, however much of the material it uses.
struct Keyed {
    std::unique_ptr<VOLUME_KEY_CONTEXT> ctx = std::make_unique<VOLUME_KEY_CONTEXT>();
    Bytes material = random_bytes(KEY_MATERIAL_BYTES);
};

// The sector number goes in little-endian order into the first four bytes and the other twelve
// stay zero: 0x01020304 gives 04 03 02 01.
Bytes aes_iv(uint32_t sector) {
    Bytes iv(16, 0);
    for (int i = 0; i < 4; ++i) iv[i] = static_cast<uint8_t>(sector >> (8 * i));
    return iv;
}

// Copies n bytes; the caller must make sure that from + n lies within the buffer.
Bytes slice(const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

// What the reference libraries make of one sector of each type.
Bytes reference_sector(uint32_t type, const Bytes& key, uint32_t sector, const Bytes& plain) {
    // Sixteen zero bytes also cover the ciphers with 8-byte blocks, which read only the first
    // eight.
    const uint8_t zero[16] = {};
    switch (type) {
        case ET_DES:
        // Both DES types use a full 8-byte key here, and the sector number plays no part.
        case ET_DES40: return evp_crypt("DES-CBC", slice(key, 0, 8), zero, plain, true);
        case ET_TDES128:
        case ET_TDES168: {
            // The two-key type has zeros as its middle key and takes its third key from bytes 8 to
            // 15. The three-key type takes bytes 8 to 15 and 16 to 23. Each pass is a complete CBC
            // encryption of the sector with its own zero IV.
            Bytes k2 = type == ET_TDES128 ? Bytes(8, 0) : slice(key, 8, 8);
            Bytes k3 = type == ET_TDES128 ? slice(key, 8, 8) : slice(key, 16, 8);
            Bytes x = evp_crypt("DES-CBC", slice(key, 0, 8), zero, plain, true);
            x = evp_crypt("DES-CBC", k2, zero, x, true);
            return evp_crypt("DES-CBC", k3, zero, x, true);
        }
        // The Blowfish types differ only in how many leading bytes of the material they use: 16,
        // 56, 4 or 6.
        case ET_BLOWFISH128: return evp_crypt("BF-CBC", slice(key, 0, 16), zero, plain, true);
        case ET_BLOWFISH448: return evp_crypt("BF-CBC", slice(key, 0, 56), zero, plain, true);
        case ET_BLOWFISH32: return evp_crypt("BF-CBC", slice(key, 0, 4), zero, plain, true);
        case ET_BLOWFISH48: return evp_crypt("BF-CBC", slice(key, 0, 6), zero, plain, true);
        case ET_AES128: return evp_crypt("AES-128-CBC", slice(key, 0, 16), aes_iv(sector).data(), plain, true);
        case ET_AES256: return evp_crypt("AES-256-CBC", slice(key, 0, 32), aes_iv(sector).data(), plain, true);
        case ET_TWOFISH128: return gcrypt_twofish(slice(key, 0, 16), GCRY_CIPHER_MODE_CBC, aes_iv(sector).data(), plain, true);
        case ET_TWOFISH256: return gcrypt_twofish(slice(key, 0, 32), GCRY_CIPHER_MODE_CBC, aes_iv(sector).data(), plain, true);
        case ET_NONE: return plain;
        // No library supplies this cipher, so the reference calls the cipher routine directly. It
        // checks the mode, key and zero start chosen by the sector layer, not the cipher itself.
        case ET_FAST: {
            FAST_CONTEXT f;
            fast_set_key(&f, FAST_MODE_CHAINED, key.data(), zero);
            Bytes x = plain;
            fast_encrypt_blocks(&f, x.data(), 64);
            return x;
        }
        // An unlisted type gives an empty result, which cannot equal a full sector, so the
        // comparison fails.
        default: return {};
    }
}

// A type added here also needs a case in reference_sector.
constexpr uint32_t k_sector_types[] = {ET_FAST,        ET_DES,         ET_DES40,       ET_NONE,      ET_BLOWFISH128,
                                       ET_BLOWFISH448, ET_TDES128,     ET_TDES168,     ET_BLOWFISH32, ET_BLOWFISH48,
                                       ET_AES128,      ET_AES256,      ET_TWOFISH128,  ET_TWOFISH256};

TEST(SectorCipher, EveryTypeMatchesItsReferenceAndRoundTrips) {
    for (uint32_t type : k_sector_types) {
        SCOPED_TRACE(type);
        Keyed v;
        ASSERT_EQ(volume_key_set(v.ctx.get(), type, v.material.data()), SECTOR_KEY_OK);
        // The last number has four different bytes, so a wrong byte order in the IV shows up,
        // which 0 would hide.
        for (uint32_t sector : {0u, 5u, 0x01020304u}) {
            const Bytes plain = random_bytes(SECTOR_BYTES);
            Bytes data = plain;
            ASSERT_TRUE(sector_crypt(v.ctx.get(), 1, data.data(), sector));
            EXPECT_EQ(data, reference_sector(type, v.material, sector, plain)) << "sector " << sector;
            ASSERT_TRUE(sector_crypt(v.ctx.get(), 0, data.data(), sector));
            EXPECT_EQ(data, plain);
        }
    }
}

TEST(SectorCipher, TypesWithoutACipherAreRefused) {
    for (uint32_t type : {0u, 4u, 5u, 7u, 8u, 11u, 14u, 21u, 0xFFFFu}) {
        Keyed v;
        // Filling the context with a nonzero pattern proves that a refused type clears old state
        // and does not merely leave a fresh context empty.
        std::memset(v.ctx.get(), 0x5A, sizeof *v.ctx);
        EXPECT_EQ(volume_key_set(v.ctx.get(), type, v.material.data()), SECTOR_KEY_UNSUPPORTED) << type;
        EXPECT_EQ(v.ctx->routine, nullptr);
        EXPECT_TRUE(std::all_of(v.ctx->state, v.ctx->state + CIPHER_STATE_BYTES, [](uint8_t b) { return b == 0; }));
        uint8_t sector[SECTOR_BYTES] = {};
        // With no routine set, the sector call must report failure.
        EXPECT_FALSE(sector_crypt(v.ctx.get(), 1, sector, 0));
    }
}

TEST(SectorCipher, RunsOfSectorsUseConsecutiveNumbers) {
    for (uint32_t type : {ET_AES256, ET_TWOFISH128, ET_FAST}) {
        Keyed v;
        ASSERT_EQ(volume_key_set(v.ctx.get(), type, v.material.data()), SECTOR_KEY_OK);
        const Bytes plain(4 * SECTOR_BYTES, 0x33);  // equal sectors show whether the number is used
        Bytes run = plain, single = plain;
        ASSERT_TRUE(sectors_crypt(v.ctx.get(), 1, run.data(), 4, 100));
        // Sector i of the run is expected to use number 100 + i, so the four sectors use 100 to
        // 103.
        for (uint32_t i = 0; i < 4; ++i) sector_crypt(v.ctx.get(), 1, single.data() + i * SECTOR_BYTES, 100 + i);
        EXPECT_EQ(run, single);
        // FAST ignores the sector number, so equal plaintext sectors give equal ciphertext. For
        // the two numbered types the first two sectors must differ.
        const bool numbered = type != ET_FAST;
        EXPECT_EQ(slice(run, 0, SECTOR_BYTES) != slice(run, SECTOR_BYTES, SECTOR_BYTES), numbered) << type;
    }
}

// Runs of sectors go through the multi-chain code; every code path must give what one call
// per sector gives.
TEST(SectorCipher, RunsMatchSingleSectorsOnEveryCodePath) {
    struct Path {
        AES_PATH aes;
        AES_VECTOR aes_vector;
        TWOFISH_CORE core;
        TWOFISH_VECTOR vector;
    } const paths[] = {{AES_PATH_PORTABLE, AES_VECTOR_AUTO, TWOFISH_CORE_A, TWOFISH_VECTOR_NONE},
                       {AES_PATH_AESNI, AES_VECTOR_NONE, TWOFISH_CORE_B, TWOFISH_VECTOR_NONE},
                       {AES_PATH_AESNI, AES_VECTOR_VAES256, TWOFISH_CORE_B, TWOFISH_VECTOR_NONE},
                       {AES_PATH_AESNI, AES_VECTOR_VAES512, TWOFISH_CORE_B, TWOFISH_VECTOR_AVX512}};
    for (const auto& path : paths) {
        // A row is skipped when a force call returns false. Calls made earlier in the same
        // condition may already have taken hold, which is why all four choices are reset after the
        // loop.
        if (!aes_force_path(path.aes) || !aes_force_vector(path.aes_vector) || !twofish_force_vector(path.vector))
            continue;
        twofish_force_core(path.core);
        for (uint32_t type : {ET_AES128, ET_AES256, ET_TWOFISH128, ET_TWOFISH256, ET_BLOWFISH448}) {
            // The key is set after the path is forced, so key setup runs under the same choice as
            // the data calls.
            Keyed v;
            ASSERT_EQ(volume_key_set(v.ctx.get(), type, v.material.data()), SECTOR_KEY_OK);
            // The counts lie just below, at and just above 8 and 32, where grouped work would
            // change over to leftovers. A count of 70 leaves 6 after two groups of 32.
            for (size_t count : {1u, 7u, 8u, 9u, 31u, 32u, 33u, 70u}) {
                SCOPED_TRACE(std::to_string(type) + " path " + std::to_string(path.aes) + "/" +
                             std::to_string(path.aes_vector) + "/" + std::to_string(path.core) + "/" +
                             std::to_string(path.vector) + " count " + std::to_string(count));
                const Bytes plain = random_bytes(count * SECTOR_BYTES);
                Bytes run = plain, single = plain;
                // Starting at 0xFFFFFFF0 leaves 16 numbers before the 32-bit value wraps to 0, so
                // counts of 31 and more cross the wrap. The one-sector loop wraps in the same way
                // through uint32_t addition.
                ASSERT_TRUE(sectors_crypt(v.ctx.get(), 1, run.data(), count, 0xFFFFFFF0u));
                for (uint32_t i = 0; i < count; ++i)
                    sector_crypt(v.ctx.get(), 1, single.data() + i * SECTOR_BYTES, 0xFFFFFFF0u + i);
                ASSERT_EQ(run, single);
                ASSERT_TRUE(sectors_crypt(v.ctx.get(), 0, run.data(), count, 0xFFFFFFF0u));
                ASSERT_EQ(run, plain);
                // Decrypts the other copy one sector at a time, so both decryption routes are
                // checked on each path.
                for (uint32_t i = 0; i < count; ++i)
                    sector_crypt(v.ctx.get(), 0, single.data() + i * SECTOR_BYTES, 0xFFFFFFF0u + i);
                ASSERT_EQ(single, plain);
            }
        }
    }
    // The forced choices are not tied to a context, so they are handed back to automatic selection
    // for whatever runs next.
    aes_force_path(AES_PATH_AUTO);
    aes_force_vector(AES_VECTOR_AUTO);
    twofish_force_core(TWOFISH_CORE_UNCHOSEN);
    twofish_force_vector(TWOFISH_VECTOR_AUTO);
}

TEST(VolumeLock, LockThenUnlockRestoresTheKeysOnlyWithTheRightKey) {
    Keyed v;
    ASSERT_EQ(volume_key_set(v.ctx.get(), ET_TWOFISH256, v.material.data()), SECTOR_KEY_OK);
    const Bytes plain = random_bytes(SECTOR_BYTES);
    Bytes written = plain;
    sector_crypt(v.ctx.get(), 1, written.data(), 9);

    // The wrong key has 0A for 07 in its seventh byte. That changes more than the parity bit, so
    // DES really sees another key.
    const Bytes lock_key = from_hex("0102030405060708"), wrong = from_hex("0102030405060A08");
    VOLUME_LOCK lock;
    volume_lock_init(&lock, lock_key.data());
    const Bytes before(v.ctx->state, v.ctx->state + CIPHER_STATE_BYTES);
    volume_lock(v.ctx.get(), &lock);
    EXPECT_TRUE(lock.locked);
    EXPECT_NE(Bytes(v.ctx->state, v.ctx->state + CIPHER_STATE_BYTES), before);
    // The whole area is DES-CBC under the lock key with a zero IV.
    const uint8_t zero[8] = {};
    // The reference encrypts the whole saved state, so CIPHER_STATE_BYTES must be a multiple of 8,
    // as padding is off. The first 64 bytes are compared.
    EXPECT_EQ(slice(Bytes(v.ctx->state, v.ctx->state + CIPHER_STATE_BYTES), 0, 64),
              slice(evp_crypt("DES-CBC", lock_key, zero, before, true), 0, 64));
    // The field holds the marker under the key; the marker itself is a constant of the drivers.
    EXPECT_EQ(Bytes(lock.field, lock.field + 8), evp_crypt("DES-ECB", lock_key, nullptr, from_hex("566D6B4C6F636B31"), true));
    Bytes probe = written;
    // While locked, the call fails and leaves the buffer as it was, so data is not run through a
    // scrambled key schedule.
    EXPECT_FALSE(sector_crypt(v.ctx.get(), 0, probe.data(), 9));
    EXPECT_EQ(probe, written);

    volume_lock(v.ctx.get(), &lock);  // a second lock changes nothing
    // A failed attempt must leave state and field untouched, since the correct key still has to
    // work on the next call.
    EXPECT_EQ(volume_unlock(v.ctx.get(), &lock, wrong.data()), SECTOR_KEY_WRONG);
    EXPECT_TRUE(lock.locked);
    EXPECT_EQ(volume_unlock(v.ctx.get(), &lock, lock_key.data()), SECTOR_KEY_OK);
    EXPECT_FALSE(lock.locked);
    EXPECT_EQ(Bytes(v.ctx->state, v.ctx->state + CIPHER_STATE_BYTES), before);
    // Unlocking puts the lock key back in the field in place of the encrypted marker.
    EXPECT_EQ(Bytes(lock.field, lock.field + 8), lock_key);
    ASSERT_TRUE(sector_crypt(v.ctx.get(), 0, written.data(), 9));
    EXPECT_EQ(written, plain);
}

TEST(VolumeLock, UnitsWithoutVolumeOrNotLockedOnlyClearTheFlag) {
    const Bytes key = from_hex("1111111111111111"), other = from_hex("2222222222222222");
    VOLUME_LOCK lock;
    volume_lock_init(&lock, key.data());
    volume_lock(nullptr, &lock);
    EXPECT_TRUE(lock.locked);
    // With no volume there is no state to decrypt, so even a different key is accepted and only
    // the flag changes.
    EXPECT_EQ(volume_unlock(nullptr, &lock, other.data()), SECTOR_KEY_OK);
    EXPECT_FALSE(lock.locked);

    Keyed v;
    ASSERT_EQ(volume_key_set(v.ctx.get(), ET_DES, v.material.data()), SECTOR_KEY_OK);
    const Bytes before(v.ctx->state, v.ctx->state + CIPHER_STATE_BYTES);
    // The lock is already open here. Decrypting the state anyway would ruin a usable key schedule,
    // so the call must succeed without touching it.
    EXPECT_EQ(volume_unlock(v.ctx.get(), &lock, other.data()), SECTOR_KEY_OK);
    EXPECT_EQ(Bytes(v.ctx->state, v.ctx->state + CIPHER_STATE_BYTES), before);
}

TEST(VolumeLock, WipeClearsEverything) {
    Keyed v;
    ASSERT_EQ(volume_key_set(v.ctx.get(), ET_AES256, v.material.data()), SECTOR_KEY_OK);
    // Besides the key state, the routine pointer must go, as for a refused type.
    volume_key_wipe(v.ctx.get());
    EXPECT_EQ(v.ctx->routine, nullptr);
    EXPECT_TRUE(std::all_of(v.ctx->state, v.ctx->state + CIPHER_STATE_BYTES, [](uint8_t b) { return b == 0; }));
}

}  // namespace
