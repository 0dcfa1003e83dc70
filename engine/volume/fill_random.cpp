/*
 * Makes the random bytes by encrypting zeros in place. The constructor sets up one cipher context,
 * and each fill call carries on where the last one stopped. A failed setup leaves ctx_ null, which
 * ready() reports and fill() refuses.
 */
#include "engine/volume/fill_random.h"

#include <climits>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

C_FILL_RANDOM::C_FILL_RANDOM() {
    unsigned char key[32];
    unsigned char counter[16];
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const bool ok = ctx && RAND_bytes(key, sizeof key) == 1 && RAND_bytes(counter, sizeof counter) == 1 &&
                    EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key, counter) == 1;
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(counter, sizeof counter);
    if (!ok) {
        EVP_CIPHER_CTX_free(ctx);  // wipes the schedule
        return;
    }
    ctx_ = ctx;
}

C_FILL_RANDOM::~C_FILL_RANDOM() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

bool C_FILL_RANDOM::fill(uint8_t* data, size_t length) {
    if (!ctx_) return false;
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
    std::memset(data, 0, length);
    while (length > 0) {
        // EVP_EncryptUpdate takes its length as an int, so a longer request is cut into parts of
        // at most INT_MAX / 2 bytes.
        const int part = length > INT_MAX / 2 ? INT_MAX / 2 : static_cast<int>(length);
        int out = 0;
        if (EVP_EncryptUpdate(ctx, data, &out, data, part) != 1 || out != part) return false;
        data += part;
        length -= static_cast<size_t>(part);
    }
    return true;
}
