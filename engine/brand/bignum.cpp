/*
 * Does unsigned arithmetic in place on arrays of 32-bit words and hands modular exponentiation to
 * OpenSSL. An operation first calls reserve() for the words it may write, then fills them and
 * calls trim(), so the top used word is nonzero unless the value is 0. compare(), is_zero() and
 * bit_count() depend on that form. Words above used_ are kept zero, so no part of an earlier,
 * longer value lingers there. Scratch space and OpenSSL copies get wiping owners, because the
 * numbers may be secrets and the functions return early in several places.
 */
#include "engine/brand/bignum.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "engine/common/hex.h"

namespace {

// Scratch words that may hold secret material: wiped before they are freed.
class C_WIPED_WORDS {
public:
    // The size is fixed here and nothing can grow the vector later, so it never reallocates and
    // leaves an unwiped copy behind.
    explicit C_WIPED_WORDS(size_t n) : words_(n, 0) {}
    ~C_WIPED_WORDS() {
        if (!words_.empty()) OPENSSL_cleanse(words_.data(), words_.size() * sizeof(uint32_t));
    }
    uint32_t& operator[](size_t i) { return words_[i]; }
    uint32_t* data() { return words_.data(); }

private:
    std::vector<uint32_t> words_;
};

// Holds numbers as bytes on their way to and from OpenSSL, with the same fixed size and wipe as
// the word version.
class C_WIPED_BYTES {
public:
    explicit C_WIPED_BYTES(size_t n) : bytes_(n, 0) {}
    ~C_WIPED_BYTES() {
        if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    }
    uint8_t* data() { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
};

// BN_clear_free zeroes the number before freeing it, so the operands and the result in mod_exp()
// are wiped on every way out.
struct BN_FREE {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct BN_CTX_FREE {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};

// A big-endian copy of the used words, as OpenSSL takes its numbers.
BIGNUM* to_openssl(const C_BIGNUM& value, bool secret) {
    // Whole words are copied, so n is exactly what get_bytes_be() demands and the call cannot
    // fail. Zero becomes four zero bytes, which BN_bin2bn reads as 0.
    const size_t n = value.used_words() * 4;
    C_WIPED_BYTES bytes(n);
    value.get_bytes_be(bytes.data(), n);
    BIGNUM* bn = secret ? BN_secure_new() : BN_new();
    if (bn == nullptr) return nullptr;
    if (BN_bin2bn(bytes.data(), static_cast<int>(n), bn) == nullptr) {
        BN_clear_free(bn);
        return nullptr;
    }
    // The flag makes OpenSSL choose constant-time code for this number. It is set after the value
    // is loaded, and the caller then owns the result.
    if (secret) BN_set_flags(bn, BN_FLG_CONSTTIME);
    return bn;
}

}  // namespace

// Zero is one used word holding 0: used_ starts at 1 and reserve() hands out zeroed memory. The
// other constructors delegate here so that words_ is valid before they touch it.
C_BIGNUM::C_BIGNUM() { reserve(k_initial_words); }

C_BIGNUM::C_BIGNUM(uint32_t word) : C_BIGNUM() { words_[0] = word; }

C_BIGNUM::C_BIGNUM(const char* text) : C_BIGNUM() { set_text(text); }

C_BIGNUM::C_BIGNUM(const C_BIGNUM& other) : C_BIGNUM() { *this = other; }

C_BIGNUM& C_BIGNUM::operator=(const C_BIGNUM& other) {
    if (this == &other) return *this;
    reserve(other.used_);
    std::memcpy(words_, other.words_, other.used_ * sizeof(uint32_t));
    // When the old value was longer, its surplus words are wiped. Going from 5 used words to 2
    // clears words 2 to 4.
    if (used_ > other.used_) OPENSSL_cleanse(words_ + other.used_, (used_ - other.used_) * sizeof(uint32_t));
    used_ = other.used_;
    return *this;
}

C_BIGNUM::~C_BIGNUM() {
    OPENSSL_cleanse(words_, capacity_ * sizeof(uint32_t));
    delete[] words_;
}

// Ensures room for the given number of words and never shrinks. The first block has at least
// k_initial_words; a later one gets three spare words, so reserve(101) on a fresh number gives a
// capacity of 104. Pointers into words_ are invalid after a growth.
void C_BIGNUM::reserve(size_t words) {
    if (words <= capacity_) return;
    const size_t capacity = capacity_ == 0 ? std::max(words, k_initial_words) : words + 3;
    auto* grown = new uint32_t[capacity]();
    if (words_ != nullptr) {
        std::memcpy(grown, words_, capacity_ * sizeof(uint32_t));
        // The old block is wiped by hand because delete[] would return it to the heap with the
        // value still in it.
        OPENSSL_cleanse(words_, capacity_ * sizeof(uint32_t));
        delete[] words_;
    }
    words_ = grown;
    capacity_ = capacity;
}

// Drops zero words from the top but keeps one, since zero is represented by a single zero word.
void C_BIGNUM::trim() {
    while (used_ > 1 && words_[used_ - 1] == 0) --used_;
}

// With both values trimmed, the one with more words is larger. At equal length the most
// significant differing word decides, so the scan runs from the top down.
int C_BIGNUM::compare(const C_BIGNUM& other) const {
    if (used_ != other.used_) return used_ < other.used_ ? -1 : 1;
    for (size_t i = used_; i-- > 0;) {
        if (words_[i] != other.words_[i]) return words_[i] < other.words_[i] ? -1 : 1;
    }
    return 0;
}

size_t C_BIGNUM::bit_count() const {
    if (is_zero()) return 0;
    // Full words below the top one count 32 bits each. For 0x100 there is one word with 23 leading
    // zeros, giving 0 + 9 = 9 bits.
    return (used_ - 1) * 32 + (32 - static_cast<size_t>(std::countl_zero(words_[used_ - 1])));
}

void C_BIGNUM::set_word(uint32_t word) {
    OPENSSL_cleanse(words_, used_ * sizeof(uint32_t));
    words_[0] = word;
    used_ = 1;
}

void C_BIGNUM::set_text(const char* text) {
    set_word(0);
    if (text == nullptr) return;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        // Each digit multiplies the value by 16 and adds itself: "0x1F" goes 0, 1, 16 + 15 = 31.
        // The terminator is no hexadecimal digit, so it ends the loop as well.
        for (const char* p = text + 2;; ++p) {
            const int digit = hex_digit_checked(*p);
            if (digit < 0) break;
            shift_left(4);
            add_word(static_cast<uint32_t>(digit));
        }
        return;
    }
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
        mul_word(10);
        add_word(static_cast<uint32_t>(*p - '0'));
    }
}

