// Sixteen Twofish blocks at once with AVX-512: one block per vector lane, the key-dependent
// S-box lookups done as gathers. Used by core set B for ECB and CBC decryption, where
// blocks do not wait on each other. The caller checks the processor first.
#include "ciphers/twofish_internal.h"

#include <cstring>

#if defined(__x86_64__)
// GCC 12 reports its own _mm512_undefined_epi32 placeholder as uninitialized once the
// intrinsics are inlined here; the placeholder is never read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

// Runs Twofish on sixteen blocks per group by turning them into four vectors, one per state word,
// with lane l holding block l. Independent blocks go from twofish_avx512_run through run_groups,
// while twofish_avx512_encrypt_chains gives each lane a CBC chain of its own; both share rounds.
// Each entry point handles whole groups and returns how many blocks or chains it finished, leaving
// the remainder to the caller. The subkeys must already be in the order of the wanted direction.
// This attribute enables AVX-512F per function, so the rest of the program needs no such compiler
// flag.
#define VMK_AVX512 __attribute__((target("avx512f")))

namespace vmk::ciphers {
namespace {

struct Lanes {
    __m512i a, b, c, d;  // word 0..3 of sixteen blocks
};

// Gives lane l the dword index 4 * l + word. For word 2 that is 2, 6, 10 and so on up to 62; lane
// 3 has 14, which is byte 56, or 8 bytes into block 3.
VMK_AVX512 inline __m512i word_index(int word) {
    return _mm512_add_epi32(_mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                               _mm512_set1_epi32(4)),
                            _mm512_set1_epi32(word));
}

// Reads 256 bytes and transposes them, so that a holds word 0 of all sixteen blocks, b word 1, and
// so on.
VMK_AVX512 inline Lanes load16(const uint8_t* in) {
    return {_mm512_i32gather_epi32(word_index(0), in, 4), _mm512_i32gather_epi32(word_index(1), in, 4),
            _mm512_i32gather_epi32(word_index(2), in, 4), _mm512_i32gather_epi32(word_index(3), in, 4)};
}

// The inverse of load16. The words are passed one by one, so the caller decides their order in the
// output block.
VMK_AVX512 inline void store16(uint8_t* out, const __m512i& w0, const __m512i& w1, const __m512i& w2,
                               const __m512i& w3) {
    _mm512_i32scatter_epi32(out, word_index(0), w0, 4);
    _mm512_i32scatter_epi32(out, word_index(1), w1, 4);
    _mm512_i32scatter_epi32(out, word_index(2), w2, 4);
    _mm512_i32scatter_epi32(out, word_index(3), w3, 4);
}

// g(x) through the four key-dependent tables, held back to back from sbox.
VMK_AVX512 inline __m512i g0(const int* sbox, __m512i x) {
    const __m512i ff = _mm512_set1_epi32(0xFF);
    // Each byte of x picks an entry from its own table of 256 words, hence the offsets 256, 512
    // and 768. The top byte needs no mask because the shift fills with zeros.
    __m512i r = _mm512_i32gather_epi32(_mm512_and_epi32(x, ff), sbox, 4);
    r = _mm512_xor_epi32(r, _mm512_i32gather_epi32(_mm512_and_epi32(_mm512_srli_epi32(x, 8), ff), sbox + 256, 4));
    r = _mm512_xor_epi32(r, _mm512_i32gather_epi32(_mm512_and_epi32(_mm512_srli_epi32(x, 16), ff), sbox + 512, 4));
    return _mm512_xor_epi32(r, _mm512_i32gather_epi32(_mm512_srli_epi32(x, 24), sbox + 768, 4));
}

// g(x rotated left by 8).
VMK_AVX512 inline __m512i g1(const int* sbox, __m512i x) { return g0(sbox, _mm512_rol_epi32(x, 8)); }

// Copies one subkey to all lanes, since every block in a call uses the same key.
VMK_AVX512 inline __m512i key_word(const uint32_t* k, int i) { return _mm512_set1_epi32(static_cast<int>(k[i])); }

// G groups of sixteen blocks side by side: the groups' gathers overlap, which hides their
// latency. Decryption needs the subkeys in decryption order.
template <int G, bool Decrypt>
VMK_AVX512 inline void rounds(const TWOFISH_KEY_INSTANCE* key, Lanes* v) {
    // Relies on sbox_full being one unbroken array of 4 * 256 words.
    const int* s = reinterpret_cast<const int*>(&key->sbox_full[0][0]);
    const uint32_t* k = key->subkeys;
    // Encryption works on (a, b, c, d); decryption starts from the words as (c, d, a, b).
    __m512i a[G], b[G], c[G], d[G];
    for (int g = 0; g < G; ++g) {
        const __m512i w0 = _mm512_xor_epi32(v[g].a, key_word(k, 0)), w1 = _mm512_xor_epi32(v[g].b, key_word(k, 1));
        const __m512i w2 = _mm512_xor_epi32(v[g].c, key_word(k, 2)), w3 = _mm512_xor_epi32(v[g].d, key_word(k, 3));
        if (Decrypt)
            c[g] = w0, d[g] = w1, a[g] = w2, b[g] = w3;
        else
            a[g] = w0, b[g] = w1, c[g] = w2, d[g] = w3;
    }
    // Each pass does two rounds and uses four subkeys, so r = 7 ends at word 39. The second half
    // swaps the roles of the word pairs, which saves moving them between registers.
    for (int r = 0; r < 8; ++r) {
        const uint32_t* rk = k + 8 + 4 * r;
        __m512i t0[G], t1[G];
        if (Decrypt) {
            // Lookups for all groups are issued before any arithmetic, so that one group's gathers
            // can run while another's are still pending.
            for (int g = 0; g < G; ++g) t0[g] = g0(s, c[g]), t1[g] = g1(s, d[g]);
            for (int g = 0; g < G; ++g) {
                // Undoes an encryption round: a is rotated left before the XOR, b is rotated right
                // after it, the reverse of what encryption does to the same words. The left shift
                // of t1 by one supplies the 2 * t1 term, modulo 2^32.
                a[g] = _mm512_xor_epi32(_mm512_rol_epi32(a[g], 1),
                                        _mm512_add_epi32(_mm512_add_epi32(t0[g], t1[g]), key_word(rk, 0)));
                b[g] = _mm512_ror_epi32(
                    _mm512_xor_epi32(b[g], _mm512_add_epi32(_mm512_add_epi32(t0[g], _mm512_slli_epi32(t1[g], 1)),
                                                            key_word(rk, 1))),
                    1);
            }
            for (int g = 0; g < G; ++g) t0[g] = g0(s, a[g]), t1[g] = g1(s, b[g]);
            for (int g = 0; g < G; ++g) {
                c[g] = _mm512_xor_epi32(_mm512_rol_epi32(c[g], 1),
                                        _mm512_add_epi32(_mm512_add_epi32(t0[g], t1[g]), key_word(rk, 2)));
                d[g] = _mm512_ror_epi32(
                    _mm512_xor_epi32(d[g], _mm512_add_epi32(_mm512_add_epi32(t0[g], _mm512_slli_epi32(t1[g], 1)),
                                                            key_word(rk, 3))),
                    1);
            }
        } else {
            for (int g = 0; g < G; ++g) t0[g] = g0(s, a[g]), t1[g] = g1(s, b[g]);
            for (int g = 0; g < G; ++g) {
                // Rotation and XOR come in a different order for the two words: c is XORed and
                // then rotated right, d is rotated left and then XORed. Exchanging the steps would
                // give different ciphertext.
                c[g] = _mm512_ror_epi32(
                    _mm512_xor_epi32(c[g], _mm512_add_epi32(_mm512_add_epi32(t0[g], t1[g]), key_word(rk, 0))), 1);
                d[g] = _mm512_xor_epi32(_mm512_rol_epi32(d[g], 1),
                                        _mm512_add_epi32(_mm512_add_epi32(t0[g], _mm512_slli_epi32(t1[g], 1)),
                                                         key_word(rk, 1)));
            }
            for (int g = 0; g < G; ++g) t0[g] = g0(s, c[g]), t1[g] = g1(s, d[g]);
            for (int g = 0; g < G; ++g) {
                a[g] = _mm512_ror_epi32(
                    _mm512_xor_epi32(a[g], _mm512_add_epi32(_mm512_add_epi32(t0[g], t1[g]), key_word(rk, 2))), 1);
                b[g] = _mm512_xor_epi32(_mm512_rol_epi32(b[g], 1),
                                        _mm512_add_epi32(_mm512_add_epi32(t0[g], _mm512_slli_epi32(t1[g], 1)),
                                                         key_word(rk, 3)));
            }
        }
    }
    // Encryption writes c, d, a, b, which undoes the swap of the last round. Decryption began with
    // the pairs exchanged and so ends in plain a, b, c, d order.
    for (int g = 0; g < G; ++g) {
        if (Decrypt)
            v[g] = {_mm512_xor_epi32(a[g], key_word(k, 4)), _mm512_xor_epi32(b[g], key_word(k, 5)),
                    _mm512_xor_epi32(c[g], key_word(k, 6)), _mm512_xor_epi32(d[g], key_word(k, 7))};
        else
            v[g] = {_mm512_xor_epi32(c[g], key_word(k, 4)), _mm512_xor_epi32(d[g], key_word(k, 5)),
                    _mm512_xor_epi32(a[g], key_word(k, 6)), _mm512_xor_epi32(b[g], key_word(k, 7))};
    }
}

// chain null: ECB. Otherwise CBC decryption: each lane takes the ciphertext block before
// it (lane 0 of the first group the chain words), and chain becomes the last ciphertext.
template <int G, bool Decrypt>
VMK_AVX512 void run_groups(const TWOFISH_KEY_INSTANCE* key, uint32_t* chain, const uint8_t* in, uint8_t* out) {
    Lanes v[G], prev[G];
    // All input of the call is in registers before the first store, so out may equal in.
    for (int g = 0; g < G; ++g) v[g] = load16(in + 256 * g);
    if (chain) {
        // Minus 4 dwords is 16 bytes back, the preceding ciphertext block. Lane 0 of group 1 thus
        // reads the last block of group 0, at byte 240.
        const __m512i back = _mm512_set1_epi32(-4);
        for (int g = 0; g < G; ++g) {
            const uint8_t* base = in + 256 * g;
            __m512i w[4];
            for (int i = 0; i < 4; ++i) {
                const __m512i index = _mm512_add_epi32(word_index(i), back);
                // Mask 0xFFFE switches off lane 0, which would read before the buffer or, in
                // place, find plaintext left by the previous call. That lane keeps chain[i]
                // instead.
                w[i] = g == 0 ? _mm512_mask_i32gather_epi32(_mm512_set1_epi32(static_cast<int>(chain[i])), 0xFFFE,
                                                            index, base, 4)
                              : _mm512_i32gather_epi32(index, base, 4);
            }
            prev[g] = {w[0], w[1], w[2], w[3]};
        }
        std::memcpy(chain, in + 256 * G - 16, 16);  // read before an in-place store
    }
    rounds<G, Decrypt>(key, v);
    for (int g = 0; g < G; ++g) {
        // A chain arrives here only with decryption; twofish_avx512_run passes null when
        // encrypting.
        if (chain)
            v[g] = {_mm512_xor_epi32(v[g].a, prev[g].a), _mm512_xor_epi32(v[g].b, prev[g].b),
                    _mm512_xor_epi32(v[g].c, prev[g].c), _mm512_xor_epi32(v[g].d, prev[g].d)};
        store16(out + 256 * g, v[g].a, v[g].b, v[g].c, v[g].d);
    }
}

}  // namespace

