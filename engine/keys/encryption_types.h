// Encryption types: their texts, volume key lengths and password chunk classes, the
// user-mode cipher routine of each type, and the header cipher calls.
#pragma once

#include <cstdint>

#include "ciphers/encryption_type.h"
#include "engine/common/result_codes.h"

// Texts of a type number: the tag used in settings and command lines ("UNKNOWN" outside
// 0..20), the display name ("Unknown" outside 0..20), and the description of the creation
// dialog (empty outside 0..20). Constant texts owned by the library.
const char* encryption_tag(int type);
const char* encryption_descrip(int type);
const char* encryption_descrip_for_dlg(int type);

// A type's cipher over a buffer in place: encrypt 1 or 0, length in bytes (whole blocks;
// a shorter tail is left as it is), key = the volume key bytes, iv_word = the first four
// IV bytes for AES and Twofish (ignored by the others, which start from zero). Each call
// keys the cipher on its own and wipes the schedule before it returns.
using CIPHER_ROUTINE = void (*)(int encrypt, uint8_t* data, uint16_t length, const uint8_t* key, uint32_t iv_word);

// The routine of the type, or null for types without one (0, 4, 5, 7, 8, 11, 14, above 20).
CIPHER_ROUTINE cipher_routine_for_type(uint16_t type);

// Volume key length of the type in bytes (0 for types without a row).
uint32_t key_bytes_for_type(uint32_t type);

// Trims key material to the type: type 3 keeps only the low 4 bits of bytes 1, 3, 5 and 7;
// types 4, 5 and 6 get eight 0xA5 bytes; bytes from the type's length up to the incoming
// length are zeroed. *length becomes the type's key length and *chunk_type the password
// chunk class of a new volume of the type (0 for none).
void key_length_for_type(uint8_t* key, uint32_t* length, uint16_t* chunk_type, uint32_t type);

// The header cipher calls. DES-CBC with an 8-byte key over length / 8 blocks (no IV: zero).
void exp_header_des_crypt(int encrypt, uint8_t* data, uint32_t length, const uint8_t* key, const uint8_t* iv);
// Blowfish-CBC from a zero IV over whole 8-byte blocks. An empty key is refused
// (VE_BAD_PARAMETER) and the data left as it is.
VOLUME_ERROR exp_header_bf_crypt(int encrypt, uint8_t* data, uint32_t length, const uint8_t* key, uint32_t key_length);
// Triple-DES from zero IVs: a 16-byte key as type 12, 24 bytes or more as type 13. A
// shorter key is refused (VE_BAD_PARAMETER) and the data left as it is.
VOLUME_ERROR exp_header_tdes_crypt(int encrypt, uint8_t* data, uint32_t length, const uint8_t* key,
                                   uint32_t key_length);
// The type's routine with IV word 0; nothing for a type without a routine. A key shorter
// than the type's key length is refused (VE_BAD_PARAMETER) and the data left as it is.
VOLUME_ERROR exp_header_native_crypt(int encrypt, uint8_t* data, uint32_t length, const uint8_t* key,
                                     uint32_t key_length, uint32_t type);