void C_BIGNUM::set_bytes_le(const uint8_t* bytes, size_t n) {
    const size_t words = std::max<size_t>(1, (n + 3) / 4);
    reserve(words);
    // The loop below ORs bytes into place, so every target word has to be zero first. The larger
    // of the two counts also clears a longer old value. An n of 0 leaves one zero word.
    OPENSSL_cleanse(words_, std::max(used_, words) * sizeof(uint32_t));
    for (size_t i = 0; i < n; ++i) words_[i / 4] |= static_cast<uint32_t>(bytes[i]) << (8 * (i % 4));
    used_ = words;
    trim();
}

void C_BIGNUM::set_bytes_be(const uint8_t* bytes, size_t n) {
    const size_t words = std::max<size_t>(1, (n + 3) / 4);
    reserve(words);
    OPENSSL_cleanse(words_, std::max(used_, words) * sizeof(uint32_t));
    for (size_t i = 0; i < n; ++i) {
        // With n = 5, bytes[0] has k = 4 and lands in the low byte of word 1, while bytes[4] has k
        // = 0 and is the low byte of word 0.
        const size_t k = n - 1 - i;  // significance of bytes[i]
        words_[k / 4] |= static_cast<uint32_t>(bytes[i]) << (8 * (k % 4));
    }
    used_ = words;
    trim();
}

