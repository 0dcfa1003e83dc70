// The AES-NI block loops (library-internal). Round keys are the key instance's words in
// state byte order; the decrypt loops take the equivalent inverse schedule in forward order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vmk::ciphers {

void aesni_ecb_encrypt(const uint32_t* rk, int rounds, const uint8_t* in, uint8_t* out, size_t blocks);
void aesni_ecb_decrypt(const uint32_t* dk, int rounds, const uint8_t* in, uint8_t* out, size_t blocks);
void aesni_cbc_encrypt(const uint32_t* rk, int rounds, const uint8_t iv[16], const uint8_t* in, uint8_t* out,
                       size_t blocks);
void aesni_cbc_decrypt(const uint32_t* dk, int rounds, const uint8_t iv[16], const uint8_t* in, uint8_t* out,
                       size_t blocks);

// Eight chains at a time; returns the chains done (a multiple of eight).
size_t aesni_cbc_encrypt_chains(const uint32_t* rk, int rounds, uint8_t* data, size_t count, size_t chain_blocks,
                                const uint8_t* ivs);

// CBC decryption of count chains of chain_blocks each, laid out one after the other, chain i
// from the 16-byte IV at ivs + 16 i, with the wide vector AES instructions (aes_vaes.cpp).
void vaes256_cbc_decrypt(const uint32_t* dk, int rounds, const uint8_t* ivs, const uint8_t* in, uint8_t* out,
                         size_t count, size_t chain_blocks);
void vaes512_cbc_decrypt(const uint32_t* dk, int rounds, const uint8_t* ivs, const uint8_t* in, uint8_t* out,
                         size_t count, size_t chain_blocks);

}  // namespace vmk::ciphers
