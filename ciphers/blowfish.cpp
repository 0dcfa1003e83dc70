/*
 * Keys and runs OpenSSL's Blowfish; this macro must precede the include to silence the deprecation
 * marks.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "ciphers/blowfish.h"

void blowfish_set_key(BF_KEY* key, int key_bytes, const uint8_t* material) { BF_set_key(key, key_bytes, material); }

void blowfish_cbc_crypt(int encrypt, const uint8_t* in, uint8_t* out, size_t length, const BF_KEY* key,
                        uint8_t iv[8]) {
    // A length of 20 gives 16.
    const size_t whole = length / 8 * 8;
    if (whole == 0) return;
    BF_cbc_encrypt(in, out, static_cast<long>(whole), key, iv, encrypt ? BF_ENCRYPT : BF_DECRYPT);
}