// Works in whole words, so even the value 5 needs n of at least 4; with n = 8 it gives 05 followed
// by seven zero bytes.
bool C_BIGNUM::get_bytes_le(uint8_t* out, size_t n) const {
    if (n < used_ * 4) return false;
    std::memset(out, 0, n);
    for (size_t i = 0; i < used_ * 4; ++i) out[i] = static_cast<uint8_t>(words_[i / 4] >> (8 * (i % 4)));
    return true;
}

bool C_BIGNUM::get_bytes_be(uint8_t* out, size_t n) const {
    if (n < used_ * 4) return false;
    std::memset(out, 0, n);
    for (size_t i = 0; i < used_ * 4; ++i) out[n - 1 - i] = static_cast<uint8_t>(words_[i / 4] >> (8 * (i % 4)));
    return true;
}

void C_BIGNUM::add_word(uint32_t word) {
    C_BIGNUM other(word);
    add(other);
}

// Each word of both numbers is read before the result word is stored, so a number may be added to
// itself. The extra word takes the last carry, and trim() drops it when it is 0.
void C_BIGNUM::add(const C_BIGNUM& other) {
    const size_t n = std::max(used_, other.used_);
    reserve(n + 1);
    uint64_t carry = 0;
    for (size_t i = 0; i < n; ++i) {
        carry += static_cast<uint64_t>(i < used_ ? words_[i] : 0) + other.word(i);
        words_[i] = static_cast<uint32_t>(carry);
        carry >>= 32;
    }
    words_[n] = static_cast<uint32_t>(carry);
    used_ = n + 1;
    trim();
}

void C_BIGNUM::sub_word(uint32_t word) {
    C_BIGNUM other(word);
    sub(other);
}

void C_BIGNUM::sub(const C_BIGNUM& other) {
    // Larger minus smaller, whichever this is.
    const bool swap = less_than(other);
    const C_BIGNUM& big = swap ? other : *this;
    const C_BIGNUM& small = swap ? *this : other;
    const size_t n = big.used_;
    // The result is built apart from both operands, since either of them may be this number.
    C_WIPED_WORDS result(n);
    int64_t borrow = 0;
    for (size_t i = 0; i < n; ++i) {
        // A negative t borrows 2^32 from the next word: 0 - 1 gives t = -1, stores 0xFFFFFFFF and
        // passes on a borrow of 1. As big is not below small, no borrow is left at the end.
        int64_t t = static_cast<int64_t>(big.words_[i]) - small.word(i) - borrow;
        borrow = t < 0 ? 1 : 0;
        result[i] = static_cast<uint32_t>(t + (borrow << 32));
    }
    reserve(n);
    if (used_ > n) OPENSSL_cleanse(words_ + n, (used_ - n) * sizeof(uint32_t));
    std::memcpy(words_, result.data(), n * sizeof(uint32_t));
    used_ = n;
    trim();
}

void C_BIGNUM::mul_word(uint32_t word) {
    reserve(used_ + 1);
    uint64_t carry = 0;
    for (size_t i = 0; i < used_; ++i) {
        // The largest product plus the largest carry, (2^32 - 1)^2 + 2^32 - 1, still fits 64 bits.
        carry += static_cast<uint64_t>(words_[i]) * word;
        words_[i] = static_cast<uint32_t>(carry);
        carry >>= 32;
    }
    words_[used_] = static_cast<uint32_t>(carry);
    ++used_;
    trim();
}

