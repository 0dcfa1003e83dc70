// AES: key schedule, modes and the portable table code; the AES-NI loops are in aes_ni.cpp.
// Words hold the state in byte order (byte 0 lowest), so the same round keys feed both paths.
#include "ciphers/aes.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>

#include "ciphers/aes_internal.h"
#include "ciphers/material.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

using namespace vmk::ciphers;

namespace {

// Multiplies in the AES byte field by shift and add. Each doubling that pushes out the top bit is
// reduced by 0x1B, the low byte of the field polynomial 0x11B: gf_mul(0x80, 2) doubles 0x80 to
// 0x1B, then adds it for the second bit of b.
constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
    uint8_t p = 0;
    for (int i = 0; i < 8; ++i) {
        if (b & 1) p ^= a;
        const bool hi = a & 0x80;
        a = static_cast<uint8_t>(a << 1);
        if (hi) a ^= 0x1B;
        b >>= 1;
    }
    return p;
}

// Inverses through powers of the generator 3, cheap enough for any compiler's
// constant-evaluation limits.
constexpr std::array<uint8_t, 256> make_sbox() {
    std::array<uint8_t, 256> exp{}, log{};
    uint8_t g = 1;
    // The generator runs through all 255 nonzero bytes before it repeats, so each gets one
    // exponent and one logarithm. Multiplying by 3 is g ^ 2g.
    for (int i = 0; i < 255; ++i) {
        exp[i] = g;
        log[g] = static_cast<uint8_t>(i);
        g = static_cast<uint8_t>(g ^ gf_mul(g, 2));
    }
    std::array<uint8_t, 256> s{};
    for (int x = 0; x < 256; ++x) {
        // Logarithms turn inversion into subtraction: 3 has logarithm 1, so its inverse is
        // exp[254], 0xF6. The remainder matters for x = 1, whose logarithm 0 would otherwise reach
        // the unfilled exp[255]. Zero has no inverse and stands for itself.
        const uint8_t inv = x == 0 ? 0 : exp[(255 - log[x]) % 255];
        uint8_t v = inv;
        // The affine step: the inverse is XORed with its own rotations by 1 to 4 bits. For x = 1
        // that gives 0x1F, and the constant 0x63 makes it 0x7C.
        for (int r = 1; r <= 4; ++r) v ^= static_cast<uint8_t>((inv << r) | (inv >> (8 - r)));
        s[x] = static_cast<uint8_t>(v ^ 0x63);
    }
    return s;
}
constexpr auto k_sbox = make_sbox();

constexpr std::array<uint8_t, 256> make_inv_sbox() {
    std::array<uint8_t, 256> s{};
    // The S-box is a permutation, so writing x at position S(x) fills every entry exactly once.
    for (int x = 0; x < 256; ++x) s[k_sbox[x]] = static_cast<uint8_t>(x);
    return s;
}
constexpr auto k_inv_sbox = make_inv_sbox();

using Table = std::array<std::array<uint32_t, 256>, 4>;

// Te[r][x]: the mix-columns column of S(x) standing in row r; Td likewise for the inverse.
constexpr Table make_te() {
    Table t{};
    for (int x = 0; x < 256; ++x) {
        const uint8_t s = k_sbox[x];
        // Substitution and column mixing in one word, lowest byte for row 0. For x = 0, S(x) is
        // 0x63 and the word is 0xA56363C6, from 2 x 0x63 = 0xC6 at the bottom and 3 x 0x63 = 0xA5
        // at the top.
        const uint32_t w = static_cast<uint32_t>(gf_mul(s, 2)) | (static_cast<uint32_t>(s) << 8) |
                           (static_cast<uint32_t>(s) << 16) | (static_cast<uint32_t>(gf_mul(s, 3)) << 24);
        // A byte from a lower row contributes the same column turned by that many bytes, so table
        // r is table 0 rotated left by 8r bits.
        for (int r = 0; r < 4; ++r) t[r][x] = std::rotl(w, 8 * r);
    }
    return t;
}
constexpr Table make_td() {
    Table t{};
    for (int x = 0; x < 256; ++x) {
        const uint8_t s = k_inv_sbox[x];
        // The inverse mixing factors 14, 9, 13 and 11, from row 0 up, applied after the inverse
        // S-box. For x = 0 the substituted byte is 0x52 and the word 0x50A7F451.
        const uint32_t w = static_cast<uint32_t>(gf_mul(s, 14)) | (static_cast<uint32_t>(gf_mul(s, 9)) << 8) |
                           (static_cast<uint32_t>(gf_mul(s, 13)) << 16) | (static_cast<uint32_t>(gf_mul(s, 11)) << 24);
        for (int r = 0; r < 4; ++r) t[r][x] = std::rotl(w, 8 * r);
    }
    return t;
}
alignas(64) constexpr Table k_te = make_te();
alignas(64) constexpr Table k_td = make_td();

