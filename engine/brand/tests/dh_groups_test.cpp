// The groups' primes against OpenSSL's copies of the RFC primes and against what the
// openssl command puts into DH parameters; the coded-unlock arithmetic against BN.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bn.h>

#include "engine/brand/dh_groups.h"
#include "engine/keys/digest.h"

namespace {

// Checks the group primes and the number arithmetic of the brand code against OpenSSL. Values from
// both sides are turned into upper-case hex by the hex_of overloads, so they compare as plain
// text. The primes are held against the library's built-in constants and, for three groups,
// against parameters written by the openssl command. The coded-unlock test repeats each step with
// BIGNUM calls and then runs a whole exchange from both ends.
std::string hex_of(const C_BIGNUM& v) {
    std::vector<uint8_t> be(v.used_words() * 4);
    v.get_bytes_be(be.data(), be.size());
    BIGNUM* b = BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr);
    char* h = BN_bn2hex(b);
    std::string s(h);
    OPENSSL_free(h);
    BN_free(b);
    return s;
}

// Frees the number it is given, so a BN_get_ call can be passed straight in. A caller that still
// needs its number must pass a copy.
std::string hex_of(BIGNUM* b) {
    char* h = BN_bn2hex(b);
    std::string s(h);
    OPENSSL_free(h);
    BN_free(b);
    return s;
}

// The prime of the DH parameters "openssl genpkey -genparam -algorithm DH -pkeyopt
// group:NAME" writes, read back by "openssl asn1parse" (its first INTEGER).
std::string openssl_group_prime(const std::string& name) {
    const std::string command = "openssl genpkey -genparam -algorithm DH -pkeyopt group:" + name +
                                " 2>/dev/null | openssl asn1parse 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    // An empty result never equals a prime, so a command that can't be run shows up as a failed
    // comparison.
    if (pipe == nullptr) return {};
    std::string prime;
    char line[4096];
    while (prime.empty() && std::fgets(line, sizeof line, pipe)) {
        const std::string l(line);
        const size_t at = l.find("INTEGER");
        // The output line has other colons ahead of the word INTEGER, so the search starts at that
        // word. Without the word it starts at the end of the line and finds nothing.
        const size_t colon = l.find(':', at == std::string::npos ? l.size() : at);
        if (at == std::string::npos || colon == std::string::npos) continue;
        for (char c : l.substr(colon + 1)) {
            // Upper case matches what BN_bn2hex gives, and the filter drops the line break.
            if (std::isxdigit(static_cast<unsigned char>(c))) prime += static_cast<char>(std::toupper(c));
        }
    }
    // Reads the remaining output so that the command can finish writing before pclose waits for
    // it.
    while (std::fgets(line, sizeof line, pipe)) {
    }
    pclose(pipe);
    return prime;
}

