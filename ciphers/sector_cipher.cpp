// Sector ciphers of mounted volumes and the volume lock.
#include "ciphers/sector_cipher.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "ciphers/aes.h"
#include "ciphers/blowfish.h"
#include "ciphers/des.h"
#include "ciphers/fast.h"
#include "ciphers/material.h"
#include "ciphers/twofish.h"

using namespace vmk::ciphers;

namespace {

// Keys a volume's cipher, encrypts or decrypts its sectors and other buffers, and locks the key
// state in memory. volume_key_set picks a routine by type number and lets key_state build the
// cipher's own context inside the raw state bytes; later calls read those bytes back as the same
// type. volume_lock encrypts the state under a DES key and marks the context locked, which makes
// the crypt calls return false until volume_unlock gets a matching key. run_fast writes to the
// state, so calls on one such context must not overlap.
struct AES_PAIR {
    AES_KEY_INSTANCE encrypt;
    AES_KEY_INSTANCE decrypt;
};
// Both directions are keyed up front, so a sector call only has to pick one.
struct TWOFISH_PAIR {
    TWOFISH_KEY_INSTANCE encrypt;
    TWOFISH_KEY_INSTANCE decrypt;
};

// Each context has to fit the fixed state buffer it is built in; Triple-DES needs room for three.
static_assert(sizeof(FAST_CONTEXT) <= CIPHER_STATE_BYTES);
static_assert(3 * sizeof(DES_CONTEXT) <= CIPHER_STATE_BYTES);
static_assert(sizeof(BF_KEY) <= CIPHER_STATE_BYTES);
static_assert(sizeof(AES_PAIR) <= CIPHER_STATE_BYTES);
static_assert(sizeof(TWOFISH_PAIR) <= CIPHER_STATE_BYTES);
// The contexts are created straight in the state bytes, so none of them may ask for more than
// 16-byte alignment.
static_assert(alignof(TWOFISH_PAIR) <= 16 && alignof(AES_PAIR) <= 16 && alignof(BF_KEY) <= 16);

// Recognises the right unlock key; kept only in memory, never a secret.
constexpr uint8_t k_lock_marker[LOCK_KEY_BYTES] = {'V', 'm', 'k', 'L', 'o', 'c', 'k', '1'};

// Valid only for the type that key_state created there; std::launder turns the plain byte pointer
// into a usable pointer to that object.
template <typename T>
T* in_state(uint8_t* state) {
    return std::launder(reinterpret_cast<T*>(state));
}

// Keeps the bit counts in run_aes and run_twofish within an int: 2^28 bytes would be 2^31 bits,
// one too many, while the largest whole-block length below it gives 2^31 - 128.
constexpr size_t k_max_length = size_t{1} << 28;

// The per-type work over whole blocks of a buffer, one chain from the IV word.
void run_fast(int encrypt, uint8_t* data, size_t length, uint8_t* state, uint32_t) {
    auto* ctx = in_state<FAST_CONTEXT>(state);
    // The fast cipher leaves its chaining value and counter in the context, so both are reset, or
    // a buffer would depend on the one before it.
    ctx->chain[0] = ctx->chain[1] = 0;
    ctx->counter = 0;  // a whole sector leaves it at a multiple of 512 anyway
    encrypt ? fast_encrypt_blocks(ctx, data, length / 8) : fast_decrypt_blocks(ctx, data, length / 8);
}

// The IV word goes unused: the chain starts from the zero IV that key_state stored.
void run_des(int encrypt, uint8_t* data, size_t length, uint8_t* state, uint32_t) {
    const auto* ctx = in_state<DES_CONTEXT>(state);
    encrypt ? des_encrypt_blocks(ctx, data, length / 8) : des_decrypt_blocks(ctx, data, length / 8);
}

void run_tdes(int encrypt, uint8_t* data, size_t length, uint8_t* state, uint32_t) {
    // The state holds an array of three contexts, and in_state yields its first element.
    tdes_cbc_crypt(encrypt, in_state<DES_CONTEXT>(state), data, length / 8);
}

void run_blowfish(int encrypt, uint8_t* data, size_t length, uint8_t* state, uint32_t) {
    // Made afresh for each call, since blowfish_cbc_crypt writes the last ciphertext block into
    // it.
    uint8_t iv[8] = {};
    blowfish_cbc_crypt(encrypt, data, data, length, in_state<BF_KEY>(state), iv);
}

// Written as two whole 8-byte halves: the IV is read back at once in 8- and 16-byte loads,
// and a load that spans several smaller stores waits until they reach the cache, which costs
// AES a tenth of a sector's time.
void iv_for(uint8_t iv[16], uint32_t iv_word) {
    // A word of 0x01020304 gives the bytes 04 03 02 01 and then twelve zeros.
    uint8_t low[8] = {};
    store_le32(low, iv_word);
    uint64_t half;
    std::memcpy(&half, low, 8);
    std::memcpy(iv, &half, 8);
    half = 0;
    std::memcpy(iv + 8, &half, 8);
}

void run_aes(int encrypt, uint8_t* data, size_t length, uint8_t* state, uint32_t iv_word) {
    const auto* keys = in_state<AES_PAIR>(state);
    uint8_t iv[16];
    iv_for(iv, iv_word);
    if (!encrypt) {
        // The chain call takes the IV as it is: one chain, the same result as a fresh cipher
        // instance, without the instance's copy and checks on every sector.
        if (length >= 16) aes_cbc_decrypt_chains(&keys->decrypt, data, 1, length / 16 * 16, iv);
        return;
    }
    AES_CIPHER_INSTANCE cipher;
    aes_cipher_init(&cipher, CIPHER_MODE_CBC, iv, CIPHER_MATERIAL_BINARY);
    // The length goes in as bits of whole blocks: 512 bytes give 4096, and 520 give the same,
    // leaving out the last 8 bytes.
    aes_block_encrypt(&cipher, &keys->encrypt, data, static_cast<int>(length / 16 * 128), data);
}

void run_twofish(int encrypt, uint8_t* data, size_t length, uint8_t* state, uint32_t iv_word) {
    auto* keys = in_state<TWOFISH_PAIR>(state);
    uint8_t iv[16];
    iv_for(iv, iv_word);
    // A new instance for each buffer, so no chaining value carries over from the previous one.
    TWOFISH_CIPHER_INSTANCE cipher;
    twofish_cipher_init(&cipher, CIPHER_MODE_CBC, iv, CIPHER_MATERIAL_BINARY);
    const int bits = static_cast<int>(length / 16 * 128);
    encrypt ? twofish_block_encrypt(&cipher, &keys->encrypt, data, bits, data)
            : twofish_block_decrypt(&cipher, &keys->decrypt, data, bits, data);
}

// Leaves the data as it is; the crypt calls still return true.
void run_none(int, uint8_t*, size_t, uint8_t*, uint32_t) {}

using BufferRun = void (*)(int encrypt, uint8_t* data, size_t length, uint8_t* state, uint32_t iv_word);

// Fixes the length to one sector and passes the sector number on as the IV word.
template <BufferRun Run>
void sector_routine(int encrypt, uint8_t* sector, uint8_t* state, uint32_t sector_number) {
    Run(encrypt, sector, SECTOR_BYTES, state, sector_number);
}

// Has to list the same types as sector_routine_for, or volume_key_crypt would refuse a volume
// whose sectors work.
BufferRun buffer_run_for(uint32_t type) {
    switch (type) {
        case ET_FAST: return run_fast;
        case ET_DES:
        case ET_DES40: return run_des;
        case ET_NONE: return run_none;
        case ET_BLOWFISH128:
        case ET_BLOWFISH448:
        case ET_BLOWFISH32:
        case ET_BLOWFISH48: return run_blowfish;
        case ET_TDES128:
        case ET_TDES168: return run_tdes;
        case ET_AES128:
        case ET_AES256: return run_aes;
        case ET_TWOFISH128:
        case ET_TWOFISH256: return run_twofish;
        default: return nullptr;
    }
}

// A null result is how volume_key_set recognises an unsupported type. A type added here also needs
// a case in key_state, which does nothing for types it does not list.
SECTOR_CIPHER sector_routine_for(uint32_t type) {
    switch (type) {
        case ET_FAST: return sector_routine<run_fast>;
        case ET_DES:
        case ET_DES40: return sector_routine<run_des>;
        case ET_NONE: return sector_routine<run_none>;
        case ET_BLOWFISH128:
        case ET_BLOWFISH448:
        case ET_BLOWFISH32:
        case ET_BLOWFISH48: return sector_routine<run_blowfish>;
        case ET_TDES128:
        case ET_TDES168: return sector_routine<run_tdes>;
        case ET_AES128:
        case ET_AES256: return sector_routine<run_aes>;
        case ET_TWOFISH128:
        case ET_TWOFISH256: return sector_routine<run_twofish>;
        default: return nullptr;
    }
}

// Placement new starts the context's lifetime inside the byte buffer before it is keyed. key must
// hold as many bytes as the type uses, at most 56.
void key_state(uint8_t* state, uint32_t type, const uint8_t* key) {
    const uint8_t zero[16] = {};
    switch (type) {
        case ET_FAST: fast_set_key(new (state) FAST_CONTEXT, FAST_MODE_CHAINED, key, zero); break;
        case ET_DES:
        case ET_DES40: des_set_key(new (state) DES_CONTEXT, DES_MODE_CBC, key, zero); break;
        case ET_BLOWFISH128:
        case ET_BLOWFISH448:
        case ET_BLOWFISH32:
        case ET_BLOWFISH48: {
            // The key length is the type's bit number over 8: 448 gives 56 and 48 gives the final
            // 6.
            const int bytes = type == ET_BLOWFISH128 ? 16 : type == ET_BLOWFISH448 ? 56 : type == ET_BLOWFISH32 ? 4 : 6;
            blowfish_set_key(new (state) BF_KEY, bytes, key);
            break;
        }
        case ET_TDES128:
        case ET_TDES168: {
            auto* k = new (state) DES_CONTEXT[3];
            uint8_t expanded[24];
            if (type == ET_TDES128)
                tdes_expand_key16(expanded, key);
            else
                std::memcpy(expanded, key, 24);
            // Each context gets its own 8 bytes and a zero IV, in the order tdes_cbc_crypt runs
            // them when encrypting.
            for (int i = 0; i < 3; ++i) des_set_key(&k[i], DES_MODE_CBC, expanded + 8 * i, zero);
            // This is a copy of the key, and a plain memset of a local about to go out of scope
            // could be optimised away.
            OPENSSL_cleanse(expanded, sizeof expanded);
            break;
        }
        case ET_AES128:
        case ET_AES256: {
            auto* pair = new (state) AES_PAIR;
            const int bits = type == ET_AES128 ? 128 : 256;
            aes_make_key(&pair->encrypt, CIPHER_DIR_ENCRYPT, bits, key, CIPHER_MATERIAL_BINARY);
            aes_make_key(&pair->decrypt, CIPHER_DIR_DECRYPT, bits, key, CIPHER_MATERIAL_BINARY);
            break;
        }
        case ET_TWOFISH128:
        case ET_TWOFISH256: {
            auto* pair = new (state) TWOFISH_PAIR;
            const int bits = type == ET_TWOFISH128 ? 128 : 256;
            twofish_make_key(&pair->encrypt, CIPHER_DIR_ENCRYPT, bits, key, CIPHER_MATERIAL_BINARY);
            twofish_make_key(&pair->decrypt, CIPHER_DIR_DECRYPT, bits, key, CIPHER_MATERIAL_BINARY);
            break;
        }
        default: break;
    }
}

// The lock cipher: DES under the lock key with a zero IV, CBC over the whole state or ECB
// over the marker block.
void lock_cipher(DES_CONTEXT* des, int mode, const uint8_t key[LOCK_KEY_BYTES]) {
    const uint8_t zero[8] = {};
    des_set_key(des, mode, key, zero);
}

}  // namespace

