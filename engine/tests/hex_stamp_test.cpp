/*
 * Checks the byte-to-hex helpers and the packed time stamps against fixed values, including input
 * outside the accepted range.
 */
#include <gtest/gtest.h>

#include "engine/common/hex.h"
#include "engine/stamp.h"

namespace {

TEST(BytesToHex, LastByteFirstUpperCase) {
    const uint8_t two[] = {0x01, 0xAB};
    char out[5];
    bytes_to_hex(two, 2, out);
    EXPECT_STREQ(out, "AB01");

    const uint8_t guid[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                              0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    EXPECT_EQ(vmk::bytes_to_hex(guid, 16), "FFEEDDCCBBAA99887766554433221100");
    EXPECT_EQ(vmk::bytes_to_hex(guid, 0), "");
}

TEST(HexDigits, ValuesAndCharacters) {
    EXPECT_EQ(hex_digit_value('0'), 0);
    EXPECT_EQ(hex_digit_value('9'), 9);
    EXPECT_EQ(hex_digit_value('a'), 10);
    EXPECT_EQ(hex_digit_value('F'), 15);
    // A character that is no hex digit gives 0, the same as '0', so the result alone cannot tell
    // the two apart.
    EXPECT_EQ(hex_digit_value('g'), 0);
    EXPECT_EQ(hex_digit_char(0), '0');
    EXPECT_EQ(hex_digit_char(11), 'B');
}

TEST(Stamp, CreatorStampUnpacksAndPacksBack) {
    S_TIME t{};
    // 29 << 23 (2009), month 0, 23 << 14, 12 << 9, minute 0 and weekday 5 add up to 0x0E85D805.
    stamp_to_time(&t, 0x0E85D805);
    EXPECT_EQ(t.year, 2009);
    EXPECT_EQ(t.month, 0);
    EXPECT_EQ(t.day, 23);
    EXPECT_EQ(t.hour, 12);
    EXPECT_EQ(t.minute, 0);
    EXPECT_EQ(t.weekday, 5);
    EXPECT_EQ(time_to_stamp(t), 0x0E85D805u);
}

TEST(Stamp, FieldsOutsideTheirRangeAreClamped) {
    S_TIME t{};
    // month bits 15 and weekday bits 7 unpack to 11 and 6
    stamp_to_time(&t, (15u << 19) | 7u | (3u << 14));
    EXPECT_EQ(t.month, 11);
    EXPECT_EQ(t.weekday, 6);

    // 2600 - 1980 = 620 does not fit nine bits and must come back as 511; the other fields
    // likewise stop at their upper limits and do not spill into neighbouring bits.
    S_TIME wide{2600, 20, 40, 30, 70, 9};
    S_TIME back{};
    stamp_to_time(&back, time_to_stamp(wide));
    EXPECT_EQ(back.year, 1980 + 511);
    EXPECT_EQ(back.month, 11);
    EXPECT_EQ(back.day, 31);
    EXPECT_EQ(back.hour, 23);
    EXPECT_EQ(back.minute, 59);
    EXPECT_EQ(back.weekday, 6);
}

TEST(Stamp, CurrentStampIsAPlausibleLocalTime) {
    S_TIME t{};
    stamp_to_time(&t, current_stamp());
    EXPECT_GE(t.year, 2024);
    EXPECT_GE(t.day, 1);
}

}  // namespace
