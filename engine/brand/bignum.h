// C_BIGNUM: the non-negative multi-precision integer of the recovery key math. Values are
// arrays of 32-bit words, least significant first, that grow as needed and are wiped
// whenever their memory is given back, since they hold Diffie-Hellman secrets.
// Modular exponentiation is OpenSSL's; everything else is plain word arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>

class C_BIGNUM {
public:
    static constexpr size_t k_initial_words = 100;

    C_BIGNUM();
    explicit C_BIGNUM(uint32_t word);
    explicit C_BIGNUM(const char* text);
    C_BIGNUM(const C_BIGNUM& other);
    C_BIGNUM& operator=(const C_BIGNUM& other);
    ~C_BIGNUM();

    void set_word(uint32_t word);
    // "0x" or "0X" and hexadecimal digits, or decimal digits; parsing stops at the first
    // other character (so "0xG" is 0).
    void set_text(const char* text);
    void set_bytes_le(const uint8_t* bytes, size_t n);
    void set_bytes_be(const uint8_t* bytes, size_t n);
    // Zero-extended into n bytes; false (out untouched) when n is below 4 x the used words.
    bool get_bytes_le(uint8_t* out, size_t n) const;
    bool get_bytes_be(uint8_t* out, size_t n) const;

    void add_word(uint32_t word);
    void add(const C_BIGNUM& other);
    // The absolute difference.
    void sub_word(uint32_t word);
    void sub(const C_BIGNUM& other);
    void mul_word(uint32_t word);
    // The quotient replaces the value; the remainder goes to remainder when given. A zero
    // divisor gives false and leaves both 0.
    bool divide(const C_BIGNUM& divisor, C_BIGNUM* remainder);
    bool mod(const C_BIGNUM& modulus);
    void shift_left(unsigned bits);

    bool less_than(const C_BIGNUM& other) const { return compare(other) < 0; }
    bool greater_than(const C_BIGNUM& other) const { return compare(other) > 0; }
    bool equals(const C_BIGNUM& other) const { return compare(other) == 0; }
    bool is_zero() const { return used_ == 1 && words_[0] == 0; }

    // base^exponent mod modulus. The exponent is treated as a secret: an odd modulus takes
    // OpenSSL's constant-time path. False (value 0) for a zero modulus or a failure.
    bool mod_exp(const C_BIGNUM& base, const C_BIGNUM& exponent, const C_BIGNUM& modulus);

    size_t used_words() const { return used_; }
    size_t capacity() const { return capacity_; }
    uint32_t word(size_t i) const { return i < used_ ? words_[i] : 0; }
    size_t bit_count() const;

private:
    int compare(const C_BIGNUM& other) const;
    void reserve(size_t words);
    void trim();

    uint32_t* words_ = nullptr;
    size_t capacity_ = 0;
    size_t used_ = 1;
};
