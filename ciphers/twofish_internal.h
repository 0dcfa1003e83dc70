// Twofish cores and shared tables (library-internal).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ciphers/twofish.h"

namespace vmk::ciphers {

// ECB when chain is null, else CBC continuing from and updating chain. The key's subkeys
// are in the order of the core's direction.
using TwofishBlockCore = void (*)(const TWOFISH_KEY_INSTANCE* key, uint32_t* chain, const uint8_t* in, uint8_t* out,
                                  size_t blocks);
// Fills sbox_keys, subkeys (encryption order) and sbox_full from key_words and key_bits.
using TwofishKeyCore = void (*)(TWOFISH_KEY_INSTANCE* key);

struct TWOFISH_CORE_SET {
    TwofishBlockCore encrypt;
    TwofishBlockCore decrypt;
    TwofishKeyCore schedule;
};

// Whole groups of sixteen blocks with AVX-512: ECB encryption (chain ignored), or ECB or
// CBC decryption (chain null for ECB). In and out may be the same buffer. Returns the
// blocks done; the caller finishes the rest.
bool twofish_avx512_available();
size_t twofish_avx512_run(const TWOFISH_KEY_INSTANCE* key, uint32_t* chain, const uint8_t* in, uint8_t* out,
                          size_t blocks, bool decrypt);

// CBC encryption of groups of sixteen chains of chain_blocks blocks each, one chain per
// lane; returns the chains done (a multiple of sixteen).
size_t twofish_avx512_encrypt_chains(const TWOFISH_KEY_INSTANCE* key, uint8_t* data, size_t count,
                                     size_t chain_blocks, const uint8_t* ivs);

// Whether core set B may use the sixteen-lane code (chosen with the core set). It always
// serves CBC encryption of side-by-side chains, where the alternative is one chain at a time.
bool twofish_use_avx512();
// Whether core set B runs independent blocks (ECB, CBC decryption) in the sixteen lanes. The
// interleaved scalar code competes there, and which is faster depends on the processor's
// gathers, so unless a test forces the lanes a short trial at first use decides.
bool twofish_lanes_for_independent_blocks();
// The trial: the faster of the two on a few sectors of scratch data (AVX-512 present).
bool twofish_avx512_wins_trial();

extern const TWOFISH_CORE_SET k_twofish_core_a;
extern const TWOFISH_CORE_SET k_twofish_core_b;

}  // namespace vmk::ciphers
