// Twofish (16 rounds, 128-bit blocks) through make-key, cipher-init and block calls with a
// binary key/IV flag. The time-critical parts run in one of two processor-specific core
// sets, chosen once per process by a processor test; both give the same results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "ciphers/cipher_api.h"

struct TWOFISH_KEY_INSTANCE {
    uint8_t direction;           // the direction the round subkeys are ordered for
    int32_t key_bits;            // rounded up to a multiple of 64, at least 128
    char key_text[68];           // the key as given: raw bytes or hexadecimal text
    int32_t rounds;              // 16
    uint32_t key_words[8];
    uint32_t sbox_keys[4];
    uint32_t subkeys[40];        // whitening 0-7, then two per round
    uint32_t sbox_full[4][256];  // key-dependent S-boxes with the MDS matrix folded in
};
static_assert(std::is_trivially_copyable_v<TWOFISH_KEY_INSTANCE>);

struct TWOFISH_CIPHER_INSTANCE {
    uint8_t mode;        // CIPHER_MODE_ECB, _CBC or _CFB1
    uint8_t iv[16];
    uint32_t chain[4];   // CBC chain, carried from one block call to the next
};
static_assert(std::is_trivially_copyable_v<TWOFISH_CIPHER_INSTANCE>);

// 1; -2 bad hexadecimal digit or a key longer than 256 bits (or not positive). A null
// material, or an empty hexadecimal text, leaves the key words zero and builds no schedule.
int twofish_make_key(TWOFISH_KEY_INSTANCE* key, int direction, int key_bits, const void* material, int binary);

// 1; -8 bad hexadecimal digit; -5 no instance. A null IV is sixteen zero bytes; in ECB mode
// the IV is not used.
int twofish_cipher_init(TWOFISH_CIPHER_INSTANCE* cipher, int mode, const void* iv, int binary);

// Whole 128-bit blocks; returns the bits done (0 for no input), -4 for a bad mode, -5 for
// no instance. CBC continues from the instance's chain words. A call for the other direction
// than the key's reorders the key's round subkeys first.
int twofish_block_encrypt(TWOFISH_CIPHER_INSTANCE* cipher, TWOFISH_KEY_INSTANCE* key, const uint8_t* input,
                          int input_bits, uint8_t* output);
int twofish_block_decrypt(TWOFISH_CIPHER_INSTANCE* cipher, TWOFISH_KEY_INSTANCE* key, const uint8_t* input,
                          int input_bits, uint8_t* output);

// CBC encryption of count independent chains of chain_bytes each (whole 16-byte blocks),
// laid out one after the other in data, chain i from the 16-byte IV at ivs + 16 i: the
// same result as a fresh CBC cipher instance and one block call per chain, with the chains
// run side by side where the core set can. Returns the bits done, or -5 for no key.
int twofish_cbc_encrypt_chains(TWOFISH_KEY_INSTANCE* key, uint8_t* data, size_t count, size_t chain_bytes,
                               const uint8_t* ivs);

// Processor test behind the core choice. class 5 selects core set A, any other set B.
struct TWOFISH_PROBE {
    bool alignment_check_toggles;  // flags bit 18
    bool identification_toggles;   // flags bit 21
    char vendor[13];               // identification leaf 0
    uint32_t max_leaf;
    uint32_t leaf1_eax;
};
TWOFISH_PROBE twofish_probe_processor();
int twofish_processor_class(const TWOFISH_PROBE& probe);

enum TWOFISH_CORE : int {
    TWOFISH_CORE_UNCHOSEN = 0,
    TWOFISH_CORE_A = 1,  // one block at a time
    TWOFISH_CORE_B = 2,  // independent blocks interleaved (and vector code where available)
};
TWOFISH_CORE twofish_core_for_class(int processor_class);
// The set in use (choosing it now if no call has yet). Tests force a set.
TWOFISH_CORE twofish_active_core();
void twofish_force_core(TWOFISH_CORE core);

// Core set B runs sixteen independent blocks per step with AVX-512 where the processor has
// it. Tests force either way; forcing AVX-512 without it fails (false).
enum TWOFISH_VECTOR : int {
    TWOFISH_VECTOR_AUTO = 0,
    TWOFISH_VECTOR_NONE = 1,
    TWOFISH_VECTOR_AVX512 = 2,
};
bool twofish_force_vector(TWOFISH_VECTOR vector);