inline uint32_t sub_word(uint32_t w) {
    return static_cast<uint32_t>(k_sbox[w & 0xFF]) | (static_cast<uint32_t>(k_sbox[(w >> 8) & 0xFF]) << 8) |
           (static_cast<uint32_t>(k_sbox[(w >> 16) & 0xFF]) << 16) | (static_cast<uint32_t>(k_sbox[w >> 24]) << 24);
}

// Inverse mix-columns alone, for round keys. The Td tables begin with the inverse S-box, so each
// byte goes through the forward S-box first and the two substitutions cancel.
inline uint32_t inv_mix_word(uint32_t w) {
    return k_td[0][k_sbox[w & 0xFF]] ^ k_td[1][k_sbox[(w >> 8) & 0xFF]] ^ k_td[2][k_sbox[(w >> 16) & 0xFF]] ^
           k_td[3][k_sbox[w >> 24]];
}

// Expects 128, 192 or 256 bits and room for 4 x (rounds + 1) words: nk is 4, 6 or 8 key words,
// giving 44, 52 or 60 words in w. The result is the forward schedule; aes_make_key converts it for
// decryption.
void expand_key(uint32_t* w, const uint8_t* key, int key_bits) {
    const int nk = key_bits / 32;
    const int total = 4 * (nk + 7);
    uint32_t rcon = 1;
    for (int i = 0; i < nk; ++i) w[i] = load_le32(key + 4 * i);
    for (int i = nk; i < total; ++i) {
        uint32_t t = w[i - 1];
        if (i % nk == 0) {
            // With byte 0 lowest, the standard's one-byte left turn of a word is a right rotation
            // here, and the round constant belongs in the low byte.
            t = sub_word(std::rotr(t, 8)) ^ rcon;
            // Doubling must stay in the field: after 0x80 comes 0x1B and then 0x36, both of which
            // a 128-bit key reaches in its ten steps.
            rcon = gf_mul(static_cast<uint8_t>(rcon), 2);
        } else if (nk > 6 && i % nk == 4) {
            // Only 256-bit keys have this extra substitution, halfway through each group of eight
            // words and without rotation or round constant.
            t = sub_word(t);
        }
        w[i] = w[i - nk] ^ t;
    }
}