void C_BIGNUM::shift_left(unsigned bits) {
    if (is_zero()) return;
    const size_t words = bits / 32;
    const unsigned rest = bits % 32;
    reserve(used_ + words + 1);
    words_[used_ + words] = 0;
    // Runs from the top word down, because the moved words may land on ones not yet read. Shifting
    // 0x80000001 by 4 gives words 0x00000010 and 0x8.
    for (size_t i = used_; i-- > 0;) {
        const uint32_t w = words_[i];
        // Skipped for whole-word shifts, since shifting a 32-bit value by 32 is undefined in C++.
        if (rest != 0) words_[i + words + 1] |= w >> (32 - rest);
        words_[i + words] = w << rest;
    }
    for (size_t i = 0; i < words; ++i) words_[i] = 0;
    // The word above the moved ones was cleared before the loop wrote into it.
    used_ += words + 1;
    trim();
}

// The remainder must be a different number from this one, because the quotient is stored here last
// and would overwrite it.
bool C_BIGNUM::divide(const C_BIGNUM& divisor, C_BIGNUM* remainder) {
    if (divisor.is_zero()) {
        set_word(0);
        if (remainder) remainder->set_word(0);
        return false;
    }
    // Besides being a short cut, this guarantees m >= n below, so the quotient length m - n + 1
    // cannot wrap.
    if (less_than(divisor)) {
        if (remainder) *remainder = *this;
        set_word(0);
        return true;
    }
    const size_t m = used_;
    const size_t n = divisor.used_;
    C_WIPED_WORDS quotient(m - n + 1);
    // One-word divisors take plain long division, as the general method reads two divisor words.
    // The running remainder stays below v, so each quotient digit fits 32 bits: 2^32 / 10 gives 0
    // and remainder 1, then 429496729 and remainder 6.
    if (n == 1) {
        const uint64_t v = divisor.words_[0];
        uint64_t r = 0;
        for (size_t j = m; j-- > 0;) {
            const uint64_t num = (r << 32) | words_[j];
            quotient[j] = static_cast<uint32_t>(num / v);
            r = num % v;
        }
        if (remainder) remainder->set_word(static_cast<uint32_t>(r));
    } else {
        // Knuth's algorithm D: normalise so the divisor's top bit is set, then find each
        // quotient word from the top two words, correcting the estimate at most twice.
        const unsigned s = static_cast<unsigned>(std::countl_zero(divisor.words_[n - 1]));
        C_WIPED_WORDS vn(n);
        // One word longer than the dividend, to catch the bits that normalising shifts out of its
        // top. The tests of s avoid an undefined shift by 32 when no normalising is needed.
        C_WIPED_WORDS un(m + 1);
        for (size_t i = n - 1; i > 0; --i)
            vn[i] = (divisor.words_[i] << s) | (s ? divisor.words_[i - 1] >> (32 - s) : 0);
        vn[0] = divisor.words_[0] << s;
        un[m] = s ? words_[m - 1] >> (32 - s) : 0;
        for (size_t i = m - 1; i > 0; --i) un[i] = (words_[i] << s) | (s ? words_[i - 1] >> (32 - s) : 0);
        un[0] = words_[0] << s;
        constexpr uint64_t b = 1ull << 32;
        for (size_t j = m - n + 1; j-- > 0;) {
            const uint64_t num = (static_cast<uint64_t>(un[j + n]) << 32) | un[j + n - 1];
            uint64_t qhat = num / vn[n - 1];
            uint64_t rhat = num % vn[n - 1];
            // Testing qhat >= b first keeps the product within 64 bits. Once rhat reaches 2^32 the
            // estimate cannot be too large by this test, and rhat << 32 would overflow, so the
            // loop stops.
            while (qhat >= b || qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2])) {
                --qhat;
                rhat += vn[n - 1];
                if (rhat >= b) break;
            }
            int64_t k = 0;
            int64_t t = 0;
            for (size_t i = 0; i < n; ++i) {
                const uint64_t p = qhat * vn[i];
                // Only the low 32 bits of t are stored; t >> 32 is 0 or negative and moves the
                // borrow into k for the next word.
                t = static_cast<int64_t>(un[i + j]) - k - static_cast<int64_t>(p & 0xFFFFFFFFu);
                un[i + j] = static_cast<uint32_t>(t);
                k = static_cast<int64_t>(p >> 32) - (t >> 32);
            }
            t = static_cast<int64_t>(un[j + n]) - k;
            un[j + n] = static_cast<uint32_t>(t);
            quotient[j] = static_cast<uint32_t>(qhat);
            if (t < 0) {
                // The estimate was one too large: add the divisor back.
                quotient[j] = quotient[j] - 1;
                uint64_t carry = 0;
                for (size_t i = 0; i < n; ++i) {
                    carry += static_cast<uint64_t>(un[i + j]) + vn[i];
                    un[i + j] = static_cast<uint32_t>(carry);
                    carry >>= 32;
                }
                un[j + n] = static_cast<uint32_t>(un[j + n] + carry);
            }
        }
        // What is left in un is the remainder still multiplied by 2^s, so it is shifted back down.
        // Reading un[i + 1] at the last i is in range because un has m + 1 words.
        if (remainder) {
            remainder->reserve(n);
            OPENSSL_cleanse(remainder->words_, remainder->used_ * sizeof(uint32_t));
            for (size_t i = 0; i < n; ++i)
                remainder->words_[i] = (un[i] >> s) | (s ? un[i + 1] << (32 - s) : 0);
            remainder->used_ = n;
            remainder->trim();
        }
    }
    OPENSSL_cleanse(words_, used_ * sizeof(uint32_t));
    std::memcpy(words_, quotient.data(), (m - n + 1) * sizeof(uint32_t));
    used_ = m - n + 1;
    trim();
    return true;
}

