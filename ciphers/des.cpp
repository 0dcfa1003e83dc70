// DES as published in FIPS 46. The tables are built at compile time from the published
// permutations and S-boxes: byte-indexed spreading tables for the initial and final
// permutations, and S-box tables with the P permutation folded in, so a round is eight
// lookups. Round keys are kept spread, one S-box's 6 bits per byte.
#include "ciphers/des.h"

#include <array>
#include <bit>
#include <cstring>

namespace {

// Encrypts and decrypts 8-byte blocks with DES, in ECB or CBC, and builds Triple-DES from three
// passes of it. Tables computed at compile time carry the bit permutations, so at run time a block
// is spread through the initial permutation, taken through sixteen rounds of lookups, and spread
// through the final one. des_set_key has to fill a context first with round keys, IV and mode; the
// block functions then read the context without changing it. Both directions share des_block,
// which differs only in the order of the round keys.
constexpr uint8_t k_ip[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                              62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                              57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                              61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

// Entry i names the key bit that becomes bit i + 1 of C and D joined, the first 28 making C.
// Multiples of 8 do not occur, which is how the parity bits drop out.
constexpr uint8_t k_pc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                               10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                               63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                               14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

// The first 24 entries are at most 28 and pick from C, the rest pick from D, so the first four
// S-boxes get their key bits from C alone.
constexpr uint8_t k_pc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                               26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                               51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// The shifts add up to 28, a full turn, so C and D end where they started.
constexpr uint8_t k_shifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Output bit i + 1 comes from input bit k_p[i]: bit 16 of the joined S-box outputs becomes the top
// bit.
constexpr uint8_t k_p[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                             2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// Each box is four rows of sixteen, stored row after row; make_sp works out the index.
constexpr uint8_t k_sbox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2, 11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0, 6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7,  2,  13, 12, 0,  5,  10, 3,  13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5,  0,  14, 7,  11, 10, 4,  13, 1,  5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0,  9,  3,  4,
     6,  10, 2,  8,  5,  14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2,  12,
     5,  10, 14, 7,  1,  10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2,  8,  5,  11, 12, 4,  15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7,  2,  12, 1,  10, 14, 9,  10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14,
     5,  2,  8,  4,  3,  15, 0,  6,  10, 1,  13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9,  8,  6,  4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Bit n (1 = most significant) of a word of the given width.
constexpr uint64_t bit_of(uint64_t word, int width, int n) { return (word >> (width - n)) & 1; }

// Spreading table of a 64-bit permutation: out = OR of table[i][byte i of the input].
using SpreadTable = std::array<std::array<uint64_t, 256>, 8>;

// A permutation moves each bit on its own, so the result for a word is the OR of the results for
// its eight bytes. For example k_ip puts input bit 58 first, so the entry for byte 7 with value
// 0x40 has its top bit set.
constexpr SpreadTable make_spread(const uint8_t (&perm)[64]) {
    SpreadTable t{};
    for (int pos = 0; pos < 8; ++pos)
        for (int v = 0; v < 256; ++v) {
            // Byte 0 is the most significant one, which matches the shifts in spread.
            const uint64_t in = static_cast<uint64_t>(v) << (56 - 8 * pos);
            uint64_t out = 0;
            for (int i = 0; i < 64; ++i) out = (out << 1) | bit_of(in, 64, perm[i]);
            t[pos][v] = out;
        }
    return t;
}

constexpr std::array<uint8_t, 64> inverse_ip() {
    std::array<uint8_t, 64> inv{};
    // k_ip[0] is 58, so inv[57] becomes 1: output bit 58 of the final permutation takes input bit
    // 1.
    for (int i = 0; i < 64; ++i) inv[k_ip[i] - 1] = static_cast<uint8_t>(i + 1);
    return inv;
}
constexpr auto k_fp = inverse_ip();

constexpr SpreadTable make_fp_spread() {
    uint8_t perm[64]{};
    for (int i = 0; i < 64; ++i) perm[i] = k_fp[i];
    return make_spread(perm);
}

constexpr SpreadTable k_ip_spread = make_spread(k_ip);
constexpr SpreadTable k_fp_spread = make_fp_spread();

// S-box j with P folded in: the 6-bit input of S-box j to its 32-bit contribution.
constexpr std::array<std::array<uint32_t, 64>, 8> make_sp() {
    std::array<std::array<uint32_t, 64>, 8> sp{};
    for (int j = 0; j < 8; ++j)
        for (int v = 0; v < 64; ++v) {
            // The outer two bits choose the row, the middle four the column: v = 33, binary
            // 100001, gives row 3, column 0, which in the first box is 15.
            const int row = ((v >> 4) & 2) | (v & 1);
            const int col = (v >> 1) & 0xF;
            // The first box fills the top four bits and the last box the lowest four, the layout
            // k_p expects.
            const uint32_t pre = static_cast<uint32_t>(k_sbox[j][row * 16 + col]) << (28 - 4 * j);
            uint32_t out = 0;
            for (int i = 0; i < 32; ++i) out = (out << 1) | static_cast<uint32_t>(bit_of(pre, 32, k_p[i]));
            sp[j][v] = out;
        }
    return sp;
}
constexpr auto k_sp = make_sp();

inline uint64_t spread(const SpreadTable& t, uint64_t x) {
    uint64_t out = 0;
    for (int pos = 0; pos < 8; ++pos) out |= t[pos][(x >> (56 - 8 * pos)) & 0xFF];
    return out;
}

// Neighbouring S-boxes share two bits of r, so the rotations advance by 4 while 6 bits are taken.
// The mask keeps each index below 64. After P the eight contributions occupy separate bits, so XOR
// simply joins them.
inline uint32_t feistel(uint32_t r, const uint8_t k[8]) {
    // E expansion: S-box j takes bits 4j .. 4j+5 of R (DES numbering, bit 0 = bit 32).
    return k_sp[0][((std::rotr(r, 1) >> 26) ^ k[0]) & 0x3F] ^ k_sp[1][((std::rotl(r, 3) >> 26) ^ k[1]) & 0x3F] ^
           k_sp[2][((std::rotl(r, 7) >> 26) ^ k[2]) & 0x3F] ^ k_sp[3][((std::rotl(r, 11) >> 26) ^ k[3]) & 0x3F] ^
           k_sp[4][((std::rotl(r, 15) >> 26) ^ k[4]) & 0x3F] ^ k_sp[5][((std::rotl(r, 19) >> 26) ^ k[5]) & 0x3F] ^
           k_sp[6][((std::rotl(r, 23) >> 26) ^ k[6]) & 0x3F] ^ k_sp[7][((std::rotl(r, 27) >> 26) ^ k[7]) & 0x3F];
}

// DES numbers bits from the most significant end, so the bytes are swapped after a little-endian
// load; memcpy allows any alignment.
inline uint64_t load_be64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}
inline void store_be64(uint8_t* p, uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

template <bool Decrypt>
inline uint64_t des_block(const DES_CONTEXT* ctx, uint64_t block) {
    const uint64_t ip = spread(k_ip_spread, block);
    uint32_t l = static_cast<uint32_t>(ip >> 32);
    uint32_t r = static_cast<uint32_t>(ip);
    for (int i = 0; i < 16; i += 2) {
        // Decryption uses the keys backwards: i = 0 takes 15 and 14, i = 14 takes 1 and 0.
        const int a = Decrypt ? 15 - i : i;
        const int b = Decrypt ? 14 - i : i + 1;
        // Two rounds per pass let l and r trade roles instead of being swapped.
        l ^= feistel(r, ctx->round_keys[a]);
        r ^= feistel(l, ctx->round_keys[b]);
    }
    // The halves go out exchanged, r first, which lets the same rounds with reversed keys undo the
    // encryption.
    return spread(k_fp_spread, (static_cast<uint64_t>(r) << 32) | l);
}

}  // namespace

int des_set_key(DES_CONTEXT* ctx, int mode, const uint8_t key[8], const uint8_t iv[8]) {
    const uint64_t k = load_be64(key);
    uint64_t cd = 0;  // 56 bits: C in the high 28, D in the low 28
    for (int i = 0; i < 56; ++i) cd = (cd << 1) | bit_of(k, 64, k_pc1[i]);
    uint32_t c = static_cast<uint32_t>(cd >> 28) & 0x0FFFFFFF;
    uint32_t d = static_cast<uint32_t>(cd) & 0x0FFFFFFF;
    for (int round = 0; round < 16; ++round) {
        // The rotations build up from round to round, so the subkeys must be made in order.
        for (int s = 0; s < k_shifts[round]; ++s) {
            c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
            d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
        }
        const uint64_t both = (static_cast<uint64_t>(c) << 28) | d;
        for (int j = 0; j < 8; ++j) {
            uint8_t six = 0;
            // Collects six bits at a time in the order feistel's S-boxes use them; the top two
            // bits of the byte stay zero.
            for (int b = 0; b < 6; ++b) six = static_cast<uint8_t>((six << 1) | bit_of(both, 56, k_pc2[6 * j + b]));
            ctx->round_keys[round][j] = six;
        }
    }
    cd = 0;
    c = d = 0;
    std::memcpy(ctx->iv, iv, 8);
    // Only bit 0 is kept, so a mode of 2 would mean ECB.
    ctx->mode = static_cast<uint8_t>(mode & 1);
    return 0;
}

void des_encrypt_blocks(const DES_CONTEXT* ctx, uint8_t* data, size_t blocks) {
    if (ctx->mode & DES_MODE_CBC) {
        uint64_t chain = load_be64(ctx->iv);
        for (size_t i = 0; i < blocks; ++i, data += 8) {
            // The new ciphertext is both the output and the next block's chaining value.
            chain = des_block<false>(ctx, load_be64(data) ^ chain);
            store_be64(data, chain);
        }
    } else {
        for (size_t i = 0; i < blocks; ++i, data += 8) store_be64(data, des_block<false>(ctx, load_be64(data)));
    }
}

void des_decrypt_blocks(const DES_CONTEXT* ctx, uint8_t* data, size_t blocks) {
    if (ctx->mode & DES_MODE_CBC) {
        uint64_t chain = load_be64(ctx->iv);
        for (size_t i = 0; i < blocks; ++i, data += 8) {
            // Saved before the store overwrites it, because the next block needs this ciphertext
            // and not the plaintext.
            const uint64_t cipher = load_be64(data);
            store_be64(data, des_block<true>(ctx, cipher) ^ chain);
            chain = cipher;
        }
    } else {
        for (size_t i = 0; i < blocks; ++i, data += 8) store_be64(data, des_block<true>(ctx, load_be64(data)));
    }
}

void tdes_cbc_crypt(int encrypt, const DES_CONTEXT keys[3], uint8_t* data, size_t blocks) {
    // Each pass covers all the blocks before the next one starts, with the mode and IV of its own
    // context. Decryption undoes the last pass first.
    if (encrypt)
        for (int i = 0; i < 3; ++i) des_encrypt_blocks(&keys[i], data, blocks);
    else
        for (int i = 2; i >= 0; --i) des_decrypt_blocks(&keys[i], data, blocks);
}

// out and key must not overlap: with both at the same address the zero fill would erase key bytes
// 8 to 15 before they are copied.
void tdes_expand_key16(uint8_t out[24], const uint8_t key[16]) {
    std::memcpy(out, key, 8);
    std::memset(out + 8, 0, 8);
    std::memcpy(out + 16, key + 8, 8);
}