// Carries no target attribute itself, so it can run on a processor without AVX-512.
bool twofish_avx512_available() { return __builtin_cpu_supports("avx512f"); }

VMK_AVX512 size_t twofish_avx512_encrypt_chains(const TWOFISH_KEY_INSTANCE* key, uint8_t* data, size_t count,
                                                size_t chain_blocks, const uint8_t* ivs) {
    constexpr int G = 2;  // two groups of sixteen chains overlap their gathers
    const size_t stride = 16 * chain_blocks;
    // Gather indices are signed 32-bit dwords, so the stride is bounded. Returning 0 hands every
    // chain to the caller's one-by-one loop.
    if (stride * 16 * G / 4 > 0x7FFFFFFF) return 0;
    // Lane l of a group reads word w of its chain's block j at dword l * stride / 4 + 4 j + w.
    const __m512i lane = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                            _mm512_set1_epi32(static_cast<int>(stride / 4)));
    __m512i index[4];
    // With 512-byte chains stride / 4 is 128, so lane 3 has index 386 for word 2: byte 1544, which
    // is 3 * 512 + 8.
    for (int w = 0; w < 4; ++w) index[w] = _mm512_add_epi32(lane, _mm512_set1_epi32(w));
    // The IVs are packed 16 bytes apart whatever the chain length, so they need an index of their
    // own.
    const __m512i iv_lane = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                               _mm512_set1_epi32(4));
    size_t done = 0;
    // Only full sets of 32 chains are taken: of 70 chains 64 are done and 6 remain for the caller.
    for (; done + 16 * G <= count; done += 16 * G) {
        Lanes chain[G];
        for (int g = 0; g < G; ++g) {
            const uint8_t* iv = ivs + 16 * (done + 16 * g);
            chain[g] = {_mm512_i32gather_epi32(iv_lane, iv, 4),
                        _mm512_i32gather_epi32(_mm512_add_epi32(iv_lane, _mm512_set1_epi32(1)), iv, 4),
                        _mm512_i32gather_epi32(_mm512_add_epi32(iv_lane, _mm512_set1_epi32(2)), iv, 4),
                        _mm512_i32gather_epi32(_mm512_add_epi32(iv_lane, _mm512_set1_epi32(3)), iv, 4)};
        }
        // Within a chain, block j + 1 needs the ciphertext of block j, so the loop advances all 32
        // chains by one block at a time.
        for (size_t j = 0; j < chain_blocks; ++j) {
            for (int g = 0; g < G; ++g) {
                const uint8_t* p = data + (done + 16 * g) * stride + 16 * j;
                chain[g] = {_mm512_xor_epi32(chain[g].a, _mm512_i32gather_epi32(index[0], p, 4)),
                            _mm512_xor_epi32(chain[g].b, _mm512_i32gather_epi32(index[1], p, 4)),
                            _mm512_xor_epi32(chain[g].c, _mm512_i32gather_epi32(index[2], p, 4)),
                            _mm512_xor_epi32(chain[g].d, _mm512_i32gather_epi32(index[3], p, 4))};
            }
            // Encrypts in place: chain went in as plaintext XOR previous ciphertext and comes out
            // as the new ciphertext, both stored below and used for the next j.
            rounds<G, false>(key, chain);
            for (int g = 0; g < G; ++g) {
                uint8_t* p = data + (done + 16 * g) * stride + 16 * j;
                _mm512_i32scatter_epi32(p, index[0], chain[g].a, 4);
                _mm512_i32scatter_epi32(p, index[1], chain[g].b, 4);
                _mm512_i32scatter_epi32(p, index[2], chain[g].c, 4);
                _mm512_i32scatter_epi32(p, index[3], chain[g].d, 4);
            }
        }
    }
    return done;
}

