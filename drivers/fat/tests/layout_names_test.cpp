// Short names, refused names, case folding, UTF-8 and FAT time fields, checked without
// a volume.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <string>

#include "drivers/fat/fat_layout.h"
#include "drivers/fat/fat_names.h"

namespace {

std::u16string u16(const std::string& s)
{
    std::u16string r;
    EXPECT_TRUE(fat_utf8_to_utf16(s, r)) << s;
    return r;
}

std::string short_of(const U_FAT_SHORT_NAME& n) { return std::string(n.begin(), n.end()); }

TEST(FatNames, ShortNamePlans)
{
    struct S_CASE {
        const char* name;
        const char* short_name;  // with ~1 when a tail is taken
        uint8_t flags;
        bool needs_long;
    } cases[] = {
        {"readme.txt", "README  TXT", 0x18, false},
        {"README.TXT", "README  TXT", 0x00, false},
        {"readme.TXT", "README  TXT", 0x08, false},
        {"README.txt", "README  TXT", 0x10, false},
        {"ReadMe.txt", "README  TXT", 0x00, true},
        {"makefile", "MAKEFILE   ", 0x08, false},
        {"long file name.txt", "LONGFI~1TXT", 0x00, true},
        {"archive.tar.gz", "ARCHIV~1GZ ", 0x00, true},
        {".bashrc", "BASHRC~1   ", 0x00, true},
        {"a+b,c;d=e[f].x", "A_B_C_~1X  ", 0x00, true},
        {"caf\xc3\xa9.txt", "CAF_~1  TXT", 0x00, true},
        {"\xe6\x97\xa5\xe6\x9c\xac.txt", "__~1    TXT", 0x00, true},
        {"data.html", "DATA~1  HTM", 0x00, true},
    };
    for (const auto& c : cases) {
        S_FAT_NAME_PLAN p = fat_plan_name(u16(c.name));
        std::string got = p.needs_tail ? short_of(fat_tail_name(p, 1)) : short_of(p.short_name);
        EXPECT_EQ(got, c.short_name) << c.name;
        EXPECT_EQ(p.needs_long, c.needs_long) << c.name;
        if (!p.needs_long) {
            EXPECT_EQ(p.nt_flags, c.flags) << c.name;
            // What is shown must be the name given.
            EXPECT_EQ(fat_short_display(p.short_name.data(), p.nt_flags), u16(c.name)) << c.name;
        }
    }
}

TEST(FatNames, NumericTailsWidenThePrefix)
{
    S_FAT_NAME_PLAN p = fat_plan_name(u"long file name.txt");
    EXPECT_EQ(short_of(fat_tail_name(p, 9)), "LONGFI~9TXT");
    EXPECT_EQ(short_of(fat_tail_name(p, 10)), "LONGF~10TXT");
    EXPECT_EQ(short_of(fat_tail_name(p, 123456)), "L~123456TXT");
    S_FAT_NAME_PLAN shorty = fat_plan_name(u"a b");
    EXPECT_EQ(short_of(fat_tail_name(shorty, 2)), "AB~2       ");
}

TEST(FatNames, RefusedNames)
{
    const char* refused[] = {"", "a\"b", "a*b", "a/b", "a:b", "a<b", "a>b", "a?b", "a\\b", "a|b",
                             "tab\there", "ends.", "ends ", "\x01"};
    for (const char* n : refused)
        EXPECT_EQ(fat_check_name(u16(n)), -EINVAL) << n;
    EXPECT_EQ(fat_check_name(std::u16string(255, u'x')), 0);
    EXPECT_EQ(fat_check_name(std::u16string(256, u'x')), -ENAMETOOLONG);
    const char* accepted[] = {"a b", ".hidden", "x.y.z", "caf\xc3\xa9", "semi;colon", "[brackets]"};
    for (const char* n : accepted)
        EXPECT_EQ(fat_check_name(u16(n)), 0) << n;
}

TEST(FatNames, CaseFoldingAsWindowsCompares)
{
    EXPECT_EQ(fat_name_key(u16("ab\xc3\xa9\xc3\xbf")), fat_name_key(u16("AB\xc3\x89\xc5\xb8")));  // é/É, ÿ/Ÿ
    EXPECT_EQ(fat_upcase(0x0101), 0x0100);  // ā
    EXPECT_EQ(fat_upcase(0x013A), 0x0139);  // ĺ
    EXPECT_EQ(fat_upcase(0x017E), 0x017D);  // ž
    EXPECT_EQ(fat_upcase(0x00F7), 0x00F7);  // ÷ has no case
    EXPECT_EQ(fat_upcase(0x03B1), 0x0391);  // α
    EXPECT_EQ(fat_upcase(0x0436), 0x0416);  // ж
}

TEST(FatNames, Utf8RoundTripAndRejects)
{
    for (const char* s : {"plain", "caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80"}) {
        std::u16string u;
        ASSERT_TRUE(fat_utf8_to_utf16(s, u)) << s;
        EXPECT_EQ(fat_utf16_to_utf8(u), s);
    }
    std::u16string u;
    for (const char* bad : {"\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xff", "a\xe6\x97"})
        EXPECT_FALSE(fat_utf8_to_utf16(bad, u)) << bad;
}

TEST(FatNames, LongEntriesCarryChecksumAndPadding)
{
    U_FAT_SHORT_NAME sn;
    std::memcpy(sn.data(), "LONGFI~1TXT", 11);
    uint8_t sum = fat_short_checksum(sn);
    auto entries = fat_long_entries(u"long file name.txt", sum);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0][0], 0x42);  // last part first, with the last-part flag
    EXPECT_EQ(entries[1][0], 0x01);
    for (const auto& e : entries) {
        EXPECT_EQ(e[11], 0x0F);
        EXPECT_EQ(e[13], sum);
    }
    // "long file name.txt" is 18 units: entry 2 holds "e.txt", a terminator, then 0xFFFF.
    EXPECT_EQ(fat_get16(&entries[0][1]), u'e');
    EXPECT_EQ(fat_get16(&entries[0][14]), 0x0000);
    EXPECT_EQ(fat_get16(&entries[0][16]), 0xFFFF);
}

