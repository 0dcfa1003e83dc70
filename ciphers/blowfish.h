// Blowfish from OpenSSL. OpenSSL 3 marks the BF_ calls deprecated; callers use these
// wrappers so the warning stays in one file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <openssl/blowfish.h>

static_assert(std::is_trivially_copyable_v<BF_KEY>);

// OpenSSL Blowfish key schedule from key_bytes bytes of key.
void blowfish_set_key(BF_KEY* key, int key_bytes, const uint8_t* material);

// Blowfish-CBC in place or from in to out over whole 8-byte blocks only: a partial tail
// is left as it is (OpenSSL would write a whole block for it). iv is updated to the last
// ciphertext block, as BF_cbc_encrypt does.
void blowfish_cbc_crypt(int encrypt, const uint8_t* in, uint8_t* out, size_t length, const BF_KEY* key,
                        uint8_t iv[8]);
