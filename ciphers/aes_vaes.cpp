// CBC decryption with the wide vector AES instructions: two blocks per instruction on 256-bit
// registers (AVX2), four on 512-bit registers (AVX-512). Each width is compiled with its own
// target attribute from one body, so no wide instruction can reach code that runs on a
// processor without it; the caller checks the processor and the system's register state.
#include "ciphers/aes_internal.h"

#if defined(__x86_64__)
// GCC 12 reports its own _mm512_undefined_epi32 placeholder as uninitialized once the
// intrinsics are inlined here; the placeholder is never read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

namespace vmk::ciphers {

namespace vaes256 {

#define VMK_VAES __attribute__((target("aes,vaes,avx2")))

struct V {
    using R = __m256i;
    static constexpr size_t W = 2;
    VMK_VAES static R bcast(const void* p) { return _mm256_broadcastsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(p))); }
    VMK_VAES static R load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    VMK_VAES static void store(uint8_t* p, R x) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), x); }
    VMK_VAES static R xor_(R a, R b) { return _mm256_xor_si256(a, b); }
    VMK_VAES static R dec(R x, R k) { return _mm256_aesdec_epi128(x, k); }
    VMK_VAES static R declast(R x, R k) { return _mm256_aesdeclast_epi128(x, k); }
    VMK_VAES static R carry(R prev, R cur) { return _mm256_permute2x128_si256(prev, cur, 0x21); }
    VMK_VAES static __m128i last(R x) { return _mm256_extracti128_si256(x, 1); }
};

#include "ciphers/aes_vaes_body.inc"

#undef VMK_VAES

}  // namespace vaes256

namespace vaes512 {

#define VMK_VAES __attribute__((target("aes,vaes,avx2,avx512f")))

struct V {
    using R = __m512i;
    static constexpr size_t W = 4;
    VMK_VAES static R bcast(const void* p) { return _mm512_broadcast_i32x4(_mm_loadu_si128(static_cast<const __m128i*>(p))); }
    VMK_VAES static R load(const uint8_t* p) { return _mm512_loadu_si512(p); }
    VMK_VAES static void store(uint8_t* p, R x) { _mm512_storeu_si512(p, x); }
    VMK_VAES static R xor_(R a, R b) { return _mm512_xor_si512(a, b); }
    VMK_VAES static R dec(R x, R k) { return _mm512_aesdec_epi128(x, k); }
    VMK_VAES static R declast(R x, R k) { return _mm512_aesdeclast_epi128(x, k); }
    // Quadwords 6 and 7 of prev, then 0 to 5 of cur.
    VMK_VAES static R carry(R prev, R cur) { return _mm512_alignr_epi64(cur, prev, 6); }
    VMK_VAES static __m128i last(R x) { return _mm512_extracti32x4_epi32(x, 3); }
};

#include "ciphers/aes_vaes_body.inc"

#undef VMK_VAES

}  // namespace vaes512

void vaes256_cbc_decrypt(const uint32_t* dk, int rounds, const uint8_t* ivs, const uint8_t* in, uint8_t* out,
                         size_t count, size_t chain_blocks) {
    vaes256::cbc_decrypt(dk, rounds, ivs, in, out, count, chain_blocks);
}

void vaes512_cbc_decrypt(const uint32_t* dk, int rounds, const uint8_t* ivs, const uint8_t* in, uint8_t* out,
                         size_t count, size_t chain_blocks) {
    vaes512::cbc_decrypt(dk, rounds, ivs, in, out, count, chain_blocks);
}

}  // namespace vmk::ciphers

#else

namespace vmk::ciphers {
// Never called: the processor check fails on other architectures.
void vaes256_cbc_decrypt(const uint32_t*, int, const uint8_t*, const uint8_t*, uint8_t*, size_t, size_t) {}
void vaes512_cbc_decrypt(const uint32_t*, int, const uint8_t*, const uint8_t*, uint8_t*, size_t, size_t) {}
}  // namespace vmk::ciphers

#endif
