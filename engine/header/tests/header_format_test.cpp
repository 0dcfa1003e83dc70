/*
 * Pins the byte layout that init_fixed_header writes and the codes that check_fixed_header returns
 * for it. valid_fixed supplies a good header and the tests overwrite fields of it, so a changed
 * result points to what was touched. The layout is read through raw byte offsets, so a field that
 * moves inside the struct fails here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/header/check_texts.h"
#include "engine/header/header_format.h"

namespace {

S_HDR_200 valid_fixed() {
    S_HDR_200 h;
    init_fixed_header(&h, 4096, 20);
    return h;
}

TEST(FixedHeader, NewHeaderFields) {
    const S_HDR_200 h = valid_fixed();
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&h);
    EXPECT_EQ(std::string(h.banner, 77),
              std::string("WARNING: This file is a Vellumark virtual disk volume.\r\nheader version: 2.00\x1a"));
    EXPECT_EQ(raw[77], 0);
    EXPECT_STREQ(h.magic, "Brennock");
    EXPECT_STREQ(h.version_text, "3.00");
    // offsets checked through the raw bytes, little-endian
    EXPECT_EQ(raw[128] | raw[129] << 8, 0x300);
    EXPECT_EQ(raw[130] | raw[131] << 8, 4096);
    EXPECT_EQ(raw[196], 20);
    // Lowest byte first: 0x58 at 198, 0x00 at 199, 0x03 at 200 and 0x03 at 201.
    EXPECT_EQ(raw[198] | raw[199] << 8 | raw[200] << 16 | raw[201] << 24, 0x03030058);
    EXPECT_EQ(static_cast<uint32_t>(raw[202] | raw[203] << 8 | raw[204] << 16 | raw[205] << 24), 0x0E85D805u);
    EXPECT_STREQ(reinterpret_cast<const char*>(raw + 206), "Vellumark");
    EXPECT_EQ(check_fixed_header(h), VE_SUCCESS);
}

struct FixedCase {
    const char* what;
    uint16_t version;
    uint16_t size;
    const char* magic;  // written over the whole 20-byte field, zero-padded
    // When set, all 20 bytes are copied and the field ends without a zero; the literal must then
    // have at least 20 characters.
    bool magic_without_zero;
    VOLUME_ERROR expect;
};

// The version is judged before size and magic: 0x400 with size 1000 gives VE_INCOMPATIBLE_VERSION,
// not VE_NOT_A_VOLUME. Accepted sizes are multiples of 512, such as 65024 = 127 * 512, yet 512
// itself is refused.
TEST(FixedHeader, ChecksInOrder) {
    const FixedCase cases[] = {
        {"new header", 0x300, 4096, "Brennock", false, VE_SUCCESS},
        {"old version", 0x200, 1024, "Brennock", false, VE_SUCCESS},
        {"old magic", 0x300, 4096, "Halvernstrom", false, VE_SUCCESS},
        {"size 1023", 0x300, 1023, "Brennock", false, VE_NOT_A_VOLUME},
        {"size 1025", 0x300, 1025, "Brennock", false, VE_NOT_A_VOLUME},
        {"size 4095", 0x300, 4095, "Brennock", false, VE_NOT_A_VOLUME},
        {"size 512", 0x300, 512, "Brennock", false, VE_NOT_A_VOLUME},
        {"size 65024", 0x300, 65024, "Brennock", false, VE_SUCCESS},
        {"magic with a letter more", 0x300, 4096, "BrennockX", false, VE_NOT_A_VOLUME},
        {"magic with a letter less", 0x300, 4096, "Brennoc", false, VE_NOT_A_VOLUME},
        {"magic in other case", 0x300, 4096, "brennock", false, VE_NOT_A_VOLUME},
        {"magic without a zero", 0x300, 4096, "BrennockBrennockBren", true, VE_NOT_A_VOLUME},
        {"empty magic", 0x300, 4096, "", false, VE_NOT_A_VOLUME},
        {"version 0x100", 0x100, 4096, "Brennock", false, VE_INCOMPATIBLE_VERSION},
        {"version 0x301", 0x301, 4096, "Brennock", false, VE_INCOMPATIBLE_VERSION},
        {"bad version wins over bad size", 0x400, 1000, "Brennock", false, VE_INCOMPATIBLE_VERSION},
        {"bad version wins over bad magic", 0x400, 4096, "Nope", false, VE_INCOMPATIBLE_VERSION},
    };
    for (const auto& c : cases) {
        S_HDR_200 h = valid_fixed();
        h.header_version = c.version;
        h.header_size = c.size;
        // Without this, "Brennoc" copied over "Brennock" would leave the old k standing, and the
        // case would be accepted.
        std::memset(h.magic, 0, sizeof h.magic);
        std::memcpy(h.magic, c.magic, c.magic_without_zero ? sizeof h.magic : std::strlen(c.magic));
        EXPECT_EQ(check_fixed_header(h), c.expect) << c.what;
    }
}

TEST(FixedHeader, DescriptionWithoutZeroStaysInsideItsField) {
    S_HDR_200 h = valid_fixed();
    // No zero is left in the 64 bytes, so the length has to stop at 63. The shorter text below
    // ends at its own zero although d's still follow it.
    std::memset(h.description, 'd', sizeof h.description);
    EXPECT_EQ(header_description_length(h), 63u);
    std::strcpy(h.description, "Payroll");
    EXPECT_EQ(header_description_length(h), 7u);
}

// The check texts are part of every volume written so far; they must never change.
TEST(CheckTexts, AreFrozen) {
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(CHECK_TEXT_SHORT), 8), "VmkCheck");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(CHECK_TEXT_LONG), 16), "Vellumark KeyOK!");
}

}  // namespace
