/*
 * Checks the DES block encryption first, against fixed vectors and against OpenSSL, and then the
 * challenge and response steps built around it. A key and a challenge give an eight-byte answer,
 * whose last four bytes are rendered here as the digits a person would type. Those digits go
 * through activcard_digits_to_bytes into four packed bytes, which activcard_check_response
 * compares for the same key and challenge. The pair order must agree between the rendering helper
 * and the packing, so one test pins the packing to fixed bytes.
 */
#include "engine/devices/activcard.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// Writes each byte as two characters, high half first. A half above 9 is not hidden: 10 gives ':'
// and 15 gives '?', which a digit range check then catches.
std::string digits_of(const uint8_t answer[8], int from) {
    std::string s;
    for (int i = from; i < 8; ++i) {
        s += static_cast<char>('0' + (answer[i] >> 4));
        s += static_cast<char>('0' + (answer[i] & 15));
    }
    return s;
}

// What a person types for the key's answer: the packing stores the last pair first, so
// the typed digits are the answer's bytes 7, 6, 5, 4.
std::string typed_response(const S_ACTIV_KEY& key, const char* challenge) {
    // With 12 34 56 78 (hex) in bytes 4 to 7 the text is "78563412", and packing it gives 12 34 56
    // 78 again.
    uint8_t answer[8];
    activcard_expected_answer(key, challenge, answer);
    std::string s;
    for (int i = 7; i >= 4; --i) {
        s += static_cast<char>('0' + (answer[i] >> 4));
        s += static_cast<char>('0' + (answer[i] & 15));
    }
    return s;
}

}  // namespace

TEST(ActivCard, DesKnownAnswers) {
    struct {
        uint8_t key[8], plain[8], cipher[8];
    } cases[] = {
        {{0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1},
         {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF},
         {0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05}},
        // Parity bits do not take part: the same key with every parity bit flipped.
        {{0x12, 0x35, 0x56, 0x78, 0x9A, 0xBD, 0xDE, 0xF0},
         {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF},
         {0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05}},
        {{0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
         {0x95, 0xF8, 0xA5, 0xE5, 0xDD, 0x31, 0xD9, 0x00},
         {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        uint8_t out[8];
        activcard_des_encrypt(c.key, c.plain, out);
        EXPECT_EQ(0, std::memcmp(out, c.cipher, 8));
    }
}

TEST(ActivCard, DesAgreesWithOpenSslOnRandomKeys) {
    for (int round = 0; round < 2000; ++round) {
        uint8_t key[8], plain[8], ours[8];
        // The buffers are uninitialised until RAND_bytes fills them, so a failed draw ends the
        // test.
        ASSERT_EQ(RAND_bytes(key, 8), 1);
        ASSERT_EQ(RAND_bytes(plain, 8), 1);
        activcard_des_encrypt(key, plain, ours);
        DES_cblock k;
        std::memcpy(k, key, 8);
        DES_key_schedule schedule;
        // Random bytes seldom have the odd parity DES keys formally carry, and the checked variant
        // refuses such keys. The unchecked one takes them all, so both sides get the same key
        // bytes.
        DES_set_key_unchecked(&k, &schedule);
        DES_cblock in, theirs;
        std::memcpy(in, plain, 8);
        DES_ecb_encrypt(&in, &theirs, &schedule, DES_ENCRYPT);
        ASSERT_EQ(0, std::memcmp(ours, theirs, 8)) << "round " << round;
    }
}

TEST(ActivCard, AnswerDigitsAreDecimal) {
    S_ACTIV_KEY key = {{0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1}};
    uint8_t answer[8];
    activcard_expected_answer(key, "12345678", answer);
    // Starting at 0 covers all sixteen digits of the answer, not just the eight that are typed.
    for (char ch : digits_of(answer, 0))
        EXPECT_TRUE(ch >= '0' && ch <= '9');
}

TEST(ActivCard, ResponsesWithSeparatorsAndWrongOrder) {
    S_ACTIV_KEY key;
    ASSERT_EQ(RAND_bytes(key.bytes, 8), 1);
    const char challenge[] = "40717263";
    std::string r = typed_response(key, challenge);
    ASSERT_EQ(r.size(), 8u);
    // The forms are plain digits, a space in the middle, dashes between the pairs, and a leading
    // space with two extra digits. In the last one only the first eight digits may count.
    const std::string typed[] = {r, r.substr(0, 4) + " " + r.substr(4), r.substr(0, 2) + "-" + r.substr(2, 2) + "-" +
                                 r.substr(4, 2) + "-" + r.substr(6), " " + r + " 99"};
    for (const auto& t : typed) {
        uint8_t bytes[4];
        ASSERT_TRUE(activcard_digits_to_bytes(bytes, t.c_str())) << t;
        EXPECT_TRUE(activcard_check_response(key, challenge, 8, bytes, 4)) << t;
        // The same challenge and key always give the same answer.
        EXPECT_TRUE(activcard_check_response(key, challenge, 8, bytes, 4)) << t;
    }
    // Pairs in typing order instead of last pair first.
    std::string swapped = r.substr(6, 2) + r.substr(4, 2) + r.substr(2, 2) + r.substr(0, 2);
    uint8_t bytes[4];
    ASSERT_TRUE(activcard_digits_to_bytes(bytes, swapped.c_str()));
    // The key is random, so the response can read the same with its pairs reversed, as "12343412"
    // does. The reversed text must then be accepted, and otherwise refused.
    bool pairs_equal = swapped == r;
    EXPECT_EQ(activcard_check_response(key, challenge, 8, bytes, 4), pairs_equal);
    // Seven digits are not a response; wrong lengths never match.
    EXPECT_FALSE(activcard_digits_to_bytes(bytes, "1234-567"));
    // The correct response is packed again, so that the challenge length 7 and the response length
    // 3 are the only reasons for the two refusals below.
    ASSERT_TRUE(activcard_digits_to_bytes(bytes, r.c_str()));
    EXPECT_FALSE(activcard_check_response(key, challenge, 7, bytes, 4));
    EXPECT_FALSE(activcard_check_response(key, challenge, 8, bytes, 3));
}

TEST(ActivCard, PackingPutsTheLastPairFirst) {
    uint8_t bytes[4];
    ASSERT_TRUE(activcard_digits_to_bytes(bytes, "12 34 56 78"));
    // The typed pair "12" becomes 0x12 in the last byte; the spaces take no place.
    const uint8_t want[4] = {0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(0, std::memcmp(bytes, want, 4));
}

TEST(ActivCard, ChallengesAreRandomDigitsShownLastFirst) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        char digits[8], display[ACTIVCARD_DISPLAY_SIZE];
        ASSERT_TRUE(activcard_make_challenge(digits, display));
        // The eight digits carry no terminator, so the length is given.
        std::string d(digits, 8);
        for (char c : d)
            ASSERT_TRUE(c >= '0' && c <= '9');
        // The display is the reversed digits in two groups of four: "12345678" is shown as "8765
        // 4321".
        std::string shown = std::string(d.rbegin(), d.rbegin() + 4) + " " + std::string(d.rbegin() + 4, d.rend());
        EXPECT_EQ(std::string(display), shown);
        seen.insert(d);
    }
    // Fifty draws of 10^8 values colliding would mean the generator is not random.
    EXPECT_GT(seen.size(), 45u);
}
