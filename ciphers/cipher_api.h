// Directions, modes and results shared by the AES and Twofish calls.
#pragma once

#include <cstdint>

enum : uint8_t {
    CIPHER_DIR_ENCRYPT = 0,
    CIPHER_DIR_DECRYPT = 1,
};

enum : uint8_t {
    CIPHER_MODE_ECB = 1,
    CIPHER_MODE_CBC = 2,
    CIPHER_MODE_CFB1 = 3,
};

// Results of the make-key, cipher-init and block calls; block calls return the number of
// bits done on success.
enum : int {
    CIPHER_OK = 1,
    CIPHER_BAD_KEY_DIR = -1,
    CIPHER_BAD_KEY_MAT = -2,
    CIPHER_BAD_KEY_INSTANCE = -3,
    CIPHER_BAD_MODE = -4,
    CIPHER_BAD_STATE = -5,
    CIPHER_BAD_AES_IV = -7,
    CIPHER_BAD_TWOFISH_IV = -8,
};

// The flag of the make-key and cipher-init calls: raw bytes, or hexadecimal text.
constexpr int CIPHER_MATERIAL_HEX = 0;
constexpr int CIPHER_MATERIAL_BINARY = 1;