// The whole input is loaded before anything is stored, so in and out may be the same block. Rounds
// 1 to rounds - 1 use the combined tables; the last one is done apart.
void encrypt_block(const uint32_t* rk, int rounds, const uint8_t* in, uint8_t* out) {
    uint32_t s0 = load_le32(in) ^ rk[0], s1 = load_le32(in + 4) ^ rk[1];
    uint32_t s2 = load_le32(in + 8) ^ rk[2], s3 = load_le32(in + 12) ^ rk[3];
    for (int r = 1; r < rounds; ++r) {
        rk += 4;
        // Row r of a new column comes from the column r places further on, wrapping round: s0, s1,
        // s2, s3 here and s1, s2, s3, s0 for t1. That choice of sources is the shift-rows step, so
        // it needs no code of its own.
        const uint32_t t0 = k_te[0][s0 & 0xFF] ^ k_te[1][(s1 >> 8) & 0xFF] ^ k_te[2][(s2 >> 16) & 0xFF] ^ k_te[3][s3 >> 24] ^ rk[0];
        const uint32_t t1 = k_te[0][s1 & 0xFF] ^ k_te[1][(s2 >> 8) & 0xFF] ^ k_te[2][(s3 >> 16) & 0xFF] ^ k_te[3][s0 >> 24] ^ rk[1];
        const uint32_t t2 = k_te[0][s2 & 0xFF] ^ k_te[1][(s3 >> 8) & 0xFF] ^ k_te[2][(s0 >> 16) & 0xFF] ^ k_te[3][s1 >> 24] ^ rk[2];
        const uint32_t t3 = k_te[0][s3 & 0xFF] ^ k_te[1][(s0 >> 8) & 0xFF] ^ k_te[2][(s1 >> 16) & 0xFF] ^ k_te[3][s2 >> 24] ^ rk[3];
        // All four columns are replaced together, because each new one needs bytes from all the
        // old ones.
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    rk += 4;
    // The final round has no column mixing, so it takes plain S-box bytes instead of the Te
    // tables.
    auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return static_cast<uint32_t>(k_sbox[a & 0xFF]) | (static_cast<uint32_t>(k_sbox[(b >> 8) & 0xFF]) << 8) |
               (static_cast<uint32_t>(k_sbox[(c >> 16) & 0xFF]) << 16) | (static_cast<uint32_t>(k_sbox[d >> 24]) << 24);
    };
    store_le32(out, last(s0, s1, s2, s3) ^ rk[0]);
    store_le32(out + 4, last(s1, s2, s3, s0) ^ rk[1]);
    store_le32(out + 8, last(s2, s3, s0, s1) ^ rk[2]);
    store_le32(out + 12, last(s3, s0, s1, s2) ^ rk[3]);
}

// Walks the schedule from its last round key back to the first. The middle keys must already have
// gone through inv_mix_word, since the Td tables mix the state before the key is added; a forward
// schedule gives wrong output.
void decrypt_block(const uint32_t* dk, int rounds, const uint8_t* in, uint8_t* out) {
    const uint32_t* rk = dk + 4 * rounds;
    uint32_t s0 = load_le32(in) ^ rk[0], s1 = load_le32(in + 4) ^ rk[1];
    uint32_t s2 = load_le32(in + 8) ^ rk[2], s3 = load_le32(in + 12) ^ rk[3];
    for (int r = rounds - 1; r > 0; --r) {
        rk -= 4;
        // Rows shift the other way from encryption, so the sources run backwards: s0, s3, s2, s1.
        const uint32_t t0 = k_td[0][s0 & 0xFF] ^ k_td[1][(s3 >> 8) & 0xFF] ^ k_td[2][(s2 >> 16) & 0xFF] ^ k_td[3][s1 >> 24] ^ rk[0];
        const uint32_t t1 = k_td[0][s1 & 0xFF] ^ k_td[1][(s0 >> 8) & 0xFF] ^ k_td[2][(s3 >> 16) & 0xFF] ^ k_td[3][s2 >> 24] ^ rk[1];
        const uint32_t t2 = k_td[0][s2 & 0xFF] ^ k_td[1][(s1 >> 8) & 0xFF] ^ k_td[2][(s0 >> 16) & 0xFF] ^ k_td[3][s3 >> 24] ^ rk[2];
        const uint32_t t3 = k_td[0][s3 & 0xFF] ^ k_td[1][(s2 >> 8) & 0xFF] ^ k_td[2][(s1 >> 16) & 0xFF] ^ k_td[3][s0 >> 24] ^ rk[3];
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    rk -= 4;
    auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return static_cast<uint32_t>(k_inv_sbox[a & 0xFF]) | (static_cast<uint32_t>(k_inv_sbox[(b >> 8) & 0xFF]) << 8) |
               (static_cast<uint32_t>(k_inv_sbox[(c >> 16) & 0xFF]) << 16) |
               (static_cast<uint32_t>(k_inv_sbox[d >> 24]) << 24);
    };
    store_le32(out, last(s0, s3, s2, s1) ^ rk[0]);
    store_le32(out + 4, last(s1, s0, s3, s2) ^ rk[1]);
    store_le32(out + 8, last(s2, s1, s0, s3) ^ rk[2]);
    store_le32(out + 12, last(s3, s2, s1, s0) ^ rk[3]);
}

