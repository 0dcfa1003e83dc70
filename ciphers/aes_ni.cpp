// AES-NI loops. Each function carries its own target attribute, so no AES instruction can
// reach code that runs on a processor without them; the caller checks cpuid first.
#include <cstring>

#include "ciphers/aes_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// Runs AES in ECB and CBC through the processor's AES instructions, eight blocks at a time where
// blocks do not depend on one another. The entry points copy the round keys into a local vector
// array, then pick unrolled code for 10, 12 or 14 rounds; ECB and CBC decryption finish the
// remaining blocks one by one. Decryption walks the array backwards and expects a schedule made
// for it, its middle keys already passed through the inverse column mix, because the decrypt round
// instruction mixes before it adds the key. A single CBC encryption chain is serial, so
// aesni_cbc_encrypt_chains interleaves eight separate chains instead.
#define VMK_AESNI __attribute__((target("aes,sse4.1")))

namespace vmk::ciphers {
namespace {

constexpr int k_lanes = 8;

// Copies rounds + 1 keys of four words each: 10 rounds read 44 words, 14 read 60 and fill the
// callers' k[15]. More than 14 would run past that array. The unaligned load means rk needs no
// 16-byte alignment.
VMK_AESNI inline void load_keys(__m128i* k, const uint32_t* rk, int rounds) {
    for (int i = 0; i <= rounds; ++i) k[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 4 * i));
}

// Does rounds - 1 full rounds and a last one without column mixing, which is why the final key
// goes to a different instruction.
VMK_AESNI inline __m128i enc1(const __m128i* k, int rounds, __m128i x) {
    x = _mm_xor_si128(x, k[0]);
    for (int r = 1; r < rounds; ++r) x = _mm_aesenc_si128(x, k[r]);
    return _mm_aesenclast_si128(x, k[rounds]);
}

// Takes the keys from k[rounds] down to k[0], so the decryption schedule is stored in encryption
// order.
VMK_AESNI inline __m128i dec1(const __m128i* k, int rounds, __m128i x) {
    x = _mm_xor_si128(x, k[rounds]);
    for (int r = rounds - 1; r > 0; --r) x = _mm_aesdec_si128(x, k[r]);
    return _mm_aesdeclast_si128(x, k[0]);
}

// Eight independent blocks at once hide the latency of the round instructions; the
// rounds are unrolled per key length so the blocks and keys stay in registers.
template <bool Decrypt, int Rounds>
VMK_AESNI inline void run8_rounds(const __m128i* k, __m128i* x) {
    __m128i x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3], x4 = x[4], x5 = x[5], x6 = x[6], x7 = x[7];
#define VMK_ALL8(op, key)                                                                            \
    x0 = op(x0, key), x1 = op(x1, key), x2 = op(x2, key), x3 = op(x3, key), x4 = op(x4, key),       \
    x5 = op(x5, key), x6 = op(x6, key), x7 = op(x7, key)
    // Decrypt is a template constant, so each instance needs just one of the branches.
    if (Decrypt) {
        VMK_ALL8(_mm_xor_si128, k[Rounds]);
#pragma GCC unroll 16
        for (int r = Rounds - 1; r > 0; --r) {
            const __m128i key = k[r];
            VMK_ALL8(_mm_aesdec_si128, key);
        }
        VMK_ALL8(_mm_aesdeclast_si128, k[0]);
    } else {
        VMK_ALL8(_mm_xor_si128, k[0]);
#pragma GCC unroll 16
        for (int r = 1; r < Rounds; ++r) {
            const __m128i key = k[r];
            VMK_ALL8(_mm_aesenc_si128, key);
        }
        VMK_ALL8(_mm_aesenclast_si128, k[Rounds]);
    }
#undef VMK_ALL8
    x[0] = x0, x[1] = x1, x[2] = x2, x[3] = x3, x[4] = x4, x[5] = x5, x[6] = x6, x[7] = x7;
}

template <bool Decrypt>
VMK_AESNI inline void run8(const __m128i* k, int rounds, __m128i* x) {
    // Anything other than 10 or 12 runs 14 rounds, so rounds has to be one of the three AES
    // counts: another small value would use keys that load_keys never filled.
    switch (rounds) {
        case 10: run8_rounds<Decrypt, 10>(k, x); break;
        case 12: run8_rounds<Decrypt, 12>(k, x); break;
        default: run8_rounds<Decrypt, 14>(k, x); break;
    }
}

template <bool Decrypt>
VMK_AESNI void ecb(const uint32_t* rk, int rounds, const uint8_t* in, uint8_t* out, size_t blocks) {
    __m128i k[15];
    load_keys(k, rk, rounds);
    size_t i = 0;
    // Nineteen blocks make two passes of eight and leave three for the single-block loop. All of x
    // is loaded before anything is stored, so out may equal in.
    for (; i + k_lanes <= blocks; i += k_lanes) {
        __m128i x[k_lanes];
        for (int j = 0; j < k_lanes; ++j) x[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * (i + j)));
        run8<Decrypt>(k, rounds, x);
        for (int j = 0; j < k_lanes; ++j) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * (i + j)), x[j]);
    }
    for (; i < blocks; ++i) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), Decrypt ? dec1(k, rounds, x) : enc1(k, rounds, x));
    }
}

}  // namespace

VMK_AESNI void aesni_ecb_encrypt(const uint32_t* rk, int rounds, const uint8_t* in, uint8_t* out, size_t blocks) {
    ecb<false>(rk, rounds, in, out, blocks);
}

VMK_AESNI void aesni_ecb_decrypt(const uint32_t* dk, int rounds, const uint8_t* in, uint8_t* out, size_t blocks) {
    ecb<true>(dk, rounds, in, out, blocks);
}

