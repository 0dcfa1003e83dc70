// DES (ECB and CBC over whole 8-byte blocks, in place) and the Triple-DES key expansion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

enum : uint8_t {
    DES_MODE_ECB = 0,
    DES_MODE_CBC = 1,
};

// Pointer-free: the volume lock encrypts it in place as raw bytes.
struct DES_CONTEXT {
    uint8_t round_keys[16][8];  // each 48-bit subkey spread over 8 bytes, 6 bits per byte
    uint8_t iv[8];
    uint8_t mode;               // bit 0: 0 ECB, 1 CBC
};
static_assert(sizeof(DES_CONTEXT) == 137);
static_assert(std::is_trivially_copyable_v<DES_CONTEXT>);

// Builds the round keys (parity bits ignored) and stores IV and mode. Returns 0.
int des_set_key(DES_CONTEXT* ctx, int mode, const uint8_t key[8], const uint8_t iv[8]);

// ECB, or CBC from the context's IV; the IV is never written back, so every call is a
// chain of its own. blocks is the count of 8-byte blocks.
void des_encrypt_blocks(const DES_CONTEXT* ctx, uint8_t* data, size_t blocks);
void des_decrypt_blocks(const DES_CONTEXT* ctx, uint8_t* data, size_t blocks);

// Triple-DES over whole blocks in place: encrypting runs three complete DES-CBC encryption
// passes under keys[0], [1], [2]; decrypting runs DES-CBC decryption under [2], [1], [0].
// Not encrypt-decrypt-encrypt: each pass is an encryption chain of its own.
void tdes_cbc_crypt(int encrypt, const DES_CONTEXT keys[3], uint8_t* data, size_t blocks);

// Triple-DES with a 16-byte key: out = key bytes 0-7, eight zero bytes, key bytes 8-15.
void tdes_expand_key16(uint8_t out[24], const uint8_t key[16]);