inline void xor16(uint8_t* dst, const uint8_t* a, const uint8_t* b) {
    for (int i = 0; i < 16; ++i) dst[i] = a[i] ^ b[i];
}

// What the processor offers, and what the system saves of its registers on a switch: the
// wide registers are usable only where the system has enabled their state.
struct Processor {
    // The flags nest: vaes256 is set only with aesni, and vaes512 only with vaes256. The trial
    // relies on this when it finds a single candidate.
    bool aesni = false;
    bool vaes256 = false;
    bool vaes512 = false;
};

// Each early return leaves the flags not yet proven at false, so an unknown or older processor
// ends up on narrower code. On other architectures all three stay false.
Processor probe_processor() {
    Processor p;
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return p;
    p.aesni = (c & bit_AES) && (c & bit_SSE4_1);
#if defined(__x86_64__)  // the wide cores are built for 64-bit code only
    const bool osxsave = c & (1u << 27), avx = c & (1u << 28);
    // The osxsave test has to come before xgetbv, which raises an invalid-instruction fault where
    // the system has not enabled it.
    if (!p.aesni || !osxsave || !avx) return p;
    unsigned xcr0 = 0, xcr0_high = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
    const bool ymm_state = (xcr0 & 0x06) == 0x06;  // SSE and AVX state
    // 0xE6 is the 0x06 of the line above plus bits 5 to 7. A register value of 0x07 therefore
    // allows the 256-bit code but not the 512-bit code.
    const bool zmm_state = (xcr0 & 0xE6) == 0xE6;  // and the mask and upper register state
    // Leaf 7 is read only if the processor reports having it; otherwise the bits below would mean
    // nothing.
    if (__get_cpuid_max(0, nullptr) < 7) return p;
    __cpuid_count(7, 0, a, b, c, d);
    const bool avx2 = b & (1u << 5), avx512f = b & (1u << 16), vaes = c & (1u << 9);
    p.vaes256 = ymm_state && avx2 && vaes;
    p.vaes512 = p.vaes256 && zmm_state && avx512f;
#endif
#endif
    return p;
}

const Processor& processor() {
    // Initialised once on first use, with the language making concurrent first callers wait, so
    // the probe is not repeated.
    static const Processor p = probe_processor();
    return p;
}

// -1 not yet chosen; otherwise the AES_PATH in use.
std::atomic<int> g_path{-1};

AES_PATH choose_path() {
    int p = g_path.load(std::memory_order_relaxed);
    // Relaxed order is enough: the number stands alone and publishes no other data, and threads
    // that arrive here together work out the same answer.
    if (p < 0) {
        p = aes_processor_has_aesni() ? AES_PATH_AESNI : AES_PATH_PORTABLE;
        g_path.store(p, std::memory_order_relaxed);
    }
    return static_cast<AES_PATH>(p);
}

// The caller must pass a width the processor has; nothing is checked here. The key must hold the
// decrypt schedule, and chains lie back to back, so with 32 blocks per chain, chain 1 starts at
// byte 512 and its IV at byte 16.
void ni_cbc_decrypt(AES_VECTOR vector, const uint32_t* dk, int rounds, const uint8_t* ivs, const uint8_t* in,
                    uint8_t* out, size_t count, size_t chain_blocks) {
    switch (vector) {
        case AES_VECTOR_VAES512: vaes512_cbc_decrypt(dk, rounds, ivs, in, out, count, chain_blocks); return;
        case AES_VECTOR_VAES256: vaes256_cbc_decrypt(dk, rounds, ivs, in, out, count, chain_blocks); return;
        default:
            for (size_t c = 0; c < count; ++c)
                aesni_cbc_decrypt(dk, rounds, ivs + 16 * c, in + 16 * chain_blocks * c, out + 16 * chain_blocks * c,
                                  chain_blocks);
            return;
    }
}

