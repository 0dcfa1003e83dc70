#include "platform/files/text_cut.h"

#include <cstring>

size_t utf8_cut_length(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text.size();
    size_t n = limit;
    // Step back over continuation bytes so a multi-byte character is never split.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

void copy_text_cut(char* out, size_t size, std::string_view text) {
    if (!out || size == 0) return;
    const size_t n = utf8_cut_length(text, size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}