SECTOR_KEY_RESULT volume_key_set(VOLUME_KEY_CONTEXT* ctx, uint32_t encryption_type,
                            const uint8_t key_material[KEY_MATERIAL_BYTES]) {
    // Wiped first, so after an unsupported type the routine is null and the crypt calls refuse the
    // context. key_material must therefore not point into ctx.
    volume_key_wipe(ctx);
    const SECTOR_CIPHER routine = sector_routine_for(encryption_type);
    if (!routine) return SECTOR_KEY_UNSUPPORTED;
    key_state(ctx->state, encryption_type, key_material);
    ctx->encryption_type = encryption_type;
    ctx->routine = routine;
    return SECTOR_KEY_OK;
}

// Zero bytes also mean a null routine and a clear locked flag, so a wiped context counts as
// unkeyed and not as locked.
void volume_key_wipe(VOLUME_KEY_CONTEXT* ctx) { OPENSSL_cleanse(ctx, sizeof *ctx); }

bool sector_crypt(VOLUME_KEY_CONTEXT* ctx, int encrypt, uint8_t* sector, uint32_t sector_number) {
    // Locked state is ciphertext, and using it as a key schedule would garble the sector.
    if (!ctx->routine || ctx->locked) return false;
    ctx->routine(encrypt, sector, ctx->state, sector_number);
    return true;
}