// Which width wins differs between processors that have them all (some lower their clock
// for the widest registers, some split them in two), so a short trial decides: four
// sectors each way, taking turns, each keeping its best time so that a burst of other work
// on the processor does not decide for one side. A fixed key and pattern: neither is
// secret, and the timing does not depend on them.
AES_VECTOR vector_by_trial() {
    AES_VECTOR candidates[3];
    int n = 0;
    // Narrowest first. As the winner is replaced only by a strictly better time, a tie stays with
    // the narrower registers.
    for (AES_VECTOR v : {AES_VECTOR_NONE, AES_VECTOR_VAES256, AES_VECTOR_VAES512})
        if (aes_vector_available(v)) candidates[n++] = v;
    // One candidate can only be the 128-bit loop, since the wide ones require it too. With none at
    // all the answer is the same, and no AES instruction is run to find out.
    if (n <= 1) return AES_VECTOR_NONE;
    AES_KEY_INSTANCE key;
    uint8_t material[32];
    for (int i = 0; i < 32; ++i) material[i] = static_cast<uint8_t>(i * 37 + 11);
    aes_make_key(&key, CIPHER_DIR_DECRYPT, 256, material, CIPHER_MATERIAL_BINARY);
    // Four chains of 32 blocks make 2048 bytes per timed call.
    constexpr size_t k_chains = 4, k_chain_blocks = 32;
    alignas(64) uint8_t ivs[16 * k_chains] = {}, in[16 * k_chain_blocks * k_chains], out[sizeof in];
    for (size_t i = 0; i < sizeof in; ++i) in[i] = static_cast<uint8_t>(i * 131 + 7);
    using clock = std::chrono::steady_clock;
    // Starting from the largest duration lets the first measurement replace it without a special
    // case.
    clock::duration best[3] = {clock::duration::max(), clock::duration::max(), clock::duration::max()};
    for (int round = 0; round < 12; ++round)
        for (int c = 0; c < n; ++c) {
            const auto start = clock::now();
            ni_cbc_decrypt(candidates[c], key.round_keys, key.rounds, ivs, in, out, k_chains, k_chain_blocks);
            best[c] = std::min(best[c], clock::now() - start);
        }
    int winner = 0;
    for (int c = 1; c < n; ++c)
        if (best[c] < best[winner]) winner = c;
    return candidates[winner];
}

// -1 not yet chosen; otherwise the AES_VECTOR in use. Concurrent first callers may each run
// the trial; either answer serves.
std::atomic<int> g_aes_vector{-1};

AES_VECTOR choose_vector() {
    int v = g_aes_vector.load(std::memory_order_relaxed);
    if (v < 0) {
        v = vector_by_trial();
        g_aes_vector.store(v, std::memory_order_relaxed);
    }
    return static_cast<AES_VECTOR>(v);
}

// CFB-1: one bit per step through the forward cipher, most significant bit of each byte
// first; the register takes the ciphertext bit.
void cfb1(const AES_KEY_INSTANCE* key, const uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t bits,
          bool decrypt) {
    // reg is the 128-bit shift register, seeded from the IV. block receives its encryption, of
    // which only the top bit is used, so every single data bit costs a full AES block.
    uint8_t reg[16], block[16];
    std::memcpy(reg, iv, 16);
    const bool ni = choose_path() == AES_PATH_AESNI;
    for (size_t i = 0; i < bits; ++i) {
        if (ni)
            aesni_ecb_encrypt(key->round_keys, key->rounds, reg, block, 1);
        else
            encrypt_block(key->round_keys, key->rounds, reg, block);
        // Bit 0 uses shift 7 of byte 0, and bit 9 uses shift 6 of byte 1.
        const int shift = 7 - static_cast<int>(i % 8);
        const uint8_t in_bit = (in[i / 8] >> shift) & 1;
        const uint8_t out_bit = in_bit ^ (block[0] >> 7);
        // Replaces just this bit and keeps the other seven. The input bit was read before this
        // store and later bits are still untouched, so working in place is fine.
        out[i / 8] = static_cast<uint8_t>((out[i / 8] & ~(1u << shift)) | (out_bit << shift));
        const uint8_t feed = decrypt ? in_bit : out_bit;
        // Moves the whole register left by one, each byte taking the top bit of the next: 0x01
        // followed by 0x80 becomes 0x03. Going upwards, reg[b + 1] is still the old value when it
        // is read.
        for (int b = 0; b < 15; ++b) reg[b] = static_cast<uint8_t>((reg[b] << 1) | (reg[b + 1] >> 7));
        reg[15] = static_cast<uint8_t>((reg[15] << 1) | feed);
    }
    wipe(block, sizeof block);
}

