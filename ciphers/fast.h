// The fast scrambler of encryption type 1: a keyed XOR chain over 8-byte blocks. Very
// cheap and weak; kept so that volumes made with it stay readable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

enum : uint8_t {
    FAST_MODE_KEY_ONLY = 0,
    FAST_MODE_CHAINED = 1,
};

struct FAST_CONTEXT {
    uint32_t key[2];    // the key mixed with the library's two constant words
    uint32_t chain[2];  // chaining value
    uint16_t counter;   // table position, advances 8 per block
    uint8_t mode;       // bit 0: 0 key only, 1 chained
};
static_assert(std::is_trivially_copyable_v<FAST_CONTEXT>);

// Stores the mixed key, the chaining start and the mode; the counter starts at 0. Returns 0.
int fast_set_key(FAST_CONTEXT* ctx, int mode, const uint8_t key[8], const uint8_t chain_start[8]);

// blocks is the count of 8-byte blocks. The chaining value and counter stay in the context.
void fast_encrypt_blocks(FAST_CONTEXT* ctx, uint8_t* data, size_t blocks);
void fast_decrypt_blocks(FAST_CONTEXT* ctx, uint8_t* data, size_t blocks);