// CBC encryption is one chain of dependent blocks, so its speed is the latency of the rounds.
// The last round's key XOR is linear, so the XOR with the next plaintext block and the first
// round key folds into it: a second last round, off the chain, yields the ciphertext, and
// the chain waits on nothing but the round instructions.
template <int Rounds>
VMK_AESNI void cbc_encrypt_rounds(const __m128i* k, const uint8_t iv[16], const uint8_t* in, uint8_t* out,
                                  size_t blocks) {
    const __m128i fold = _mm_xor_si128(k[Rounds], k[0]);
    __m128i x = _mm_xor_si128(_mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv))),
                              k[0]);
    for (size_t i = 0;; ++i) {
#pragma GCC unroll 16
        for (int r = 1; r < Rounds; ++r) x = _mm_aesenc_si128(x, k[r]);
        // The ciphertext is derived from x without changing it, because the folded step below
        // still needs x.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), _mm_aesenclast_si128(x, k[Rounds]));
        // Tested before the next load, so nothing past the last input block is read.
        if (i + 1 == blocks) break;
        // Read after block i was stored: encrypting in place works, but out must not run ahead of
        // in.
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * (i + 1)));
        // With c the ciphertext just stored, this gives c ^ next ^ k[0], exactly the state from
        // which the next block starts its rounds.
        x = _mm_aesenclast_si128(x, _mm_xor_si128(fold, next));
    }
}

VMK_AESNI void aesni_cbc_encrypt(const uint32_t* rk, int rounds, const uint8_t iv[16], const uint8_t* in, uint8_t* out,
                                 size_t blocks) {
    // The loop handles a first block before it tests the count, so zero blocks must stop here.
    if (blocks == 0) return;
    __m128i k[15];
    load_keys(k, rk, rounds);
    switch (rounds) {
        case 10: cbc_encrypt_rounds<10>(k, iv, in, out, blocks); break;
        case 12: cbc_encrypt_rounds<12>(k, iv, in, out, blocks); break;
        default: cbc_encrypt_rounds<14>(k, iv, in, out, blocks); break;
    }
}

VMK_AESNI void aesni_cbc_decrypt(const uint32_t* dk, int rounds, const uint8_t iv[16], const uint8_t* in, uint8_t* out,
                                 size_t blocks) {
    __m128i k[15];
    load_keys(k, dk, rounds);
    // Holds the ciphertext just before the current group, which for the first group is the IV.
    __m128i chain = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
    size_t i = 0;
    for (; i + k_lanes <= blocks; i += k_lanes) {
        __m128i c[k_lanes], x[k_lanes];
        // c keeps the ciphertexts because run8 overwrites x and, in place, the stores overwrite
        // the input; block j still needs c[j - 1].
        for (int j = 0; j < k_lanes; ++j) x[j] = c[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * (i + j)));
        run8<true>(k, rounds, x);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), _mm_xor_si128(x[0], chain));
        for (int j = 1; j < k_lanes; ++j)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * (i + j)), _mm_xor_si128(x[j], c[j - 1]));
        // The eighth ciphertext links to the next group or to the single-block loop.
        chain = c[k_lanes - 1];
    }
    for (; i < blocks; ++i) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), _mm_xor_si128(dec1(k, rounds, c), chain));
        chain = c;
    }
}

// Encrypts in place the chains that fill whole groups of eight and returns how many it did; the
// rest stay untouched for the caller. With count 19 it returns 16. Chain n starts at data + n *
// stride and takes its IV from ivs + 16 * n.
VMK_AESNI size_t aesni_cbc_encrypt_chains(const uint32_t* rk, int rounds, uint8_t* data, size_t count,
                                          size_t chain_blocks, const uint8_t* ivs) {
    __m128i k[15];
    load_keys(k, rk, rounds);
    const size_t stride = 16 * chain_blocks;
    size_t done = 0;
    for (; done + k_lanes <= count; done += k_lanes) {
        uint8_t* base = data + done * stride;
        __m128i chain[k_lanes];
        for (int l = 0; l < k_lanes; ++l)
            chain[l] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ivs + 16 * (done + l)));
        // Step j handles block j of all eight chains, which are independent although each chain is
        // serial. With chain_blocks 32, block 2 of lane 3 lies at base + 1536 + 32.
        for (size_t j = 0; j < chain_blocks; ++j) {
            for (int l = 0; l < k_lanes; ++l)
                chain[l] = _mm_xor_si128(chain[l], _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + l * stride + 16 * j)));
            // Afterwards chain holds the ciphertexts, both the output and the XOR input of the
            // next step.
            run8<false>(k, rounds, chain);
            for (int l = 0; l < k_lanes; ++l)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(base + l * stride + 16 * j), chain[l]);
        }
    }
    return done;
}

}  // namespace vmk::ciphers

#else

namespace vmk::ciphers {
// Never called: the processor check fails on other architectures.
void aesni_ecb_encrypt(const uint32_t*, int, const uint8_t*, uint8_t*, size_t) {}
void aesni_ecb_decrypt(const uint32_t*, int, const uint8_t*, uint8_t*, size_t) {}
void aesni_cbc_encrypt(const uint32_t*, int, const uint8_t*, const uint8_t*, uint8_t*, size_t) {}
void aesni_cbc_decrypt(const uint32_t*, int, const uint8_t*, const uint8_t*, uint8_t*, size_t) {}
// Reports no chains done, which agrees with data being left alone.
size_t aesni_cbc_encrypt_chains(const uint32_t*, int, uint8_t*, size_t, size_t, const uint8_t*) { return 0; }
}  // namespace vmk::ciphers

#endif
