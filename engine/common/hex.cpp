/*
 * Converts between hexadecimal digits and values, and writes byte blocks as upper-case text with
 * the last byte first.
 */
#include "engine/common/hex.h"

int hex_digit_checked(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

int hex_digit_value(char c) {
    const int v = hex_digit_checked(c);
    return v < 0 ? 0 : v;
}

// For 10 to 15 the sum lands on the capitals: 10 + 55 = 65, 'A'.
char hex_digit_char(int value) { return static_cast<char>(value < 10 ? '0' + value : value + 55); }

void bytes_to_hex(const void* bytes, size_t count, char* out) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < count; ++i) {
        // Reads from the end: bytes 12 AB become "AB12".
        const uint8_t b = p[count - 1 - i];
        out[2 * i] = hex_digit_char(b >> 4);
        out[2 * i + 1] = hex_digit_char(b & 0x0F);
    }
    out[2 * count] = '\0';
}

namespace vmk {
std::string bytes_to_hex(const void* bytes, size_t count) {
    // The extra character takes the terminating zero, which the resize cuts off again.
    std::string text(2 * count + 1, '\0');
    ::bytes_to_hex(bytes, count, text.data());
    text.resize(2 * count);
    return text;
}
}  // namespace vmk
