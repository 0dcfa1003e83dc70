// Key and IV material given either as raw bytes or as hexadecimal text (library-internal).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vmk::ciphers {

inline int hex_nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Parses 2 * count hexadecimal characters, high digit first; false on any other character
// (a text that ends early stops at its terminating zero, which is not a digit).
inline bool parse_hex(const char* text, size_t count, uint8_t* out) {
    for (size_t i = 0; i < count; ++i) {
        const int hi = hex_nibble(text[2 * i]);
        if (hi < 0) return false;
        const int lo = hex_nibble(text[2 * i + 1]);
        if (lo < 0) return false;
        out[i] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return true;
}

inline uint32_t load_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline void store_le32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Wipes key material so that the compiler cannot drop the stores.
inline void wipe(void* p, size_t n) {
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n--) *v++ = 0;
}

}  // namespace vmk::ciphers
