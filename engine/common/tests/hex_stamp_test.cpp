/*
 * Checks the hex helpers and the packed stamps against fixed inputs and results: bytes to digits,
 * packing and unpacking, clock text, day counts and size text. Stamps appear as raw numbers where
 * the bit layout itself is tested and are built by stamp_of where only the date matters. Only the
 * current-time test depends on the machine's clock.
 */
#include <gtest/gtest.h>

#include "engine/common/hex.h"
#include "engine/common/stamp.h"

namespace {

TEST(BytesToHex, LastByteFirstUpperCase) {
    const uint8_t two[] = {0x01, 0xAB};
    // Room for two digits per byte and the terminating zero.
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
    // A character that is no hex digit gives 0, the same as '0', so the result alone cannot reveal
    // bad input.
    EXPECT_EQ(hex_digit_value('g'), 0);
    EXPECT_EQ(hex_digit_char(0), '0');
    EXPECT_EQ(hex_digit_char(11), 'B');
}

// The number is 29 << 23 for the year (1980 + 29), month 0, 23 << 14 for the day, 12 << 9 for the
// hour, minute 0 and weekday 5.
TEST(Stamp, CreatorStampUnpacksAndPacksBack) {
    S_TIME t{};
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

    // Each field lies above its range. Unclamped, year 2600 would need the value 620 in nine bits
    // that hold at most 511, and month 20 would run into the year's bits.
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
    // Lower bounds only, because the exact time differs from run to run.
    EXPECT_GE(t.year, 2024);
    EXPECT_GE(t.day, 1);
}

// Month counts from 0. The time of day and weekday default to 0, as day counts ignore them.
STAMP stamp_of(unsigned year, unsigned month, unsigned day, unsigned hour = 0, unsigned minute = 0, unsigned weekday = 0) {
    S_TIME t{static_cast<uint16_t>(year), static_cast<uint8_t>(month), static_cast<uint8_t>(day),
             static_cast<uint8_t>(hour), static_cast<uint8_t>(minute), static_cast<uint8_t>(weekday)};
    return time_to_stamp(t);
}

TEST(StampText, TwelveHourClockAndUnknown) {
    char text[STAMP_TEXT_BYTES];
    stamp_to_str(text, sizeof text, 0x0E85D805);
    EXPECT_STREQ(text, "12:00 pm on Friday, 23-Jan-2009");
    stamp_to_str(text, sizeof text, 0);
    EXPECT_STREQ(text, "unknown");
    stamp_to_str(nullptr, 0, 0x0E85D805);  // no out text: nothing happens

    struct Case {
        S_TIME time;
        const char* text;
    } const cases[] = {
        {{2010, 11, 31, 0, 5, 5}, "12:05 am on Friday, 31-Dec-2010"},
        {{1999, 6, 4, 13, 59, 0}, "1:59 pm on Sunday, 4-Jul-1999"},
        {{2024, 1, 29, 11, 0, 4}, "11:00 am on Thursday, 29-Feb-2024"},
        {{2024, 40, 0, 99, 99, 9}, "11:59 pm on Saturday, 1-Dec-2024"},  // clamped fields
    };
    for (const auto& c : cases) {
        time_to_str(text, sizeof text, c.time);
        EXPECT_STREQ(text, c.text);
    }
    // Seven characters and the terminating zero fit, so the text stops inside "am".
    char small[8];
    time_to_str(small, sizeof small, cases[0].time);
    EXPECT_STREQ(small, "12:05 a");
}

// From 1980 to 2000 there are 20 * 365 days and 5 leap days, 7305 in all. The step from 23:59 to
// 0:00 counts as a full day because only dates are compared.
TEST(StampDays, GregorianCalendar) {
    struct Case {
        STAMP a, b;
        int days;
    } const cases[] = {
        {stamp_of(2008, 1, 28), stamp_of(2008, 2, 1), 2},
        {stamp_of(2009, 1, 28), stamp_of(2009, 2, 1), 1},
        {stamp_of(2009, 11, 31, 23, 59), stamp_of(2010, 0, 1, 0, 0), 1},
        {stamp_of(2010, 0, 1), stamp_of(2009, 11, 31), -1},
        {stamp_of(1980, 0, 1), stamp_of(2000, 0, 1), 7305},
        {stamp_of(2000, 1, 28), stamp_of(2000, 2, 1), 2},  // 2000 is a leap year
        {stamp_of(2100, 1, 28), stamp_of(2100, 2, 1), 1},  // 2100 is not
        {stamp_of(2024, 5, 15, 8), stamp_of(2024, 5, 15, 22), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(days_between(c.a, c.b), c.days) << std::hex << c.a << " " << c.b;
}

// 4,294,966,272 KB is the largest whole number of megabytes that 32 bits can hold. 1,048,575 KB
// stays in megabytes although it rounds up to 1024.00, since the unit is chosen before rounding.
TEST(SizeText, ExactAndRounded) {
    struct Case {
        uint32_t kb;
        int exact;
        const char* text;
    } const cases[] = {
        {1048576, 1, "1 Gigabyte"},       {2097152, 1, "2 Gigabytes"},        {0, 1, "0 Gigabytes"},
        {1536, 1, "1,536 Kilobytes"},     {1000000, 1, "1,000,000 Kilobytes"}, {999, 1, "999 Kilobytes"},
        {1, 1, "1 Kilobyte"},             {1024, 1, "1 Megabyte"},             {1024000, 1, "1,000 Megabytes"},
        {4294966272u, 1, "4,194,303 Megabytes"},
        {2096128, 0, "2.00 Gigabytes"},   {1572864, 0, "1.50 Gigabytes"},      {1048576, 0, "1 Gigabyte"},
        {3145728, 0, "3 Gigabytes"},      {1000, 0, "1000 Kilobytes"},         {1, 0, "1 Kilobyte"},
        {1024, 0, "1 Megabyte"},          {1536, 0, "1.50 Megabytes"},         {2048, 0, "2 Megabytes"},
        {1048575, 0, "1024.00 Megabytes"}, {1100, 0, "1.07 Megabytes"},
    };
    for (const auto& c : cases) {
        char text[STAMP_TEXT_BYTES];
        display_size_kb(text, sizeof text, c.kb, c.exact);
        EXPECT_STREQ(text, c.text) << c.kb << " exact " << c.exact;
    }
}

}  // namespace