bool sectors_crypt(VOLUME_KEY_CONTEXT* ctx, int encrypt, uint8_t* data, size_t count, uint32_t first_sector) {
    if (!ctx->routine || ctx->locked) return false;
    const uint32_t type = ctx->encryption_type;
    const bool aes = type == ET_AES128 || type == ET_AES256;
    const bool twofish = type == ET_TWOFISH128 || type == ET_TWOFISH256;
    if (aes || (encrypt && twofish)) {
        // CBC encryption is serial within a sector, so sectors are run side by side; AES
        // decryption takes the whole run in one call, its blocks in flight across sectors.
        constexpr size_t k_batch = 32;
        uint8_t ivs[16 * k_batch];
        for (size_t done = 0; done < count; done += k_batch) {
            // Seventy sectors make batches of 32, 32 and 6.
            const size_t n = std::min(k_batch, count - done);
            // These are the IVs that sector_crypt would use for the same sectors, so both calls
            // can be mixed on one volume. The sector number is 32 bits wide and wraps to 0 after
            // 0xFFFFFFFF.
            for (size_t i = 0; i < n; ++i) iv_for(ivs + 16 * i, first_sector + static_cast<uint32_t>(done + i));
            uint8_t* p = data + done * SECTOR_BYTES;
            if (aes && encrypt)
                aes_cbc_encrypt_chains(&in_state<AES_PAIR>(ctx->state)->encrypt, p, n, SECTOR_BYTES, ivs);
            else if (aes)
                aes_cbc_decrypt_chains(&in_state<AES_PAIR>(ctx->state)->decrypt, p, n, SECTOR_BYTES, ivs);
            else
                twofish_cbc_encrypt_chains(&in_state<TWOFISH_PAIR>(ctx->state)->encrypt, p, n, SECTOR_BYTES, ivs);
        }
        return true;
    }
    // The remaining types, and Twofish decryption, go sector by sector.
    for (size_t i = 0; i < count; ++i)
        ctx->routine(encrypt, data + i * SECTOR_BYTES, ctx->state, first_sector + static_cast<uint32_t>(i));
    return true;
}