// Common body of aes_block_encrypt and aes_block_decrypt. State errors are reported before the
// input is looked at, so a wrong key direction gives CIPHER_BAD_STATE even with nothing to do. The
// IV is only read, which makes calls independent: a longer stream needs a new IV for each call.
int run_blocks(const AES_CIPHER_INSTANCE* cipher, const AES_KEY_INSTANCE* key, const uint8_t* in, int input_bits,
               uint8_t* out, bool decrypt) {
    if (!cipher || !key) return CIPHER_BAD_STATE;
    if (cipher->mode != CIPHER_MODE_ECB && cipher->mode != CIPHER_MODE_CBC && cipher->mode != CIPHER_MODE_CFB1)
        return CIPHER_BAD_STATE;
    // CFB-1 runs the forward cipher both ways; the other modes need the key's own direction.
    const uint8_t wanted = (decrypt && cipher->mode != CIPHER_MODE_CFB1) ? CIPHER_DIR_DECRYPT : CIPHER_DIR_ENCRYPT;
    if (key->direction != wanted) return CIPHER_BAD_STATE;
    if (!in || input_bits <= 0) return 0;
    // Bits beyond the last whole block are left out: 300 bits give 2 blocks and a return value of
    // 256.
    const size_t blocks = static_cast<size_t>(input_bits) / 128;
    if (blocks == 0) return 0;

    if (cipher->mode == CIPHER_MODE_CFB1) {
        cfb1(key, cipher->iv, in, out, blocks * 128, decrypt);
        return static_cast<int>(blocks * 128);
    }
    const uint32_t* rk = key->round_keys;
    const int rounds = key->rounds;
    if (choose_path() == AES_PATH_AESNI) {
        // Only CBC decryption goes through the vector choice. In CBC encryption each block waits
        // for the one before, so it uses the plain AES-NI loop.
        if (cipher->mode == CIPHER_MODE_ECB)
            decrypt ? aesni_ecb_decrypt(rk, rounds, in, out, blocks) : aesni_ecb_encrypt(rk, rounds, in, out, blocks);
        else
            decrypt ? ni_cbc_decrypt(choose_vector(), rk, rounds, cipher->iv, in, out, 1, blocks)
                    : aesni_cbc_encrypt(rk, rounds, cipher->iv, in, out, blocks);
        return static_cast<int>(blocks * 128);
    }
    if (cipher->mode == CIPHER_MODE_ECB) {
        for (size_t i = 0; i < blocks; ++i)
            decrypt ? decrypt_block(rk, rounds, in + 16 * i, out + 16 * i) : encrypt_block(rk, rounds, in + 16 * i, out + 16 * i);
    } else if (!decrypt) {
        // The chain value is a pointer to the ciphertext just written, so nothing is copied. Even
        // in place that block is not touched again, and x keeps the mixed input apart from the
        // output.
        const uint8_t* chain = cipher->iv;
        for (size_t i = 0; i < blocks; ++i) {
            uint8_t x[16];
            xor16(x, in + 16 * i, chain);
            encrypt_block(rk, rounds, x, out + 16 * i);
            chain = out + 16 * i;
        }
    } else {
        uint8_t chain[16], saved[16];
        std::memcpy(chain, cipher->iv, 16);
        for (size_t i = 0; i < blocks; ++i) {
            std::memcpy(saved, in + 16 * i, 16);  // in place: the input goes before it is overwritten
            decrypt_block(rk, rounds, saved, out + 16 * i);
            xor16(out + 16 * i, out + 16 * i, chain);
            std::memcpy(chain, saved, 16);
        }
    }
    return static_cast<int>(blocks * 128);
}

}  // namespace

