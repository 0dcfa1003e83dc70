// Binary values that cross programs or the online service as text: upper-case digit
// pairs, last byte first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

int hex_digit_value(char c);
// The same, but -1 for a character that is not a hexadecimal digit (hex_digit_value
// reads it as 0).
int hex_digit_checked(char c);
char hex_digit_char(int value);

// Writes 2 x count characters and a zero to out (which holds 2 x count + 1 characters).
void bytes_to_hex(const void* bytes, size_t count, char* out);

namespace vmk {
std::string bytes_to_hex(const void* bytes, size_t count);
}
