// Packed local date and time kept in volume headers.
#pragma once

#include <cstddef>
#include <cstdint>

// bits 0-2 day of the week, 3-8 minute, 9-13 hour, 14-18 day of the month,
// 19-22 month - 1, 23-31 year - 1980. Seconds are not kept; 0 means "no time known".
typedef uint32_t STAMP;

struct S_TIME {
    uint16_t year;     // full year
    uint8_t month;     // 0-11
    uint8_t day;       // 1-31
    uint8_t hour;      // 0-23
    uint8_t minute;    // 0-59
    uint8_t weekday;   // 0 Sunday .. 6 Saturday
};

// Packs a broken-down time. Fields wider than their bits are clamped to the field's range.
STAMP time_to_stamp(const S_TIME& t);

// Unpacks; a month above 11 becomes 11, a day of the week above 6 becomes 6.
void stamp_to_time(S_TIME* out, STAMP stamp);

// The local time now.
STAMP current_stamp();

// Room that every text below fits in, terminating zero included.
constexpr size_t STAMP_TEXT_BYTES = 64;

// "h:mm am on Day, d-Mon-yyyy" (12-hour clock, 0 shows as 12). Fields outside their range
// are clamped. The text is cut to fit size bytes.
void time_to_str(char* out, size_t size, const S_TIME& t);

// time_to_str of the stamp; "unknown" for 0. Nothing without an out text.
void stamp_to_str(char* out, size_t size, STAMP stamp);

// Whole calendar days from the date of a to the date of b (times of day ignored; negative
// when b is earlier), by the Gregorian calendar.
int days_between(STAMP a, STAMP b);

// A size given in kilobytes as the programs show it. exact != 0: whole units with thousands
// grouping ("1,536 Kilobytes", "2 Gigabytes"); exact == 0: rounded to hundredths of a
// megabyte or gigabyte ("1.50 Gigabytes").
void display_size_kb(char* out, size_t size, uint32_t kilobytes, int exact);

// The units a size box offers beside its number.
enum SIZE_UNIT : int { UNIT_KB = 0, UNIT_MB = 1, UNIT_GB = 2 };
// How a size box shows a given size: in KB when it is not whole MB, in MB when it is not
// whole GB, else in GB.
void units_for_size(uint64_t size_kb, uint64_t* value, int* unit);