VMK_AVX512 size_t twofish_avx512_run(const TWOFISH_KEY_INSTANCE* key, uint32_t* chain, const uint8_t* in,
                                     uint8_t* out, size_t blocks, bool decrypt) {
    size_t done = 0;
    // run_groups moves chain on after each step, so the next step, and the caller's scalar tail,
    // can continue from it. For 60 blocks this loop does 32, the next one 16, and 12 are left.
    for (; done + 32 <= blocks; done += 32)
        decrypt ? run_groups<2, true>(key, chain, in + 16 * done, out + 16 * done)
                : run_groups<2, false>(key, nullptr, in + 16 * done, out + 16 * done);
    // Runs at most once, as fewer than 32 blocks remain.
    for (; done + 16 <= blocks; done += 16)
        decrypt ? run_groups<1, true>(key, chain, in + 16 * done, out + 16 * done)
                : run_groups<1, false>(key, nullptr, in + 16 * done, out + 16 * done);
    return done;
}

}  // namespace vmk::ciphers

#else

namespace vmk::ciphers {
bool twofish_avx512_available() { return false; }
size_t twofish_avx512_run(const TWOFISH_KEY_INSTANCE*, uint32_t*, const uint8_t*, uint8_t*, size_t, bool) { return 0; }
size_t twofish_avx512_encrypt_chains(const TWOFISH_KEY_INSTANCE*, uint8_t*, size_t, size_t, const uint8_t*) { return 0; }
}  // namespace vmk::ciphers

#endif
