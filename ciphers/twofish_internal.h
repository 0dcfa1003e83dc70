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

extern const TWOFISH_CORE_SET k_twofish_core_a;
extern const TWOFISH_CORE_SET k_twofish_core_b;

}  // namespace vmk::ciphers