// The arguments are checked and hexadecimal text is parsed into raw before the instance is
// written, so a failed call leaves an earlier key in place.
int aes_make_key(AES_KEY_INSTANCE* key, int direction, int key_bits, const void* material, int binary) {
    if (!key) return CIPHER_BAD_KEY_INSTANCE;
    if (direction != CIPHER_DIR_ENCRYPT && direction != CIPHER_DIR_DECRYPT) return CIPHER_BAD_KEY_DIR;
    if (key_bits != 128 && key_bits != 192 && key_bits != 256) return CIPHER_BAD_KEY_MAT;
    if (!material) return CIPHER_BAD_KEY_MAT;
    const size_t bytes = static_cast<size_t>(key_bits) / 8;
    uint8_t raw[32];
    if (binary) {
        std::memcpy(raw, material, bytes);
    } else if (!parse_hex(static_cast<const char*>(material), bytes, raw)) {
        wipe(raw, sizeof raw);
        return CIPHER_BAD_KEY_MAT;
    }
    // Clearing first removes the rest of a longer earlier key. At most 64 hexadecimal digits are
    // copied into the 65 bytes, so text keeps its closing zero.
    std::memset(key->key_text, 0, sizeof key->key_text);
    std::memcpy(key->key_text, material, binary ? bytes : 2 * bytes);
    key->direction = static_cast<uint8_t>(direction);
    key->key_bits = key_bits;
    key->rounds = key_bits / 32 + 6;
    std::memset(key->round_keys, 0, sizeof key->round_keys);
    expand_key(key->round_keys, raw, key_bits);
    wipe(raw, sizeof raw);
    // The first and last round keys are added outside the mixed rounds and stay as they are. For
    // 256 bits, 14 rounds, words 4 to 55 are converted while 0 to 3 and 56 to 59 are not.
    if (direction == CIPHER_DIR_DECRYPT)
        for (int i = 4; i < 4 * key->rounds; ++i) key->round_keys[i] = inv_mix_word(key->round_keys[i]);
    return CIPHER_OK;
}

int aes_cipher_init(AES_CIPHER_INSTANCE* cipher, int mode, const void* iv, int binary) {
    if (!cipher) return CIPHER_BAD_STATE;
    if (mode != CIPHER_MODE_ECB && mode != CIPHER_MODE_CBC && mode != CIPHER_MODE_CFB1) return CIPHER_BAD_MODE;
    // The IV is assembled here, so a bad digit returns with the cipher unchanged, and the zeros
    // serve when no IV is given.
    uint8_t bytes[16] = {};
    if (iv) {
        if (binary)
            std::memcpy(bytes, iv, 16);
        else if (!parse_hex(static_cast<const char*>(iv), 16, bytes))
            return CIPHER_BAD_AES_IV;
    }
    cipher->mode = static_cast<uint8_t>(mode);
    std::memcpy(cipher->iv, bytes, 16);
    return CIPHER_OK;
}

int aes_block_encrypt(const AES_CIPHER_INSTANCE* cipher, const AES_KEY_INSTANCE* key, const uint8_t* input,
                      int input_bits, uint8_t* output) {
    return run_blocks(cipher, key, input, input_bits, output, false);
}

int aes_block_decrypt(const AES_CIPHER_INSTANCE* cipher, const AES_KEY_INSTANCE* key, const uint8_t* input,
                      int input_bits, uint8_t* output) {
    return run_blocks(cipher, key, input, input_bits, output, true);
}

