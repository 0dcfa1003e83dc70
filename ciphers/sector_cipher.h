// The cipher state of a mounted volume and the routine that encrypts or decrypts one
// 512-byte sector of it; the volume lock that encrypts that state under the lock key.
//
// Every sector is a CBC chain of its own: a zero IV (or chaining value) for the scrambler,
// DES, each Triple-DES pass and Blowfish; for AES and Twofish an IV whose first four bytes
// are the volume-relative sector number (little-endian) and the rest zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "ciphers/encryption_type.h"

constexpr size_t SECTOR_BYTES = 512;
constexpr size_t KEY_MATERIAL_BYTES = 128;  // the key material field of the mount records
constexpr size_t CIPHER_STATE_BLOCKS = 1098;
constexpr size_t CIPHER_STATE_BYTES = CIPHER_STATE_BLOCKS * 8;
constexpr size_t LOCK_KEY_BYTES = 8;

// Results of the keying and unlock routines. The cipher library sits below the engine and
// knows nothing of its result codes, but these values are the engine's codes for the same
// outcomes, so a caller hands them on unchanged.
typedef int32_t SECTOR_KEY_RESULT;
constexpr SECTOR_KEY_RESULT SECTOR_KEY_OK = 0;
constexpr SECTOR_KEY_RESULT SECTOR_KEY_UNSUPPORTED = 119;
constexpr SECTOR_KEY_RESULT SECTOR_KEY_WRONG = 142;

// encrypt: 1 encrypt, 0 decrypt; sector: 512 bytes in place; state: the context's cipher
// state; sector_number: the sector's byte offset in the volume image / 512.
typedef void (*SECTOR_CIPHER)(int encrypt, uint8_t* sector, uint8_t* state, uint32_t sector_number);

struct VOLUME_KEY_CONTEXT {
    SECTOR_CIPHER routine;     // null while nothing is keyed
    uint32_t encryption_type;
    uint8_t locked;            // set by volume_lock: the state is encrypted, no sector may run
    // The contexts of the chosen type, and nothing else: the volume lock encrypts the whole
    // area in place as raw bytes.
    alignas(16) uint8_t state[CIPHER_STATE_BYTES];
};

static_assert(std::is_trivially_copyable_v<VOLUME_KEY_CONTEXT>);

// Zeroes the context, then keys it for the type from the start of the key material (as
// many bytes as the type's key has). 119 for a type without a sector cipher (0, 4, 5, 7,
// 8, 11, 14, above 20): the context stays zeroed.
SECTOR_KEY_RESULT volume_key_set(VOLUME_KEY_CONTEXT* ctx, uint32_t encryption_type,
                            const uint8_t key_material[KEY_MATERIAL_BYTES]);

// Wipes the whole context with zeros and clears the routine.
void volume_key_wipe(VOLUME_KEY_CONTEXT* ctx);

// One sector through the context's routine; false when nothing is keyed or the context is
// locked (running a locked state would write garbage).
bool sector_crypt(VOLUME_KEY_CONTEXT* ctx, int encrypt, uint8_t* sector, uint32_t sector_number);

// count consecutive sectors, numbered from first_sector; false as sector_crypt.
bool sectors_crypt(VOLUME_KEY_CONTEXT* ctx, int encrypt, uint8_t* data, size_t count, uint32_t first_sector);

// A buffer of any length through the keyed cipher as one chain from the IV word (the
// header routines use this): whole 8-byte blocks (16 for AES and Twofish), a shorter tail
// left as it is. False when nothing is keyed, locked, or the length is 256 MiB or more.
bool volume_key_crypt(VOLUME_KEY_CONTEXT* ctx, int encrypt, uint8_t* data, size_t length, uint32_t iv_word);

// Lock state of one unit: while unlocked the field holds the lock key (the first 8 bytes of
// the password's digest), while locked the lock marker encrypted under that key.
struct VOLUME_LOCK {
    uint8_t field[LOCK_KEY_BYTES];
    uint8_t locked;
};

// At mount: keep the lock key, unlocked.
void volume_lock_init(VOLUME_LOCK* lock, const uint8_t lock_key[LOCK_KEY_BYTES]);

// Marks the unit locked and, when it holds a volume (ctx not null), encrypts the whole
// cipher state in place under the lock key and replaces the key by the encrypted marker.
// Nothing happens when already locked.
void volume_lock(VOLUME_KEY_CONTEXT* ctx, VOLUME_LOCK* lock);

// With the right key: decrypts the cipher state, keeps the key as lock key, clears the
// locked flag; 0. With a wrong key nothing changes: 142. A unit that is not locked, or that
// holds no volume (ctx null), only has its locked flag cleared: 0.
SECTOR_KEY_RESULT volume_unlock(VOLUME_KEY_CONTEXT* ctx, VOLUME_LOCK* lock, const uint8_t key[LOCK_KEY_BYTES]);
