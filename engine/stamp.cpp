/*
 * Converts between broken-down local time and a packed 32-bit stamp; current_stamp reads the clock
 * and hands its fields to time_to_stamp.
 */
#include "engine/stamp.h"

#include <algorithm>
#include <ctime>

namespace {
uint32_t clamp_field(unsigned value, unsigned low, unsigned high) { return std::clamp(value, low, high); }
}  // namespace

STAMP time_to_stamp(const S_TIME& t) {
    // Years before 1980 are caught before the unsigned subtraction could wrap; late ones stop at
    // 511, the most nine bits hold, so 2600 is packed as 2491.
    const uint32_t year = clamp_field(t.year < 1980 ? 0 : t.year - 1980u, 0, 511);
    return (year << 23) | (clamp_field(t.month, 0, 11) << 19) | (clamp_field(t.day, 1, 31) << 14) |
           (clamp_field(t.hour, 0, 23) << 9) | (clamp_field(t.minute, 0, 59) << 3) | clamp_field(t.weekday, 0, 6);
}

// Only month and weekday are limited here. Day, hour and minute come out as their bits stand, so
// stamp 0 gives day 0 in January 1980.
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