// Each chain is encrypted in place. Chains need not be whole blocks long: with chain_bytes 100,
// the first 96 bytes of each are encrypted, the last 4 stay as they were and the next chain starts
// at 100.
int aes_cbc_encrypt_chains(const AES_KEY_INSTANCE* key, uint8_t* data, size_t count, size_t chain_bytes,
                           const uint8_t* ivs) {
    if (!key || key->direction != CIPHER_DIR_ENCRYPT) return CIPHER_BAD_STATE;
    const size_t blocks = chain_bytes / 16;
    // The total in bits must fit the int that is returned, which means less than 256 MiB per call;
    // a larger request returns 0 with no data changed.
    if (!data || !ivs || count == 0 || blocks == 0 || blocks * 128 * count > 0x7FFFFFFF) return 0;
    size_t done = 0;
    // The side-by-side loop steps from chain to chain by whole blocks.
    if (blocks * 16 == chain_bytes && choose_path() == AES_PATH_AESNI)
        done = aesni_cbc_encrypt_chains(key->round_keys, key->rounds, data, count, blocks, ivs);
    // Takes up where the side-by-side loop stopped: of 21 chains that loop does 16 and this one
    // the other 5. On the portable path, or with tails, it does them all.
    for (; done < count; ++done) {
        AES_CIPHER_INSTANCE cipher;
        aes_cipher_init(&cipher, CIPHER_MODE_CBC, ivs + 16 * done, CIPHER_MATERIAL_BINARY);
        uint8_t* p = data + done * chain_bytes;
        aes_block_encrypt(&cipher, key, p, static_cast<int>(blocks * 128), p);
    }
    return static_cast<int>(blocks * 128 * count);
}

int aes_cbc_decrypt_chains(const AES_KEY_INSTANCE* key, uint8_t* data, size_t count, size_t chain_bytes,
                           const uint8_t* ivs) {
    if (!key || key->direction != CIPHER_DIR_DECRYPT) return CIPHER_BAD_STATE;
    const size_t blocks = chain_bytes / 16;
    if (!data || !ivs || count == 0 || blocks == 0 || blocks * 128 * count > 0x7FFFFFFF) return 0;
    size_t done = 0;
    // Chains with a tail between them are not one stream of whole blocks: one call each.
    if (blocks * 16 == chain_bytes && choose_path() == AES_PATH_AESNI) {
        // Input and output are the same buffer, so the vector loops must keep working in place.
        // They take any number of chains, hence no remainder for the loop below.
        ni_cbc_decrypt(choose_vector(), key->round_keys, key->rounds, ivs, data, data, count, blocks);
        done = count;
    }
    for (; done < count; ++done) {
        AES_CIPHER_INSTANCE cipher;
        aes_cipher_init(&cipher, CIPHER_MODE_CBC, ivs + 16 * done, CIPHER_MATERIAL_BINARY);
        uint8_t* p = data + done * chain_bytes;
        aes_block_decrypt(&cipher, key, p, static_cast<int>(blocks * 128), p);
    }
    return static_cast<int>(blocks * 128 * count);
}

bool aes_processor_has_aesni() { return processor().aesni; }

// Even the 128-bit choice needs AES-NI, so on a processor without it every width is refused.
// AES_VECTOR_AUTO is a request, not a width, and gives false.
bool aes_vector_available(AES_VECTOR vector) {
    switch (vector) {
        case AES_VECTOR_NONE: return processor().aesni;
        case AES_VECTOR_VAES256: return processor().vaes256;
        case AES_VECTOR_VAES512: return processor().vaes512;
        default: return false;
    }
}

// Applies to the whole process. Automatic only forgets the choice, and the next use runs the trial
// again; a refused width leaves the current setting alone.
bool aes_force_vector(AES_VECTOR vector) {
    if (vector == AES_VECTOR_AUTO) {
        g_aes_vector.store(-1, std::memory_order_relaxed);
        return true;
    }
    if (!aes_vector_available(vector)) return false;
    g_aes_vector.store(vector, std::memory_order_relaxed);
    return true;
}

// The first call may run the timing trial, so it can take noticeably longer than later ones.
AES_VECTOR aes_active_vector() { return choose_vector(); }

// Also process-wide, and separate from the vector setting, which has no effect on decryption while
// the portable path is forced.
bool aes_force_path(AES_PATH path) {
    if (path == AES_PATH_AUTO) {
        g_path.store(-1, std::memory_order_relaxed);
        return true;
    }
    if (path == AES_PATH_AESNI && !aes_processor_has_aesni()) return false;
    g_path.store(path, std::memory_order_relaxed);
    return true;
}

AES_PATH aes_active_path() { return choose_path(); }
