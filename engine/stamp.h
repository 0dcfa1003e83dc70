// Packed local date and time kept in volume headers.
#pragma once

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
