// C_BIGNUM checked against OpenSSL's BN on random operands of up to 130 words (past the
// initial 100, so growth is exercised), plus the cases where word arithmetic goes wrong:
// borrows and carries across every word, divisors whose top word forces the quotient
// estimate to be corrected, and the texts.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include <openssl/bn.h>

#include "engine/brand/bignum.h"

namespace {

struct BN_DELETE {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using BN_PTR = std::unique_ptr<BIGNUM, BN_DELETE>;

BN_PTR to_bn(const C_BIGNUM& v) {
    std::vector<uint8_t> bytes(v.used_words() * 4);
    EXPECT_TRUE(v.get_bytes_le(bytes.data(), bytes.size()));
    return BN_PTR(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

bool same(const C_BIGNUM& v, const BIGNUM* b) {
    BN_PTR mine = to_bn(v);
    if (BN_cmp(mine.get(), b) != 0) return false;
    // Leading zero words are always dropped.
    const size_t words = BN_is_zero(b) ? 1 : (static_cast<size_t>(BN_num_bits(b)) + 31) / 32;
    return v.used_words() == words;
}

class BigNumber : public ::testing::Test {
protected:
    std::mt19937_64 rng{20261215};

    // Random words, often with runs of all-ones or zeros so carries and borrows travel far.
    C_BIGNUM random_value(size_t max_words) {
        const size_t n = 1 + rng() % max_words;
        std::vector<uint8_t> bytes(n * 4);
        const int shape = static_cast<int>(rng() % 4);
        for (auto& b : bytes) b = shape == 0 ? 0xFF : shape == 1 ? static_cast<uint8_t>(rng() % 2 ? 0 : 0xFF)
                                                                 : static_cast<uint8_t>(rng());
        C_BIGNUM v;
        v.set_bytes_le(bytes.data(), bytes.size());
        return v;
    }
    BN_CTX* ctx = BN_CTX_new();
    ~BigNumber() override { BN_CTX_free(ctx); }
};

TEST_F(BigNumber, ArithmeticMatchesOpenSsl) {
    for (int round = 0; round < 400; ++round) {
        const C_BIGNUM a = random_value(130);
        const C_BIGNUM b = random_value(130);
        BN_PTR A = to_bn(a), B = to_bn(b), R(BN_new()), Q(BN_new());
        const uint32_t w = static_cast<uint32_t>(rng());

        C_BIGNUM sum(a);
        sum.add(b);
        BN_add(R.get(), A.get(), B.get());
        EXPECT_TRUE(same(sum, R.get())) << "add, round " << round;

        C_BIGNUM diff(a);
        diff.sub(b);
        BN_sub(R.get(), A.get(), B.get());
        BN_set_negative(R.get(), 0);
        EXPECT_TRUE(same(diff, R.get())) << "sub, round " << round;

        C_BIGNUM product(a);
        product.mul_word(w);
        BN_copy(R.get(), A.get());
        BN_mul_word(R.get(), w);
        EXPECT_TRUE(same(product, R.get())) << "mul_word, round " << round;

        C_BIGNUM plus(a);
        plus.add_word(w);
        BN_copy(R.get(), A.get());
        BN_add_word(R.get(), w);
        EXPECT_TRUE(same(plus, R.get())) << "add_word, round " << round;

        const unsigned bits = static_cast<unsigned>(rng() % 200);
        C_BIGNUM shifted(a);
        shifted.shift_left(bits);
        BN_lshift(R.get(), A.get(), static_cast<int>(bits));
        EXPECT_TRUE(same(shifted, R.get())) << "shift_left " << bits << ", round " << round;

        EXPECT_EQ(a.less_than(b), BN_cmp(A.get(), B.get()) < 0);
        EXPECT_EQ(a.greater_than(b), BN_cmp(A.get(), B.get()) > 0);

        if (!b.is_zero()) {
            C_BIGNUM quotient(a), remainder;
            ASSERT_TRUE(quotient.divide(b, &remainder));
            BN_div(Q.get(), R.get(), A.get(), B.get(), ctx);
            EXPECT_TRUE(same(quotient, Q.get())) << "divide, round " << round;
            EXPECT_TRUE(same(remainder, R.get())) << "remainder, round " << round;
            C_BIGNUM m(a);
            m.mod(b);
            EXPECT_TRUE(same(m, R.get())) << "mod, round " << round;
        }
    }
}

// Divisors whose top word is small or all ones, and dividends that are a multiple of the
// divisor plus or minus one: the cases where the estimated quotient word is too large and
// the add-back step runs.
TEST_F(BigNumber, DivisionAtQuotientEstimateEdges) {
    const char* divisors[] = {
        "0x1", "0xFFFFFFFF", "0x100000000", "0x1FFFFFFFF", "0xFFFFFFFFFFFFFFFFFFFFFFFF",
        "0x800000000000000000000001", "0x80000000FFFFFFFF00000000",
        "0xFFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1FFFFFFFFFFFFFFFF",
    };
    for (const char* text : divisors) {
        const C_BIGNUM d(text);
        for (int k = 0; k < 50; ++k) {
            C_BIGNUM q = random_value(60);
            C_BIGNUM a(q);
            // a = q * d (+/- 1) through shifts and word products, independent of divide.
            C_BIGNUM prod;
            for (size_t i = d.used_words(); i-- > 0;) {
                prod.shift_left(32);
                C_BIGNUM part(q);
                part.mul_word(d.word(i));
                prod.add(part);
            }
            a = prod;
            if (k % 3 == 1) a.add_word(1);
            if (k % 3 == 2 && !a.is_zero()) a.sub_word(1);
            BN_PTR A = to_bn(a), D = to_bn(d), Q(BN_new()), R(BN_new());
            BN_div(Q.get(), R.get(), A.get(), D.get(), ctx);
            C_BIGNUM quotient(a), remainder;
            ASSERT_TRUE(quotient.divide(d, &remainder));
            EXPECT_TRUE(same(quotient, Q.get())) << text << " k " << k;
            EXPECT_TRUE(same(remainder, R.get())) << text << " k " << k;
        }
    }
}

TEST_F(BigNumber, ModularExponentiationMatchesOpenSsl) {
    for (int round = 0; round < 60; ++round) {
        const C_BIGNUM base = random_value(130);
        const C_BIGNUM exponent = random_value(40);
        C_BIGNUM modulus = random_value(64);
        if (round % 2 == 0) modulus.mul_word(2);  // even moduli take the other path
        if (modulus.is_zero()) modulus.set_word(7);
        BN_PTR B = to_bn(base), E = to_bn(exponent), M = to_bn(modulus), R(BN_new());
        BN_mod_exp(R.get(), B.get(), E.get(), M.get(), ctx);
        C_BIGNUM r;
        ASSERT_TRUE(r.mod_exp(base, exponent, modulus));
        EXPECT_TRUE(same(r, R.get())) << "round " << round;
        // The result may be one of the operands.
        C_BIGNUM in_place(base);
        ASSERT_TRUE(in_place.mod_exp(in_place, exponent, modulus));
        EXPECT_TRUE(same(in_place, R.get())) << "in place, round " << round;
    }
    C_BIGNUM r(5u);
    EXPECT_FALSE(r.mod_exp(C_BIGNUM(3u), C_BIGNUM(4u), C_BIGNUM(0u)));
    EXPECT_TRUE(r.is_zero());
    ASSERT_TRUE(r.mod_exp(C_BIGNUM(3u), C_BIGNUM(0u), C_BIGNUM(1u)));
    EXPECT_TRUE(r.is_zero());
}

TEST_F(BigNumber, TextsBytesAndLimits) {
    struct {
        const char* text;
        const char* hex;  // as OpenSSL prints it
    } cases[] = {
        {"0x1F", "1F"}, {"31", "1F"}, {"0X1f", "1F"}, {"0xG", "0"}, {"0x", "0"}, {"", "0"},
        {"12ab", "C"}, {"0x12z34", "12"}, {"-5", "0"},
        {"340282366920938463463374607431768211456", "0100000000000000000000000000000000"},
        {"0x000000000000000000000000000000000000000042", "42"},
    };
    for (const auto& c : cases) {
        BN_PTR expected(nullptr);
        BIGNUM* raw = nullptr;
        BN_hex2bn(&raw, c.hex);
        expected.reset(raw);
        EXPECT_TRUE(same(C_BIGNUM(c.text), expected.get())) << c.text;
    }

    C_BIGNUM five(5u);
    five.sub(C_BIGNUM(7u));
    EXPECT_TRUE(five.equals(C_BIGNUM(2u)));
    C_BIGNUM zero(0u);
    zero.sub_word(0);
    EXPECT_TRUE(zero.is_zero());

    // 129 bits need five words: not into 16 bytes, into 20 zero-extended.
    C_BIGNUM big(1u);
    big.shift_left(128);
    uint8_t out[24];
    std::fill(std::begin(out), std::end(out), 0xEE);
    EXPECT_FALSE(big.get_bytes_le(out, 16));
    EXPECT_EQ(out[0], 0xEE) << "a failed export leaves the buffer";
    ASSERT_TRUE(big.get_bytes_le(out, 24));
    EXPECT_EQ(out[16], 1);
    EXPECT_EQ(out[23], 0);
    ASSERT_TRUE(big.get_bytes_be(out, 24));
    EXPECT_EQ(out[7], 1);
    C_BIGNUM back;
    back.set_bytes_be(out, 24);
    EXPECT_TRUE(back.equals(big));

    // Growth past the initial array keeps the value.
    C_BIGNUM grown(0xFFFFFFFFu);
    EXPECT_EQ(grown.capacity(), C_BIGNUM::k_initial_words);
    grown.shift_left(32 * 120);
    EXPECT_EQ(grown.used_words(), 121u);
    EXPECT_GE(grown.capacity(), 121u);
    EXPECT_EQ(grown.word(120), 0xFFFFFFFFu);
    EXPECT_EQ(grown.bit_count(), 32u * 121);

    C_BIGNUM q(10u), rem(3u);
    EXPECT_FALSE(q.divide(C_BIGNUM(0u), &rem));
    EXPECT_TRUE(q.is_zero());
    EXPECT_TRUE(rem.is_zero());
}

}  // namespace
