// Names on a FAT volume: UTF-8 <-> UTF-16, case folding as Windows compares names, the
// names Windows refuses, short (8.3) names made from long ones with their numeric tails
// and lower-case flags, and the long-name entries with their checksum.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

using U_FAT_SHORT_NAME = std::array<uint8_t, 11>;

bool fat_utf8_to_utf16(const std::string& in, std::u16string& out);
std::string fat_utf16_to_utf8(const std::u16string& in);

char16_t fat_upcase(char16_t c);
std::u16string fat_name_key(const std::u16string& name);

// 0, -ENAMETOOLONG for a name longer than 255 UTF-16 units, or -EINVAL for one Windows
// refuses (bad characters, trailing dot or space, empty).
int fat_check_name(const std::u16string& name);

// How a long name is stored.
struct S_FAT_NAME_PLAN {
    U_FAT_SHORT_NAME short_name{};  // without a tail
    uint8_t nt_flags = 0;           // lower-case flags, when no long name is needed
    bool needs_long = false;        // long-name entries are written
    bool needs_tail = false;        // the short name takes a ~N tail
    std::string basis;              // base part (at most 8) for the tail
};
S_FAT_NAME_PLAN fat_plan_name(const std::u16string& name);
// The short name with tail ~n.
U_FAT_SHORT_NAME fat_tail_name(const S_FAT_NAME_PLAN& plan, uint32_t n);

uint8_t fat_short_checksum(const U_FAT_SHORT_NAME& name);
// What stands in a shown name for a character no name may hold (control characters, "/",
// NUL): no name made through the drive holds it either, so a name with it is never a name
// someone could have given.
constexpr char16_t fat_stand_in = u'?';
// Short name as shown when there is no long name, lower-case flags applied; with a tail
// n > 0 its base is cut to make room for ~n, as for the short names of new entries.
std::u16string fat_short_display(const uint8_t* name11, uint8_t nt_flags, uint32_t tail = 0);
// A long name with ~n before its extension (at most 255 units).
std::u16string fat_long_with_tail(const std::u16string& name, uint32_t n);

// The long-name entries (32 bytes each) in on-disk order, the last part first.
std::vector<std::array<uint8_t, 32>> fat_long_entries(const std::u16string& name, uint8_t checksum);