// Divides into a local remainder and then replaces the value with it, dropping the quotient. A
// zero modulus gives false and the value 0.
bool C_BIGNUM::mod(const C_BIGNUM& modulus) {
    C_BIGNUM remainder;
    const bool ok = divide(modulus, &remainder);
    *this = remainder;
    return ok;
}

bool C_BIGNUM::mod_exp(const C_BIGNUM& base, const C_BIGNUM& exponent, const C_BIGNUM& modulus) {
    if (modulus.is_zero()) {
        set_word(0);
        return false;
    }
    std::unique_ptr<BN_CTX, BN_CTX_FREE> ctx(BN_CTX_secure_new());
    // The constant-time path needs an odd modulus; the groups of the recovery schemes all
    // have odd primes. OpenSSL refuses an even modulus for operands marked constant-time.
    const bool odd = (modulus.word(0) & 1) != 0;
    // All operands are copied before this number is written, so it may itself be the base, the
    // exponent or the modulus. The modulus is treated as public.
    std::unique_ptr<BIGNUM, BN_FREE> b(to_openssl(base, odd));
    std::unique_ptr<BIGNUM, BN_FREE> e(to_openssl(exponent, odd));
    std::unique_ptr<BIGNUM, BN_FREE> m(to_openssl(modulus, false));
    std::unique_ptr<BIGNUM, BN_FREE> r(BN_secure_new());
    bool ok = ctx && b && e && m && r;
    if (ok) {
        if (odd) {
            // The base is first brought into the range 0 to m - 1, so a base larger than the
            // modulus is accepted.
            ok = BN_nnmod(b.get(), b.get(), m.get(), ctx.get()) == 1 &&
                 BN_mod_exp_mont_consttime(r.get(), b.get(), e.get(), m.get(), ctx.get(), nullptr) == 1;
        } else {
            ok = BN_mod_exp(r.get(), b.get(), e.get(), m.get(), ctx.get()) == 1;
        }
    }
    if (!ok) {
        set_word(0);
        return false;
    }
    // Rounds the result up to whole words, at least one: 33 bits need 8 bytes, and a result of 0
    // still takes 4.
    const size_t n = std::max<size_t>(4, (static_cast<size_t>(BN_num_bits(r.get())) + 31) / 32 * 4);
    C_WIPED_BYTES bytes(n);
    BN_bn2binpad(r.get(), bytes.data(), static_cast<int>(n));
    set_bytes_be(bytes.data(), n);
    return true;
}