// Names as the disk gives them: what cannot be shown stands as '?', and the tail that
// tells a name from an earlier one keeps a short name within 8.3 and a long one within 255.
TEST(FatNames, ShownNamesWithStandInsAndTails)
{
    struct S_SHORT {
        const char* raw;  // 11 bytes
        uint8_t flags;
        uint32_t tail;
        const char* shown;
    } shorts[] = {
        {"A/B     TXT", 0, 0, "A?B.TXT"},
        {"A\0B     TXT", 0, 0, "A?B.TXT"},
        {"\x01\x1F\x7F     \x0A  ", 0, 0, "???.?"},
        {"\x05" "BC     TXT", 0, 0, "\xef\x9f\xa5" "BC.TXT"},  // 0x05 first stands for 0xE5
        {"AB\x05     TXT", 0, 0, "AB?.TXT"},
        {"ABCDEFGHTXT", 0, 1, "ABCDEF~1.TXT"},
        {"ABCDEFGHTXT", 0x18, 12, "abcde~12.txt"},
        {"AB         ", 0, 3, "AB~3"},
    };
    for (const auto& c : shorts) {
        std::u16string expected;
        ASSERT_TRUE(fat_utf8_to_utf16(c.shown, expected)) << c.shown;
        EXPECT_EQ(fat_short_display(reinterpret_cast<const uint8_t*>(c.raw), c.flags, c.tail), expected) << c.shown;
    }
    EXPECT_EQ(fat_long_with_tail(u"Dup one.txt", 2), u"Dup one~2.txt");
    EXPECT_EQ(fat_long_with_tail(u".bashrc", 1), u".bashrc~1");
    EXPECT_EQ(fat_long_with_tail(u"archive.tar.gz", 7), u"archive.tar~7.gz");
    const std::u16string longest = std::u16string(251, u'n') + u".txt";
    const std::u16string tailed = fat_long_with_tail(longest, 10);
    EXPECT_EQ(tailed.size(), 255u);
    EXPECT_EQ(tailed.substr(tailed.size() - 7), u"~10.txt");
}

TEST(FatTimes, LocalTimeRoundTripKeepsTheMonth)
{
    struct tm tm {};
    tm.tm_year = 2021 - 1900;
    tm.tm_mon = 2;  // March
    tm.tm_mday = 15;
    tm.tm_hour = 10;
    tm.tm_min = 20;
    tm.tm_sec = 31;
    tm.tm_isdst = -1;
    struct timespec ts {mktime(&tm), 250000000};
    S_FAT_STAMP s = fat_stamp_from_time(ts);
    EXPECT_EQ(s.date >> 9, 2021 - 1980);
    EXPECT_EQ((s.date >> 5) & 0xF, 3);
    EXPECT_EQ(s.date & 0x1F, 15);
    EXPECT_EQ(s.time >> 11, 10);
    EXPECT_EQ((s.time >> 5) & 0x3F, 20);
    EXPECT_EQ(s.time & 0x1F, 15);  // two-second units
    EXPECT_EQ(s.tenth, 125);       // the odd second and 250 ms
    struct timespec back = fat_time_from_stamp(s.date, s.time, s.tenth);
    EXPECT_EQ(back.tv_sec, ts.tv_sec);
    EXPECT_EQ(back.tv_nsec, 250000000);
    EXPECT_EQ(fat_time_from_stamp(s.date, s.time).tv_sec, ts.tv_sec - 1);
    // Outside the FAT range: clamped, never wrapped.
    struct timespec early {0, 0};
    EXPECT_EQ(fat_stamp_from_time(early).date >> 9, 0);
}

// Stamps are local wall-clock time: read back, every stamp must name the instant it was made from, also in
// zones with summer time and on the days the clocks move (where one wall-clock hour happens twice, the
// stamp may name either of them, but must still show the same wall clock).
TEST(FatTimes, StampsFollowSummerTime)
{
    std::string saved = getenv("TZ") ? getenv("TZ") : "";
    bool had_tz = getenv("TZ") != nullptr;
    // POSIX rules, so that no zone file is needed.
    for (const char* zone : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0",
                             "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0"}) {
        setenv("TZ", zone, 1);
        tzset();
        // Every 20 minutes through 2021 and 2022, on an even second.
        for (time_t t = 1609459200; t < 1672531200; t += 1200) {
            struct timespec ts {t, 0};
            S_FAT_STAMP s = fat_stamp_from_time(ts);
            struct timespec back = fat_time_from_stamp(s.date, s.time, s.tenth);
            S_FAT_STAMP again = fat_stamp_from_time(back);
            ASSERT_TRUE(again.date == s.date && again.time == s.time) << zone << " at " << t;
            struct tm before {}, at {}, after {};
            time_t b = t - 3600, a = t + 3600;
            localtime_r(&b, &before);
            localtime_r(&t, &at);
            localtime_r(&a, &after);
            if (before.tm_gmtoff == at.tm_gmtoff && after.tm_gmtoff == at.tm_gmtoff) {
                ASSERT_EQ(back.tv_sec, t) << zone;
            }
        }
    }
    if (had_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace
