// AES (FIPS 197) through make-key, cipher-init and block calls with a binary key/IV flag.
// Portable table code, and an AES-NI path used when the processor has it; both give the
// same results from the same key instance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "ciphers/cipher_api.h"

struct AES_KEY_INSTANCE {
    uint8_t direction;         // CIPHER_DIR_ENCRYPT or CIPHER_DIR_DECRYPT
    int32_t key_bits;          // 128, 192 or 256
    char key_text[65];         // the key as given: raw bytes or hexadecimal text
    int32_t rounds;            // key_bits / 32 + 6
    uint32_t round_keys[60];   // (rounds + 1) x 4 words, byte order of the state; the
                               // decrypt direction holds the equivalent inverse schedule
};
static_assert(std::is_trivially_copyable_v<AES_KEY_INSTANCE>);

struct AES_CIPHER_INSTANCE {
    uint8_t mode;   // CIPHER_MODE_ECB, _CBC or _CFB1
    uint8_t iv[16];
};
static_assert(std::is_trivially_copyable_v<AES_CIPHER_INSTANCE>);

// 1; -1 direction not 0 or 1; -2 other key length or a bad hexadecimal digit; -3 no instance.
int aes_make_key(AES_KEY_INSTANCE* key, int direction, int key_bits, const void* material, int binary);

// 1; -4 other mode; -7 bad hexadecimal digit in the IV; -5 no instance. A null IV is
// sixteen zero bytes.
int aes_cipher_init(AES_CIPHER_INSTANCE* cipher, int mode, const void* iv, int binary);

// Whole 128-bit blocks only; returns the bits done, 0 for no input, -5 for no instance,
// a key of the wrong direction or a bad mode. CBC starts from the instance's IV every
// call and never stores the chain. CFB-1 needs an encryption key in both directions.
int aes_block_encrypt(const AES_CIPHER_INSTANCE* cipher, const AES_KEY_INSTANCE* key, const uint8_t* input,
                      int input_bits, uint8_t* output);
int aes_block_decrypt(const AES_CIPHER_INSTANCE* cipher, const AES_KEY_INSTANCE* key, const uint8_t* input,
                      int input_bits, uint8_t* output);

// CBC encryption of count independent chains of chain_bytes each (whole 16-byte blocks),
// laid out one after the other in data, chain i from the 16-byte IV at ivs + 16 i: the
// same result as one aes_block_encrypt per chain, with the chains run side by side.
// Returns the bits done, or -5 as aes_block_encrypt.
int aes_cbc_encrypt_chains(const AES_KEY_INSTANCE* key, uint8_t* data, size_t count, size_t chain_bytes,
                           const uint8_t* ivs);

// CBC decryption of chains laid out as for aes_cbc_encrypt_chains: the same result as one
// aes_block_decrypt per chain, in one call. Returns the bits done, or -5 for no key or a key
// of the encrypt direction.
int aes_cbc_decrypt_chains(const AES_KEY_INSTANCE* key, uint8_t* data, size_t count, size_t chain_bytes,
                           const uint8_t* ivs);

// Which code runs the blocks. Automatic picks AES-NI when the processor has it; tests
// force either path. Forcing AES-NI on a processor without it fails (false).
enum AES_PATH : int {
    AES_PATH_AUTO = 0,
    AES_PATH_PORTABLE = 1,
    AES_PATH_AESNI = 2,
};
bool aes_force_path(AES_PATH path);
AES_PATH aes_active_path();
bool aes_processor_has_aesni();

// How the AES-NI path decrypts CBC, where blocks do not wait on each other: eight blocks in
// flight on 128-bit registers, or the wide vector AES instructions, two blocks per
// instruction on 256-bit registers or four on 512-bit ones, where both the processor and the
// system's saved register state have them. Automatic takes the fastest of those present by
// a short trial at first use. Tests force each; forcing one that is missing fails (false).
enum AES_VECTOR : int {
    AES_VECTOR_AUTO = 0,
    AES_VECTOR_NONE = 1,
    AES_VECTOR_VAES256 = 2,
    AES_VECTOR_VAES512 = 3,
};
bool aes_vector_available(AES_VECTOR vector);
bool aes_force_vector(AES_VECTOR vector);
AES_VECTOR aes_active_vector();
