/*
 * Draws numeric challenges, computes the answer a token key gives to them with a table-driven DES,
 * and compares that answer with what the user typed. A challenge stays in ASCII digits for the
 * cipher, while its display text shows the digits reversed. A typed response is packed two digits
 * to a byte, last pair first, which is the byte order activcard_check_response expects. The
 * functions share no state besides the constant tables; the caller keeps the challenge between
 * drawing it and checking the response.
 */
#include "engine/devices/activcard.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

namespace {

// DES tables; positions count from 1 at the most significant bit.
constexpr uint8_t k_ip[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
// The inverse of k_ip: k_ip moves bit 58 to place 1, and entry 58 here moves it back.
constexpr uint8_t k_fp[64] = {
    40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
    38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
    36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
    34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
// Each group of six takes four bits of the half plus the neighbouring bit on either side, wrapping
// round at the ends (32 first, 1 last).
constexpr uint8_t k_expand[48] = {
    32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
    12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
    22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
constexpr uint8_t k_perm[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// Multiples of 8 do not occur, which is how the parity bits of the key drop out. The first 28
// entries make up c, the last 28 d.
constexpr uint8_t k_pc1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
// The first 24 entries draw on c (1 to 28), the last 24 on d (29 to 56).
constexpr uint8_t k_pc2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
    26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
    51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, so c and d are back at their starting values after the last round.
constexpr uint8_t k_shifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// Each box is four rows of 16 laid end to end, hence the index row * 16 + col.
constexpr uint8_t k_sbox[8][64] = {
    {14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7, 0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8,
     4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0, 15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13},
    {15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10, 3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15, 13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8, 13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1,
     13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7, 1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12},
    {7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15, 13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9,
     10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4, 3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14},
    {2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9, 14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6,
     4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14, 11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3},
    {12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11, 10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8,
     9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6, 4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13},
    {4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1, 13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6,
     1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2, 6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12},
    {13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2,
     7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8, 2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}};

// Picks bits of a width-bit value into a new value, table[i] naming the source bit of
// output bit i + 1.
uint64_t permute(uint64_t in, int width, const uint8_t* table, int count) {
    uint64_t out = 0;
    // Table entry 1 is the top bit: with width 64 it is reached by a shift of 63, and entry 64 by
    // a shift of 0.
    for (int i = 0; i < count; ++i)
        out = (out << 1) | ((in >> (width - table[i])) & 1);
    return out;
}

// Expects v within 28 bits; the mask drops what the left shift pushes above them, as the right
// shift has already brought those bits round.
uint32_t rotate28(uint32_t v, int n) { return ((v << n) | (v >> (28 - n))) & 0x0FFFFFFF; }

uint32_t feistel(uint32_t r, uint64_t subkey) {
    uint64_t x = permute(r, 32, k_expand, 48) ^ subkey;
    uint32_t s = 0;
    for (int box = 0; box < 8; ++box) {
        // The outer two of the six bits choose the row, the inner four the column. For the first
        // box, 100101 gives row 3, column 2, and so the value 8.
        unsigned six = static_cast<unsigned>(x >> (42 - 6 * box)) & 0x3F;
        unsigned row = ((six & 0x20) >> 4) | (six & 1);
        unsigned col = (six >> 1) & 0xF;
        s = (s << 4) | k_sbox[box][row * 16 + col];
    }
    return static_cast<uint32_t>(permute(s, 32, k_perm, 32));
}

}  // namespace

// The input is read in full before the output is written, so in and out may be the same buffer.
// Key and block are taken as big-endian numbers, matching tables that count from the top bit.
void activcard_des_encrypt(const uint8_t key[8], const uint8_t in[8], uint8_t out[8]) {
    uint64_t k = 0, block = 0;
    for (int i = 0; i < 8; ++i) {
        k = (k << 8) | key[i];
        block = (block << 8) | in[i];
    }
    uint64_t cd = permute(k, 64, k_pc1, 56);
    uint32_t c = static_cast<uint32_t>(cd >> 28), d = static_cast<uint32_t>(cd & 0x0FFFFFFF);
    uint64_t subkeys[16];
    for (int round = 0; round < 16; ++round) {
        c = rotate28(c, k_shifts[round]);
        d = rotate28(d, k_shifts[round]);
        subkeys[round] = permute((static_cast<uint64_t>(c) << 28) | d, 56, k_pc2, 48);
    }
    block = permute(block, 64, k_ip, 64);
    uint32_t l = static_cast<uint32_t>(block >> 32), r = static_cast<uint32_t>(block);
    for (int round = 0; round < 16; ++round) {
        uint32_t next = l ^ feistel(r, subkeys[round]);
        l = r;
        r = next;
    }
    // The halves go in exchanged, r on top, because the last round is not followed by a swap in
    // DES.
    block = permute((static_cast<uint64_t>(r) << 32) | l, 64, k_fp, 64);
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(block);
        block >>= 8;
    }
    // The key schedule is key material too.
    OPENSSL_cleanse(subkeys, sizeof subkeys);
    OPENSSL_cleanse(&k, sizeof k);
    OPENSSL_cleanse(&cd, sizeof cd);
}

// On failure digits may be partly filled and display is not written. The digits get no terminating
// zero; the display text does.
bool activcard_make_challenge(char* digits, char* display, size_t count) {
    // Bytes of 250 and above are drawn again so every digit is equally likely.
    size_t made = 0;
    while (made < count) {
        uint8_t pool[32];
        if (RAND_bytes(pool, sizeof pool) != 1)
            return false;
        for (uint8_t b : pool) {
            // 250 is the largest multiple of ten a byte can reach, so each digit stands for 25
            // byte values: 237 gives '7', 252 is passed over.
            if (b < 250 && made < count)
                digits[made++] = static_cast<char>('0' + b % 10);
        }
    }
    // The digits 12345678 are displayed as "8765 4321": nine characters and the zero, the ten of
    // ACTIVCARD_DISPLAY_SIZE.
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0 && i % 4 == 0)
            display[at++] = ' ';
        display[at++] = digits[count - 1 - i];
    }
    display[at] = '\0';
    return true;
}

bool activcard_digits_to_bytes(uint8_t* out, const char* typed, size_t count) {
    const size_t wanted = 2 * count;
    uint8_t digits[64];
    // The local buffer limits count to 32 bytes of output.
    if (wanted > sizeof digits)
        return false;
    size_t found = 0;
    // A null text counts as one without digits. Digits beyond the wanted number are ignored.
    for (const char* p = typed; p && *p && found < wanted; ++p) {
        if (*p >= '0' && *p <= '9')
            digits[found++] = static_cast<uint8_t>(*p - '0');
    }
    if (found < wanted)
        return false;
    for (size_t i = 0; i < count; ++i) {
        // With count 4, the digits 12345678 become the bytes 78 56 34 12.
        size_t pair = wanted - 2 - 2 * i;
        out[i] = static_cast<uint8_t>(16 * digits[pair] + digits[pair + 1]);
    }
    OPENSSL_cleanse(digits, sizeof digits);
    return true;
}

// Reads exactly eight bytes of challenge, so a terminator is not needed.
void activcard_expected_answer(const S_ACTIV_KEY& key, const char* challenge, uint8_t answer[8]) {
    uint8_t block[8];
    std::memcpy(block, challenge, 8);
    activcard_des_encrypt(key.bytes, block, answer);
    for (int i = 0; i < 8; ++i) {
        // Afterwards both halves are decimal digits, as in a packed response: AF becomes 05, B7
        // becomes 17.
        unsigned hi = answer[i] >> 4, lo = answer[i] & 0xF;
        if (hi > 9)
            hi -= 10;
        if (lo > 9)
            lo -= 10;
        answer[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
}

bool activcard_check_response(const S_ACTIV_KEY& key, const char* challenge, size_t challenge_length,
                              const uint8_t* response, size_t response_length) {
    if (challenge_length != ACTIVCARD_CHALLENGE_DIGITS || response_length != ACTIVCARD_RESPONSE_BYTES ||
        !challenge || !response)
        return false;
    uint8_t answer[8];
    activcard_expected_answer(key, challenge, answer);
    // CRYPTO_memcmp takes the same time wherever the bytes differ. Since the last pair typed is
    // packed first, answer[4] is matched by the final two digits of the response.
    bool match = CRYPTO_memcmp(answer + 4, response, ACTIVCARD_RESPONSE_BYTES) == 0;
    OPENSSL_cleanse(answer, sizeof answer);
    return match;
}