TEST(DhGroups, PrimesAreTheRfcPrimes) {
    ASSERT_NE(dh_group_prime(2), nullptr);
    EXPECT_EQ(hex_of(*dh_group_prime(2)), hex_of(BN_get_rfc2409_prime_1024(nullptr)));
    EXPECT_EQ(hex_of(*dh_group_prime(5)), hex_of(BN_get_rfc3526_prime_1536(nullptr)));
    EXPECT_EQ(hex_of(*dh_group_prime(14)), hex_of(BN_get_rfc3526_prime_2048(nullptr)));
    EXPECT_EQ(hex_of(*dh_group_prime(16)), hex_of(BN_get_rfc3526_prime_4096(nullptr)));

    // The openssl command knows groups 5, 14 and 16 by their sizes (it has no 1024-bit one).
    const struct {
        uint32_t group;
        const char* name;
    } named[] = {{5, "modp_1536"}, {14, "modp_2048"}, {16, "modp_4096"}};
    for (const auto& n : named) EXPECT_EQ(hex_of(*dh_group_prime(n.group)), openssl_group_prime(n.name)) << n.name;

    // Groups 15, 17 and 18 are defined in RFC 3526 too, but this code doesn't carry them, so they
    // must be refused like any other unknown number.
    for (uint32_t group : {0u, 1u, 3u, 15u, 17u, 18u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(dh_group_known(group)) << group;
        EXPECT_EQ(dh_group_prime(group), nullptr);
        EXPECT_EQ(dh_group_generator(group), nullptr);
    }
    EXPECT_TRUE(dh_group_generator(16)->equals(C_BIGNUM(2u)));
}

TEST(DhGroups, PublicValuesOutsideTwoToPMinusTwoAreRefused) {
    const C_BIGNUM& p = *dh_group_prime(14);
    // The prime is shared and constant, so the values around it are made from copies.
    C_BIGNUM p1(p), p2(p), p3(p);
    p1.sub_word(1);
    p2.sub_word(2);
    p3.sub_word(3);
    const struct {
        C_BIGNUM value;
        bool ok;
    } cases[] = {{C_BIGNUM(0u), false}, {C_BIGNUM(1u), false}, {C_BIGNUM(2u), true}, {p3, true},
                 {p2, true},            {p1, false},           {p, false}};
    for (const auto& c : cases) {
        uint8_t bytes[DH_VALUE_SIZE] = {};
        ASSERT_TRUE(c.value.get_bytes_le(bytes, sizeof bytes));
        EXPECT_EQ(dh_public_in_range(14, bytes), c.ok) << hex_of(c.value);
    }
    // The value 5 would be in range for a real group, so the refusal comes from the group number.
    EXPECT_FALSE(dh_public_in_range(3, C_BIGNUM(5u))) << "unknown group";
}

TEST(DhGroups, CodedUnlockArithmetic) {
    uint16_t g = 0;
    uint8_t prime[CODED_VALUE_SIZE];
    get_base_and_prime(&g, prime);
    EXPECT_EQ(g, 3);
    BIGNUM* p = BN_lebin2bn(prime, CODED_VALUE_SIZE, nullptr);
    // A copy is passed because hex_of frees its argument and p is used until the end of the test.
    EXPECT_EQ(hex_of(BN_dup(p)), "FFFFFFFFFFFF000000000000000001BB");

    BN_CTX* ctx = BN_CTX_new();
    // Covers an empty passphrase and one with a two-byte letter, which is hashed as its 5 bytes
    // and not as 4 characters.
    for (const char* passphrase : {"", "a", "Administrator passphrase", "p\xC3\xA4ss"}) {
        uint8_t secret[CODED_VALUE_SIZE];
        hash_passphrase_to_admin_secret(secret, prime, passphrase);
        uint8_t digest[16];
        hash_buffer(digest, 16, passphrase, std::strlen(passphrase));
        BIGNUM* x = BN_lebin2bn(digest, 16, nullptr);
        BIGNUM* pm2 = BN_dup(p);
        BN_sub_word(pm2, 2);
        // The secret is the digest mod (p-2), plus 1, which keeps it between 1 and p-2. A digest
        // of 0 gives 1, p-3 gives p-2, and p-2 wraps round to 1.
        BN_mod(x, x, pm2, ctx);
        BN_add_word(x, 1);
        uint8_t expected[CODED_VALUE_SIZE];
        // Pads with zeros to the full size, so the comparison covers all bytes even when the
        // number is short.
        BN_bn2lebinpad(x, expected, CODED_VALUE_SIZE);
        EXPECT_EQ(std::memcmp(secret, expected, 16), 0) << passphrase;

        uint8_t pub[CODED_VALUE_SIZE];
        compute_public_from_secret(pub, secret, g, prime);
        BIGNUM* three = BN_new();
        BN_set_word(three, 3);
        BIGNUM* y = BN_new();
        // Computes 3 to the power x mod p, using the x worked out here and not the secret under
        // test.
        BN_mod_exp(y, three, x, p, ctx);
        BN_bn2lebinpad(y, expected, CODED_VALUE_SIZE);
        EXPECT_EQ(std::memcmp(pub, expected, 16), 0) << passphrase;

        // Both sides of an exchange meet.
        uint8_t other_secret[CODED_VALUE_SIZE], other_pub[CODED_VALUE_SIZE], k1[16], k2[16];
        hash_passphrase_to_admin_secret(other_secret, prime, "volume side");
        compute_public_from_secret(other_pub, other_secret, g, prime);
        // One side uses its secret with the other's public value and the other does the reverse.
        // Both reach 3 to the product of the two secrets, so the keys must be equal.
        compute_session_key(k1, other_pub, secret, prime);
        compute_session_key(k2, pub, other_secret, prime);
        EXPECT_EQ(std::memcmp(k1, k2, 16), 0);
        BN_free(x);
        BN_free(pm2);
        BN_free(three);
        BN_free(y);
    }
    BN_free(p);
    BN_CTX_free(ctx);
}

}  // namespace
