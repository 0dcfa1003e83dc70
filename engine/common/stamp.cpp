/*
 * Packs a local date and time into one 32-bit number, unpacks it again, and turns times and
 * kilobyte counts into display text. Packing clamps each field, so that none can spill into its
 * neighbour's bits. Unpacking limits only month and weekday, so the code that prints or counts
 * dates clamps the other fields again before using them. A text longer than the caller's buffer is
 * cut and still ends in a zero.
 */
#include "engine/common/stamp.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

namespace {
uint32_t clamp_field(unsigned value, unsigned low, unsigned high) { return std::clamp(value, low, high); }
}  // namespace

// The day is packed as at least 1, so the result is at least 1 << 14 and never 0, the value kept
// for "no time known".
STAMP time_to_stamp(const S_TIME& t) {
    const uint32_t year = clamp_field(t.year < 1980 ? 0 : t.year - 1980u, 0, 511);
    return (year << 23) | (clamp_field(t.month, 0, 11) << 19) | (clamp_field(t.day, 1, 31) << 14) |
           (clamp_field(t.hour, 0, 23) << 9) | (clamp_field(t.minute, 0, 59) << 3) | clamp_field(t.weekday, 0, 6);
}

// Hours 24-31, minutes 60-63 and day 0 fit in their bits and come out unchanged, so readers must
// clamp them.
void stamp_to_time(S_TIME* out, STAMP stamp) {
    out->weekday = static_cast<uint8_t>(std::min<uint32_t>(stamp & 0x7, 6));
    out->minute = static_cast<uint8_t>((stamp >> 3) & 0x3F);
    out->hour = static_cast<uint8_t>((stamp >> 9) & 0x1F);
    out->day = static_cast<uint8_t>((stamp >> 14) & 0x1F);
    out->month = static_cast<uint8_t>(std::min<uint32_t>((stamp >> 19) & 0x0F, 11));
    out->year = static_cast<uint16_t>(1980 + (stamp >> 23));
}

STAMP current_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    S_TIME t{};
    t.year = static_cast<uint16_t>(local.tm_year + 1900);
    t.month = static_cast<uint8_t>(local.tm_mon);
    t.day = static_cast<uint8_t>(local.tm_mday);
    t.hour = static_cast<uint8_t>(local.tm_hour);
    t.minute = static_cast<uint8_t>(local.tm_min);
    t.weekday = static_cast<uint8_t>(local.tm_wday);
    return time_to_stamp(t);
}

namespace {

constexpr const char* k_day_names[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* k_month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1 March of year 0 of the proleptic Gregorian calendar (month 0-11).
long day_number(long year, unsigned month, unsigned day) {
    // Years begin in March here, which puts a leap day at the very end: 29 February 2024 is day
    // 365 of year 2023, and 1 March is day 0 of year 2024.
    const long y = month < 2 ? year - 1 : year;
    const long era = y / 400;
    const long year_of_era = y - era * 400;
    const long month_from_march = (month + 10) % 12;
    // The fraction gives the days before the month: 0 for March, 31 for April, 61 for May.
    const long day_of_year = (153 * month_from_march + 2) / 5 + day - 1;
    const long day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era;
}

long day_number_of(STAMP stamp) {
    S_TIME t{};
    stamp_to_time(&t, stamp);
    // Day 0 counts as the 1st, so stamp 0 is taken as 1 January 1980 here.
    return day_number(t.year, t.month, clamp_field(t.day, 1, 31));
}

std::string grouped(uint32_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// "1 <unit>" for exactly one unit, else "<n> <unit>s".
std::string units(const std::string& count, bool one, const char* unit) {
    return count + " " + unit + (one ? "" : "s");
}

// Whole units and hundredths, rounded to the nearest hundredth.
std::string rounded(uint32_t kilobytes, uint32_t unit_kb, const char* unit) {
    uint32_t whole = kilobytes / unit_kb;
    const uint64_t remainder = kilobytes % unit_kb;
    if (remainder == 0) return units(std::to_string(whole), whole == 1, unit);
    // Adding half a unit rounds to the nearest: 1,100 KB leaves 76 of 1,024, which gives 7
    // hundredths.
    uint32_t hundredths = static_cast<uint32_t>((remainder * 100 + unit_kb / 2) / unit_kb);
    // 2,096,128 KB rounds to 1 gigabyte and 100 hundredths; without the carry it would print as
    // "1.100", not "2.00".
    if (hundredths == 100) {
        ++whole;
        hundredths = 0;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%u.%02u %ss", whole, hundredths, unit);
    return text;
}

void put(char* out, size_t size, const std::string& text) {
    if (!out || size == 0) return;
    const size_t n = std::min(text.size(), size - 1);
    text.copy(out, n);
    out[n] = '\0';
}

}  // namespace

void time_to_str(char* out, size_t size, const S_TIME& t) {
    if (!out || size == 0) return;
    const unsigned hour = clamp_field(t.hour, 0, 23);
    const unsigned hour12 = hour % 12 == 0 ? 12 : hour % 12;
    std::snprintf(out, size, "%u:%02u %s on %s, %u-%s-%u", hour12, clamp_field(t.minute, 0, 59), hour < 12 ? "am" : "pm",
                  k_day_names[clamp_field(t.weekday, 0, 6)], clamp_field(t.day, 1, 31),
                  k_month_names[clamp_field(t.month, 0, 11)], static_cast<unsigned>(t.year));
}

void stamp_to_str(char* out, size_t size, STAMP stamp) {
    if (!out || size == 0) return;
    // Tested before unpacking, because 0 would otherwise read "12:00 am on Sunday, 1-Jan-1980".
    if (stamp == 0) {
        put(out, size, "unknown");
        return;
    }
    S_TIME t{};
    stamp_to_time(&t, stamp);
    time_to_str(out, size, t);
}

int days_between(STAMP a, STAMP b) { return static_cast<int>(day_number_of(b) - day_number_of(a)); }

void units_for_size(uint64_t size_kb, uint64_t* value, int* unit) {
    // A size of 0 leaves no remainder in either test and ends up as 0 GB.
    if (size_kb % 1024) {
        *value = size_kb;
        *unit = UNIT_KB;
    } else if (size_kb % (1024 * 1024)) {
        *value = size_kb >> 10;
        *unit = UNIT_MB;
    } else {
        *value = size_kb >> 20;
        *unit = UNIT_GB;
    }
}

void display_size_kb(char* out, size_t size, uint32_t kilobytes, int exact) {
    constexpr uint32_t mb = 1024, gb = 1048576;
    std::string text;
    if (exact) {
        // Gigabytes come first, since a whole number of gigabytes is also a whole number of
        // megabytes.
        if (kilobytes % gb == 0)
            text = units(grouped(kilobytes / gb), kilobytes == gb, "Gigabyte");
        else if (kilobytes % mb != 0)
            text = units(grouped(kilobytes), kilobytes == 1, "Kilobyte");
        else
            text = units(grouped(kilobytes / mb), kilobytes == mb, "Megabyte");
    } else if (kilobytes >= gb) {
        text = rounded(kilobytes, gb, "Gigabyte");
    } else if (kilobytes < mb) {
        text = units(std::to_string(kilobytes), kilobytes == 1, "Kilobyte");
    } else {
        text = rounded(kilobytes, mb, "Megabyte");
    }
    put(out, size, text);
}
