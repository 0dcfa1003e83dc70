// Identifier texts and the well-known identifiers.
#include "automation/com_types.h"

#include <cctype>
#include <cstdio>
#include <cstring>

// Compares identifiers and converts them to and from braced text. parse_guid checks the text
// against a fixed shape and gathers 16 bytes before it fills the fields, and guid_text prints
// those fields in the same order, so the two reverse each other apart from letter case. Comparing
// raw memory works because the structure is exactly 16 bytes, with no padding.
bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

bool parse_guid(const std::string& text, GUID* guid) {
    static const char shape[] = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
    if (text.size() != sizeof(shape) - 1) return false;
    uint8_t bytes[16];
    int count = 0;
    for (size_t i = 0; i < text.size();) {
        if (shape[i] != 'x') {
            if (text[i] != shape[i]) return false;
            ++i;
            continue;
        }
        // Digits come in even-sized groups, so the second one is always inside the same group and
        // the text.
        const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[count++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    // The first three fields are numbers written high digit first, so bytes 00 02 04 00 become
    // 0x00020400 on a host of either byte order. The output is untouched until the whole text has
    // passed.
    guid->data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    guid->data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    guid->data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
    std::memcpy(guid->data4, bytes + 8, 8);
    return true;
}

std::string guid_text(const GUID& g) {
    // The text takes 38 characters and a terminator.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2, g.data3,
                  g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
    return text;
}

const GUID IID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const GUID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const GUID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