// Treats the buffer as one run whatever its length, where sectors_crypt starts anew at each
// sector. Bytes past the last whole block are left out, and the result is still true.
bool volume_key_crypt(VOLUME_KEY_CONTEXT* ctx, int encrypt, uint8_t* data, size_t length, uint32_t iv_word) {
    if (!ctx->routine || ctx->locked || length >= k_max_length) return false;
    // The stored routine is fixed to SECTOR_BYTES, so the one that takes a length is looked up by
    // type.
    const BufferRun run = buffer_run_for(ctx->encryption_type);
    if (!run) return false;
    run(encrypt, data, length, ctx->state, iv_word);
    return true;
}

void volume_lock_init(VOLUME_LOCK* lock, const uint8_t lock_key[LOCK_KEY_BYTES]) {
    // The field holds the lock key itself until volume_lock replaces it with the encrypted marker.
    std::memcpy(lock->field, lock_key, LOCK_KEY_BYTES);
    lock->locked = 0;
}

void volume_lock(VOLUME_KEY_CONTEXT* ctx, VOLUME_LOCK* lock) {
    // After a completed lock the field holds the encrypted marker, so a second run would encrypt
    // the state again under that instead of the key.
    if (lock->locked) return;
    lock->locked = 1;
    if (!ctx) return;
    DES_CONTEXT des;
    lock_cipher(&des, DES_MODE_CBC, lock->field);
    des_encrypt_blocks(&des, ctx->state, CIPHER_STATE_BLOCKS);
    ctx->locked = 1;
    // Built before the marker is copied in, because the field is still the key up to that point.
    lock_cipher(&des, DES_MODE_ECB, lock->field);
    std::memcpy(lock->field, k_lock_marker, LOCK_KEY_BYTES);
    des_encrypt_blocks(&des, lock->field, 1);
    OPENSSL_cleanse(&des, sizeof des);
}

SECTOR_KEY_RESULT volume_unlock(VOLUME_KEY_CONTEXT* ctx, VOLUME_LOCK* lock, const uint8_t key[LOCK_KEY_BYTES]) {
    // With nothing locked, or no context to decrypt, the key is not checked.
    if (!lock->locked || !ctx) {
        lock->locked = 0;
        return SECTOR_KEY_OK;
    }
    DES_CONTEXT des;
    lock_cipher(&des, DES_MODE_ECB, key);
    uint8_t marker[LOCK_KEY_BYTES];
    // Decrypted in a copy, so a wrong key leaves the field intact for another try.
    std::memcpy(marker, lock->field, LOCK_KEY_BYTES);
    des_decrypt_blocks(&des, marker, 1);
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    const bool match = CRYPTO_memcmp(marker, k_lock_marker, LOCK_KEY_BYTES) == 0;
    if (match) {
        // The state is touched only once the marker has matched, since decrypting with a wrong key
        // would scramble it.
        lock_cipher(&des, DES_MODE_CBC, key);
        des_decrypt_blocks(&des, ctx->state, CIPHER_STATE_BLOCKS);
        ctx->locked = 0;
        // Puts the key back so that the next volume_lock can use it.
        std::memcpy(lock->field, key, LOCK_KEY_BYTES);
        lock->locked = 0;
    }
    // Done on a mismatch too, since the schedule comes from the key that was given.
    OPENSSL_cleanse(&des, sizeof des);
    return match ? SECTOR_KEY_OK : SECTOR_KEY_WRONG;
}
