// The two fixed texts stored encrypted in volume headers. A decryption under a candidate
// key is accepted when it yields them. Every reader and writer of headers uses these
// bytes; changing them makes every existing volume unreadable.
#pragma once

#include <cstdint>

constexpr uint8_t CHECK_TEXT_SHORT[8] = {'V', 'm', 'k', 'C', 'h', 'e', 'c', 'k'};
constexpr uint8_t CHECK_TEXT_LONG[16] = {'V', 'e', 'l', 'l', 'u', 'm', 'a', 'r',
                                         'k', ' ', 'K', 'e', 'y', 'O', 'K', '!'};
static_assert(sizeof CHECK_TEXT_SHORT == 8);
static_assert(sizeof CHECK_TEXT_LONG == 16);
