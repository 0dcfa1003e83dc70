/*
 * Carries a Diffie-Hellman exchange over text that people read to each other. make_coded_challenge
 * encrypts the volume's public value V under a fresh DES key k and writes both as hexadecimal
 * groups. coded_unlock_response_for parses them, derives the session key from V and the
 * passphrase's secret, and returns it encrypted under the same k, which read_coded_response
 * undoes. The S_CODED_CHALLENGE behind a text must therefore be kept until its response arrives:
 * another k would decrypt to another key.
 */
#include "engine/brand/coded_unlock.h"

#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>

#include "engine/common/hex.h"
#include "engine/keys/encryption_types.h"
#include "engine/keys/random_pool.h"

namespace {

// Only the marker is filled in; prime, generator and public value stay zero, so nothing may
// compute with this area while branded is 0.
const S_BRAND_DH k_brand_dh = [] {
    S_BRAND_DH area{};
    std::memcpy(area.marker, BRAND_DH_MARKER, sizeof area.marker);
    area.branded = 0;
    return area;
}();

uint8_t byte_sum(const uint8_t* bytes, size_t n) {
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i) sum += bytes[i];
    return static_cast<uint8_t>(sum);
}

// A little-endian number as 16-bit words from the last to the first: the number read as
// big-endian hexadecimal.
// Five characters a word, no terminator.
void words_text(const uint8_t* bytes, size_t words, char* out) {
    // The bytes 34 12 78 56 come out as "5678 1234 "; hex_number turns such digits, blanks
    // removed, back into the same bytes.
    for (size_t w = words; w-- > 0;) {
        char group[6];
        std::snprintf(group, sizeof group, "%04x ", static_cast<unsigned>(bytes[2 * w] | (bytes[2 * w + 1] << 8)));
        std::memcpy(out, group, 5);
        out += 5;
    }
}

// count hexadecimal digits as a little-endian number of count / 2 bytes; false for
// anything that is not a digit.
bool hex_number(const char* digits, size_t count, uint8_t* out) {
    std::memset(out, 0, count / 2);
    for (size_t i = 0; i < count; ++i) {
        const int v = hex_digit_checked(digits[i]);
        if (v < 0) return false;
        // The first digit weighs most: in "1a2b" the 1 has nibble 3 and lands in the high half of
        // out[1], giving the bytes 2b 1a.
        const size_t nibble = count - 1 - i;  // significance
        out[nibble / 2] |= static_cast<uint8_t>(v << (4 * (nibble % 2)));
    }
    return true;
}

}  // namespace

extern "C" const S_BRAND_DH* brand_dh() { return &k_brand_dh; }

S_CODED_CHALLENGE::~S_CODED_CHALLENGE() { OPENSSL_cleanse(k, sizeof k); }

VOLUME_ERROR make_coded_challenge(const uint8_t volume_public[CODED_VALUE_SIZE], S_CODED_CHALLENGE* challenge) {
    if (const VOLUME_ERROR e = get_random_key(challenge->k + 1, 7)) return e;
    // k[0] is a check on V and the other seven bytes, a sum modulo 256: partial sums of 200 and
    // 100 give 44.
    challenge->k[0] = static_cast<uint8_t>(byte_sum(volume_public, CODED_VALUE_SIZE) + byte_sum(challenge->k + 1, 7));
    uint8_t c[CODED_VALUE_SIZE];
    std::memcpy(c, volume_public, sizeof c);
    exp_header_des_crypt(1, c, sizeof c, challenge->k, nullptr);
    words_text(c, 8, challenge->text);
    words_text(challenge->k, 4, challenge->text + 40);
    challenge->text[CODED_CHALLENGE_TEXT_SIZE - 1] = '\0';
    return VE_SUCCESS;
}

void read_coded_response(const S_CODED_CHALLENGE& challenge, const char* response, uint8_t key[CODED_VALUE_SIZE]) {
    char digits[2 * CODED_VALUE_SIZE + 1] = {};
    size_t n = 0;
    // Stopping at 32 characters leaves the last byte of digits zero as the terminator; a null
    // response counts as empty.
    for (const char* p = response ? response : ""; *p && n < 2 * CODED_VALUE_SIZE; ++p) {
        if (*p != ' ' && *p != '-') digits[n++] = *p;
    }
    // As a number: the digits up to the first that is not one.
    C_BIGNUM value((std::string("0x") + digits).c_str());
    OPENSSL_cleanse(digits, sizeof digits);
    std::memset(key, 0, CODED_VALUE_SIZE);
    value.get_bytes_le(key, CODED_VALUE_SIZE);
    exp_header_des_crypt(0, key, CODED_VALUE_SIZE, challenge.k, nullptr);
}

VOLUME_ERROR coded_unlock_compute_response(char* out, size_t size, const char* challenge, const char* passphrase) {
    return coded_unlock_response_for(*brand_dh(), out, size, challenge, passphrase);
}

VOLUME_ERROR coded_unlock_response_for(const S_BRAND_DH& area, char* out, size_t size, const char* challenge,
                                       const char* passphrase) {
    if (area.branded == 0) return VE_BRANDING_AREA_MISSING;
    if (out == nullptr || size < CODED_RESPONSE_TEXT_SIZE || challenge == nullptr) return VE_BAD_PARAMETER;

    struct WIPED {
        uint8_t x[CODED_VALUE_SIZE], pub[CODED_VALUE_SIZE], c[CODED_VALUE_SIZE], k[8], key[CODED_VALUE_SIZE];
        char digits[48];
        ~WIPED() { OPENSSL_cleanse(this, sizeof *this); }
    } w{};
    hash_passphrase_to_admin_secret(w.x, area.prime, passphrase ? passphrase : "");
    compute_public_from_secret(w.pub, w.x, area.generator, area.prime);
    // The area holds no passphrase: one is accepted when its secret reproduces the stored public
    // value.
    if (CRYPTO_memcmp(w.pub, area.admin_public, CODED_VALUE_SIZE) != 0) return VE_WRONG_PASSWORD;

    size_t n = 0;
    for (const char* p = challenge; *p && n < sizeof w.digits; ++p) {
        if (*p != ' ') w.digits[n++] = *p;
    }
    // 32 digits of encrypted V, then 16 of k; characters after the 48th digit are ignored.
    if (n < 48 || !hex_number(w.digits, 32, w.c) || !hex_number(w.digits + 32, 16, w.k)) return VE_BAD_PARAMETER;

    exp_header_des_crypt(0, w.c, CODED_VALUE_SIZE, w.k, nullptr);  // now V
    // Has to follow the decryption, because the sum was taken over the plain V.
    if (static_cast<uint8_t>(byte_sum(w.c, CODED_VALUE_SIZE) + byte_sum(w.k + 1, 7)) != w.k[0]) return VE_BAD_PARAMETER;
    compute_session_key(w.key, w.c, w.x, area.prime);
    exp_header_des_crypt(1, w.key, CODED_VALUE_SIZE, w.k, nullptr);
    char text[CODED_RESPONSE_TEXT_SIZE];
    words_text(w.key, 8, text);
    text[CODED_RESPONSE_TEXT_SIZE - 1] = '\0';
    std::memcpy(out, text, sizeof text);
    OPENSSL_cleanse(text, sizeof text);
    return VE_SUCCESS;
}
