// The two Twofish core sets. Set A runs one block at a time; set B interleaves independent
// blocks (ECB, and CBC decryption, where blocks do not wait on each other), four at a time
// in scalar code or sixteen to a vector with AVX-512, whichever a trial finds faster. Both
// compute the same results from the same key instance.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <openssl/crypto.h>

#include "ciphers/material.h"
#include "ciphers/twofish_internal.h"
#include "ciphers/twofish_tables.h"

namespace vmk::ciphers {
namespace {

using twofish::k_mds;
using twofish::k_q;

constexpr uint8_t k_rs[4][8] = {{0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E},
                                {0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5},
                                {0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19},
                                {0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03}};

inline uint8_t byte_of(uint32_t w, int i) { return static_cast<uint8_t>(w >> (8 * i)); }

// The q and key chain of the h function for byte position j, before the MDS matrix.
inline uint8_t h_byte(int j, uint8_t y, const uint32_t* l, int k) {
    const auto& q0 = k_q[0];
    const auto& q1 = k_q[1];
    if (k == 4) {
        static constexpr bool first_q1[4] = {true, false, false, true};
        y = static_cast<uint8_t>((first_q1[j] ? q1[y] : q0[y]) ^ byte_of(l[3], j));
    }
    if (k >= 3) {
        static constexpr bool second_q1[4] = {true, true, false, false};
        y = static_cast<uint8_t>((second_q1[j] ? q1[y] : q0[y]) ^ byte_of(l[2], j));
    }
    switch (j) {
        case 0: return q1[q0[q0[y] ^ byte_of(l[1], 0)] ^ byte_of(l[0], 0)];
        case 1: return q0[q0[q1[y] ^ byte_of(l[1], 1)] ^ byte_of(l[0], 1)];
        case 2: return q1[q1[q0[y] ^ byte_of(l[1], 2)] ^ byte_of(l[0], 2)];
        default: return q0[q1[q1[y] ^ byte_of(l[1], 3)] ^ byte_of(l[0], 3)];
    }
}

inline uint32_t h_word(uint32_t x, const uint32_t* l, int k) {
    uint32_t z = 0;
    for (int j = 0; j < 4; ++j) z ^= k_mds[j][h_byte(j, byte_of(x, j), l, k)];
    return z;
}

void key_schedule(TWOFISH_KEY_INSTANCE* key) {
    const int k = key->key_bits / 64;
    uint32_t even[4] = {}, odd[4] = {};
    for (int i = 0; i < k; ++i) {
        even[i] = key->key_words[2 * i];
        odd[i] = key->key_words[2 * i + 1];
        // Reed-Solomon code over GF(2^8) mod 0x14D of key bytes 8i .. 8i+7.
        uint8_t m[8];
        store_le32(m, even[i]);
        store_le32(m + 4, odd[i]);
        uint32_t s = 0;
        for (int row = 0; row < 4; ++row) {
            uint8_t acc = 0;
            for (int c = 0; c < 8; ++c) acc ^= twofish::gf_mul(k_rs[row][c], m[c], 0x14D);
            s |= static_cast<uint32_t>(acc) << (8 * row);
        }
        key->sbox_keys[k - 1 - i] = s;
        wipe(m, sizeof m);
    }
    for (int i = k; i < 4; ++i) key->sbox_keys[i] = 0;
    constexpr uint32_t rho = 0x01010101;
    for (uint32_t i = 0; i < 20; ++i) {
        const uint32_t a = h_word(2 * i * rho, even, k);
        const uint32_t b = std::rotl(h_word((2 * i + 1) * rho, odd, k), 8);
        key->subkeys[2 * i] = a + b;
        key->subkeys[2 * i + 1] = std::rotl(a + 2 * b, 9);
    }
    for (int j = 0; j < 4; ++j)
        for (int x = 0; x < 256; ++x)
            key->sbox_full[j][x] = k_mds[j][h_byte(j, static_cast<uint8_t>(x), key->sbox_keys, k)];
    wipe(even, sizeof even);
    wipe(odd, sizeof odd);
}

struct Block {
    uint32_t w[4];
};

inline Block load_block(const uint8_t* p) { return {{load_le32(p), load_le32(p + 4), load_le32(p + 8), load_le32(p + 12)}}; }
inline void store_block(uint8_t* p, const Block& b) {
    for (int i = 0; i < 4; ++i) store_le32(p + 4 * i, b.w[i]);
}

#define TF_G0(s, x) ((s)[0][(x) & 0xFF] ^ (s)[1][((x) >> 8) & 0xFF] ^ (s)[2][((x) >> 16) & 0xFF] ^ (s)[3][(x) >> 24])
#define TF_G1(s, x) ((s)[0][(x) >> 24] ^ (s)[1][(x) & 0xFF] ^ (s)[2][((x) >> 8) & 0xFF] ^ (s)[3][((x) >> 16) & 0xFF])

// N independent blocks through the cipher, rounds interleaved block by block.
template <int N>
inline void encrypt_n(const TWOFISH_KEY_INSTANCE* key, Block* b) {
    const uint32_t(*s)[256] = key->sbox_full;
    const uint32_t* k = key->subkeys;
    uint32_t a[N], bb[N], c[N], d[N];
    for (int n = 0; n < N; ++n) {
        a[n] = b[n].w[0] ^ k[0];
        bb[n] = b[n].w[1] ^ k[1];
        c[n] = b[n].w[2] ^ k[2];
        d[n] = b[n].w[3] ^ k[3];
    }
    for (int r = 0; r < 8; ++r) {
        const uint32_t* rk = k + 8 + 4 * r;
        for (int n = 0; n < N; ++n) {
            const uint32_t t0 = TF_G0(s, a[n]);
            const uint32_t t1 = TF_G1(s, bb[n]);
            c[n] = std::rotr(c[n] ^ ((t0 + rk[0]) + t1), 1);
            d[n] = std::rotl(d[n], 1) ^ ((t0 + rk[1]) + 2 * t1);
        }
        for (int n = 0; n < N; ++n) {
            const uint32_t t0 = TF_G0(s, c[n]);
            const uint32_t t1 = TF_G1(s, d[n]);
            a[n] = std::rotr(a[n] ^ ((t0 + rk[2]) + t1), 1);
            bb[n] = std::rotl(bb[n], 1) ^ ((t0 + rk[3]) + 2 * t1);
        }
    }
    for (int n = 0; n < N; ++n) b[n] = {{c[n] ^ k[4], d[n] ^ k[5], a[n] ^ k[6], bb[n] ^ k[7]}};
}

// With the subkeys in decryption order: whitening 0-3 and 4-7 swapped, round pairs reversed.
template <int N>
inline void decrypt_n(const TWOFISH_KEY_INSTANCE* key, Block* b) {
    const uint32_t(*s)[256] = key->sbox_full;
    const uint32_t* k = key->subkeys;
    uint32_t a[N], bb[N], c[N], d[N];
    for (int n = 0; n < N; ++n) {
        c[n] = b[n].w[0] ^ k[0];
        d[n] = b[n].w[1] ^ k[1];
        a[n] = b[n].w[2] ^ k[2];
        bb[n] = b[n].w[3] ^ k[3];
    }
    for (int r = 0; r < 8; ++r) {
        const uint32_t* rk = k + 8 + 4 * r;
        for (int n = 0; n < N; ++n) {
            const uint32_t t0 = TF_G0(s, c[n]);
            const uint32_t t1 = TF_G1(s, d[n]);
            a[n] = std::rotl(a[n], 1) ^ (t0 + t1 + rk[0]);
            bb[n] = std::rotr(bb[n] ^ (t0 + 2 * t1 + rk[1]), 1);
        }
        for (int n = 0; n < N; ++n) {
            const uint32_t t0 = TF_G0(s, a[n]);
            const uint32_t t1 = TF_G1(s, bb[n]);
            c[n] = std::rotl(c[n], 1) ^ (t0 + t1 + rk[2]);
            d[n] = std::rotr(d[n] ^ (t0 + 2 * t1 + rk[3]), 1);
        }
    }
    for (int n = 0; n < N; ++n) b[n] = {{a[n] ^ k[4], bb[n] ^ k[5], c[n] ^ k[6], d[n] ^ k[7]}};
}

#undef TF_G0
#undef TF_G1

inline void xor_chain(Block& b, const uint32_t* chain) {
    for (int i = 0; i < 4; ++i) b.w[i] ^= chain[i];
}

// CBC encryption is one chain: no set can overlap its blocks. The chain stays in registers
// across the blocks; through memory, every block would wait on a store and its reload.
void encrypt_serial(const TWOFISH_KEY_INSTANCE* key, uint32_t* chain, const uint8_t* in, uint8_t* out, size_t blocks) {
    if (!chain) {
        for (size_t i = 0; i < blocks; ++i) {
            Block b = load_block(in + 16 * i);
            encrypt_n<1>(key, &b);
            store_block(out + 16 * i, b);
        }
        return;
    }
    Block c{{chain[0], chain[1], chain[2], chain[3]}};
    for (size_t i = 0; i < blocks; ++i) {
        Block b = load_block(in + 16 * i);
        xor_chain(b, c.w);
        encrypt_n<1>(key, &b);
        store_block(out + 16 * i, b);
        c = b;
    }
    std::memcpy(chain, c.w, 16);
}

void decrypt_serial(const TWOFISH_KEY_INSTANCE* key, uint32_t* chain, const uint8_t* in, uint8_t* out, size_t blocks) {
    Block p{};
    for (size_t i = 0; i < blocks; ++i) {
        const Block c = load_block(in + 16 * i);
        p = c;
        decrypt_n<1>(key, &p);
        if (chain) {
            xor_chain(p, chain);
            std::memcpy(chain, c.w, 16);
        }
        store_block(out + 16 * i, p);
    }
    // Plaintext must not stay behind on a thread's stack once a volume is locked.
    OPENSSL_cleanse(&p, sizeof p);
}

template <int N>
void run_interleaved(const TWOFISH_KEY_INSTANCE* key, uint32_t* chain, const uint8_t* in, uint8_t* out, size_t blocks,
                     bool decrypt) {
    size_t i = 0;
    Block c[N], p[N];
    for (; i + N <= blocks; i += N) {
        for (int n = 0; n < N; ++n) c[n] = p[n] = load_block(in + 16 * (i + n));
        if (decrypt) {
            decrypt_n<N>(key, p);
            if (chain) {
                xor_chain(p[0], chain);
                for (int n = 1; n < N; ++n) xor_chain(p[n], c[n - 1].w);
                std::memcpy(chain, c[N - 1].w, 16);
            }
        } else {
            encrypt_n<N>(key, p);
        }
        for (int n = 0; n < N; ++n) store_block(out + 16 * (i + n), p[n]);
    }
    // Either side of the cipher is plaintext here; none of it stays on the stack.
    OPENSSL_cleanse(p, sizeof p);
    if (i < blocks)
        decrypt ? decrypt_serial(key, chain, in + 16 * i, out + 16 * i, blocks - i)
                : encrypt_serial(key, chain, in + 16 * i, out + 16 * i, blocks - i);
}

void encrypt_b(const TWOFISH_KEY_INSTANCE* key, uint32_t* chain, const uint8_t* in, uint8_t* out, size_t blocks) {
    if (chain) {
        encrypt_serial(key, chain, in, out, blocks);
        return;
    }
    const size_t i = twofish_lanes_for_independent_blocks() ? twofish_avx512_run(key, nullptr, in, out, blocks, false) : 0;
    run_interleaved<4>(key, chain, in + 16 * i, out + 16 * i, blocks - i, false);
}

void decrypt_b(const TWOFISH_KEY_INSTANCE* key, uint32_t* chain, const uint8_t* in, uint8_t* out, size_t blocks) {
    const size_t i = twofish_lanes_for_independent_blocks() ? twofish_avx512_run(key, chain, in, out, blocks, true) : 0;
    run_interleaved<4>(key, chain, in + 16 * i, out + 16 * i, blocks - i, true);
}

}  // namespace

bool twofish_avx512_wins_trial() {
    // A fixed key and pattern: neither is secret, and the timing does not depend on them.
    TWOFISH_KEY_INSTANCE key{};
    key.key_bits = 256;
    key.rounds = 16;
    for (uint32_t i = 0; i < 8; ++i) key.key_words[i] = 0x9E3779B9u * (i + 1);
    key_schedule(&key);
    constexpr size_t k_blocks = 128;  // four sectors
    alignas(64) uint8_t in[16 * k_blocks], out[16 * k_blocks];
    for (size_t i = 0; i < sizeof in; ++i) in[i] = static_cast<uint8_t>(i * 131 + 7);
    // The two take turns and each keeps its best time, so a burst of other work on the
    // processor does not decide for one side.
    using clock = std::chrono::steady_clock;
    auto lanes = clock::duration::max(), scalar = clock::duration::max();
    for (int round = 0; round < 12; ++round) {
        uint32_t chain[4] = {};
        auto start = clock::now();
        const size_t done = twofish_avx512_run(&key, chain, in, out, k_blocks, true);
        run_interleaved<4>(&key, chain, in + 16 * done, out + 16 * done, k_blocks - done, true);
        lanes = std::min(lanes, clock::now() - start);
        start = clock::now();
        run_interleaved<4>(&key, chain, in, out, k_blocks, true);
        scalar = std::min(scalar, clock::now() - start);
    }
    return lanes < scalar;
}

const TWOFISH_CORE_SET k_twofish_core_a = {encrypt_serial, decrypt_serial, key_schedule};
const TWOFISH_CORE_SET k_twofish_core_b = {encrypt_b, decrypt_b, key_schedule};

}  // namespace vmk::ciphers
