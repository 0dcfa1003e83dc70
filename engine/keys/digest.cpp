/*
 * Computes MD5 over data that may arrive in pieces, and wraps it in a one-call function for a
 * buffer already in memory. Input is cut into 64-byte blocks that are mixed into four state words,
 * and a tail too short for a block waits in the object for more data. Finishing sends the padding
 * and the length down the same path as the data, then erases the state. An object therefore gives
 * one digest, and the next message needs a new one.
 */
#include "engine/keys/digest.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

namespace vmk {

namespace {

constexpr uint32_t k_t[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr int k_shift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                             5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                             4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                             6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Needs n from 1 to 31, since a shift by 32 is undefined; k_shift stays within 4 to 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

C_MD5::C_MD5() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, bit_count_(0), buffer_{}, buffered_(0) {}

C_MD5::~C_MD5() { wipe(); }

// Leaves zeros, not the constructor's starting words, so hashing on after this would not give MD5.
void C_MD5::wipe() {
    OPENSSL_cleanse(state_, sizeof state_);
    OPENSSL_cleanse(buffer_, sizeof buffer_);
    bit_count_ = 0;
    buffered_ = 0;
}

void C_MD5::block(const uint8_t* p) {
    uint32_t m[16];
    // Words are built byte by byte, so neither host byte order nor the alignment of p matters.
    for (int i = 0; i < 16; ++i)
        m[i] = static_cast<uint32_t>(p[4 * i]) | (static_cast<uint32_t>(p[4 * i + 1]) << 8) |
               (static_cast<uint32_t>(p[4 * i + 2]) << 16) | (static_cast<uint32_t>(p[4 * i + 3]) << 24);
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // Each round reads all 16 words in its own order: here i = 16, 17, 18 gives g = 1, 6,
            // 11.
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + k_t[i] + m[g], k_shift[i]);
        a = t;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    OPENSSL_cleanse(m, sizeof m);
}

void C_MD5::update(const void* data, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    bit_count_ += static_cast<uint64_t>(length) * 8;
    if (buffered_ > 0) {
        // With 60 bytes waiting and 100 arriving, 4 complete the block, 64 are hashed straight
        // from p and 32 are kept.
        size_t take = std::min(length, sizeof buffer_ - buffered_);
        std::memcpy(buffer_ + buffered_, p, take);
        buffered_ += take;
        p += take;
        length -= take;
        // Between calls buffered_ stays below 64, which the subtraction in final relies on.
        if (buffered_ < sizeof buffer_) return;
        block(buffer_);
        buffered_ = 0;
    }
    for (; length >= 64; p += 64, length -= 64) block(p);
    if (length > 0) {
        std::memcpy(buffer_, p, length);
        buffered_ = length;
    }
}

void C_MD5::final(uint8_t digest[MD5_DIGEST_BYTES]) {
    // Taken first, because update also counts the padding.
    const uint64_t bits = bit_count_;
    static const uint8_t pad[64] = {0x80};
    // Pads to 56 modulo 64, always by at least one byte: 55 waiting bytes take 1, 56 take 64.
    const size_t pad_length = (buffered_ < 56) ? 56 - buffered_ : 120 - buffered_;
    update(pad, pad_length);
    uint8_t length_bytes[8];
    for (int i = 0; i < 8; ++i) length_bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
    // These 8 bytes fill the last block exactly, so update hashes it and nothing stays waiting.
    update(length_bytes, 8);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(state_[i] >> (8 * j));
    wipe();
}

}  // namespace vmk

void hash_buffer(void* out, size_t out_length, const void* data, size_t data_length) {
    vmk::C_MD5 md5;
    md5.update(data, data_length);
    uint8_t digest[vmk::MD5_DIGEST_BYTES];
    md5.final(digest);
    std::memcpy(out, digest, std::min(out_length, vmk::MD5_DIGEST_BYTES));
    // The local copy holds all 16 bytes even when the caller took fewer.
    OPENSSL_cleanse(digest, sizeof digest);
}
