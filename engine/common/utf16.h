// UTF-16LE text of the records that cross to the drivers (mount records, unit status),
// converted from and to the 8-bit text (UTF-8) the programs use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vmk {

// Writes the UTF-16LE form of text and a zero terminator into out (room bytes). False
// when the text is not valid UTF-8, holds a zero, or does not fit with its terminator;
// out is then left as it was.
bool utf8_to_utf16le(const std::string& text, uint8_t* out, size_t room);

// Reads zero-terminated UTF-16LE text of at most room bytes (a missing terminator ends
// the text at the field's end). False for unpaired surrogates.
bool utf16le_to_utf8(const uint8_t* field, size_t room, std::string* text);

}  // namespace vmk
