/*
 * Turns a byte count into a short text by picking the largest unit that fits and working in whole
 * hundredths of it. Integer arithmetic throughout makes the result cut, never rounded up.
 */
#include "platform/files/size_text.h"

#include <cstdio>

std::string byte_size_text(uint64_t bytes) {
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
        return text;
    }
    static const char k_units[] = "KMGTP";
    int unit = 0;
    unsigned __int128 scale = 1024;
    // P is the last unit, so larger counts simply grow more digits.
    while (unit < 4 && bytes >= scale * 1024) {
        scale *= 1024;
        ++unit;
    }
    // Hundredths of the unit, cut.
    const unsigned long long hundredths = static_cast<unsigned long long>(bytes * static_cast<unsigned __int128>(100) / scale);
    // 1535 bytes give 153500 / 1024 = 149 hundredths, shown as "1.49 KB".
    const unsigned long long whole = hundredths / 100;
    if (whole < 10)
        std::snprintf(text, sizeof text, "%llu.%02llu %cB", whole, hundredths % 100, k_units[unit]);
    else if (whole < 100)
        std::snprintf(text, sizeof text, "%llu.%llu %cB", whole, (hundredths % 100) / 10, k_units[unit]);
    else
        std::snprintf(text, sizeof text, "%llu %cB", whole, k_units[unit]);
    return text;
}
