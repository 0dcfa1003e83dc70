/*
 * Converts text between UTF-8 strings and zero-terminated UTF-16LE byte fields of a given size.
 * Going out, next_code_point decodes and checks one character at a time, and the 16-bit units are
 * gathered before a byte is written. Coming back, surrogate pairs are joined and each character is
 * put out as one to four bytes. Both directions fill the caller's output only after the whole text
 * has passed, so a false result leaves it untouched.
 */
#include "engine/common/utf16.h"

#include <cstring>
#include <vector>

namespace vmk {

namespace {

// Decodes one UTF-8 sequence at text[*at]; false on a malformed or overlong one.
bool next_code_point(const std::string& text, size_t* at, uint32_t* cp) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(*at);
    size_t extra;
    uint32_t value;
    if (lead < 0x80) {
        extra = 0;
        value = lead;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        value = lead & 0x07;
    } else {
        return false;
    }
    // The last byte of the sequence sits at *at + extra and must lie inside the text; without this
    // test the loop below would read past a cut-off sequence.
    if (*at + extra >= text.size()) return false;
    for (size_t i = 1; i <= extra; ++i) {
        const uint8_t b = byte(*at + i);
        if ((b & 0xC0) != 0x80) return false;
        value = (value << 6) | (b & 0x3F);
    }
    // Smallest value that needs each length, indexed by the number of following bytes: C0 80
    // decodes to 0, below 0x80, and is refused as overlong.
    static constexpr uint32_t k_min[] = {0, 0x80, 0x800, 0x10000};
    if (value < k_min[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    *at += extra + 1;
    *cp = value;
    return true;
}

}  // namespace

bool utf8_to_utf16le(const std::string& text, uint8_t* out, size_t room) {
    std::vector<uint16_t> units;
    for (size_t at = 0; at < text.size();) {
        uint32_t cp = 0;
        // A zero inside the text would read back as the terminator and cut the text short.
        if (!next_code_point(text, &at, &cp) || cp == 0) return false;
        if (cp >= 0x10000) {
            // Worked example: 0x1F600 leaves 0xF600, whose upper ten bits give 0xD83D and lower
            // ten 0xDE00.
            cp -= 0x10000;
            units.push_back(static_cast<uint16_t>(0xD800 | (cp >> 10)));
            units.push_back(static_cast<uint16_t>(0xDC00 | (cp & 0x3FF)));
        } else {
            units.push_back(static_cast<uint16_t>(cp));
        }
    }
    // The extra unit is the terminator: three ASCII letters need 8 bytes.
    if ((units.size() + 1) * 2 > room) return false;
    for (size_t i = 0; i < units.size(); ++i) {
        out[2 * i] = static_cast<uint8_t>(units[i]);
        out[2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
    }
    out[2 * units.size()] = 0;
    out[2 * units.size() + 1] = 0;
    return true;
}

bool utf16le_to_utf8(const uint8_t* field, size_t room, std::string* text) {
    std::string result;
    const size_t count = room / 2;
    for (size_t i = 0; i < count; ++i) {
        uint32_t cp = static_cast<uint32_t>(field[2 * i] | (field[2 * i + 1] << 8));
        if (cp == 0) break;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate in the last unit has no partner inside the field to read.
            if (i + 1 >= count) return false;
            const uint32_t low = static_cast<uint32_t>(field[2 * i + 2] | (field[2 * i + 3] << 8));
            if (low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
        }
        if (cp < 0x80) {
            result += static_cast<char>(cp);
        } else if (cp < 0x800) {
            result += static_cast<char>(0xC0 | (cp >> 6));
            result += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            result += static_cast<char>(0xE0 | (cp >> 12));
            result += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            result += static_cast<char>(0xF0 | (cp >> 18));
            result += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            result += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    *text = std::move(result);
    return true;
}

}  // namespace vmk
