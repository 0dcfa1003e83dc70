// Encryption type numbers: stored in volume headers and mount records, they select the
// cipher of a volume.
#pragma once

#include <cstdint>

enum ENCRYPTION_TYPE : uint32_t {
    ET_UNKNOWN = 0,
    ET_FAST = 1,
    ET_DES = 2,
    ET_DES40 = 3,
    ET_FAKE_FAST = 4,
    ET_FAKE_DES = 5,
    ET_NONE = 6,
    ET_BLOWFISH128 = 9,
    ET_BLOWFISH448 = 10,
    ET_TDES128 = 12,
    ET_TDES168 = 13,
    ET_BLOWFISH32 = 15,
    ET_BLOWFISH48 = 16,
    ET_AES128 = 17,
    ET_AES256 = 18,
    ET_TWOFISH128 = 19,
    ET_TWOFISH256 = 20,
};

// Highest number with a row in the type tables; anything above behaves as ET_UNKNOWN.
constexpr uint32_t ET_LAST = 20;
