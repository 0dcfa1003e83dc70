// The reset answer record: records of an independent Python writer read here, ours read
// there, the text form, and every way a damaged or foreign text is refused.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "engine/brand/tests/brand_fixture.h"
#include "engine/common/hex.h"
#include "engine/reset/reset_response.h"

namespace {

using vmk_brand_test::run_capture;

// Takes C_RESET_RESPONSE through create, to_hex and parse, with a Python script as the second
// writer and reader of the same record. The fixture holds a fixed payload and a 512-byte exchange
// key, and most tests start from the text it makes out of them. The fields are worth reading only
// after create or parse has returned 1; a refused text leaves a new object unloaded, with an empty
// text form. Damage is made by changing digits of a good text, so the tests depend on the record's
// last byte coming first.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    // The cast keeps the low eight bits: with seed 7, index 8 gives 7 + 248 + 1 = 256, stored as
    // 0. Without the i >> 3 term the bytes would repeat every 256; with it, byte 256 is the seed
    // plus 32.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + 31 * i + (i >> 3));
    return bytes;
}

// Byte strings to the oracle in storage order.
std::string plain_hex(const std::vector<uint8_t>& bytes) { return vmk_brand_test::hex(bytes.data(), bytes.size()); }

std::string oracle(const std::string& args) { return run_capture(std::string("python3 ") + RESET_ORACLE + " " + args); }

class ResetResponse : public ::testing::Test {
protected:
    const std::vector<uint8_t> key_value_ = pattern(RESET_PAYLOAD_SIZE, 7);
    // Longer than the 56 bytes used as payload key, and from another seed, so that key and payload
    // differ.
    const std::vector<uint8_t> exchange_ = pattern(512, 99);

    std::string made(uint32_t status = RESET_GRANTED) {
        C_RESET_RESPONSE response;
        // EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
        // function that returns a string.
        EXPECT_EQ(response.create("5E1A0C00FFEE", status, "VOL-0042", key_value_.data(), exchange_.data(),
                                  exchange_.size()),
                  1);
        return response.to_hex();
    }
};

TEST_F(ResetResponse, ARecordOfAnIndependentWriterOpensToItsPayload) {
    const std::string text =
        oracle("write 5E1A0C00FFEE 0 VOL-0042 " + plain_hex(key_value_) + " " + plain_hex(exchange_) + " 133500000000000000");
    ASSERT_EQ(text.size(), RESET_RESPONSE_TEXT_SIZE) << text;
    C_RESET_RESPONSE response;
    ASSERT_EQ(response.parse(text, exchange_.data(), exchange_.size()), 1);
    EXPECT_TRUE(response.loaded());
    EXPECT_EQ(response.status(), RESET_GRANTED);
    EXPECT_EQ(response.created(), 133500000000000000ull);
    EXPECT_STREQ(response.request_id(), "5E1A0C00FFEE");
    EXPECT_STREQ(response.volume_serial(), "VOL-0042");
    EXPECT_EQ(std::vector<uint8_t>(response.payload(), response.payload() + RESET_PAYLOAD_SIZE), key_value_);
    // The first eight digits are the record's last four bytes, its checksum. Written out again,
    // the parsed record must carry the same one as the script's.
    EXPECT_EQ(response.to_hex().substr(0, 8), text.substr(0, 8));
}

TEST_F(ResetResponse, OurRecordOpensInTheIndependentReader) {
    C_RESET_RESPONSE response;
    // Created with just 56 key bytes, while the reader below gets all 512; both must arrive at the
    // same payload key.
    ASSERT_EQ(response.create("5E1A0C00FFEE", RESET_GRANTED, "VOL-0042", key_value_.data(), exchange_.data(), 56), 1);
    const std::string text = response.to_hex();
    // The answer is split at white space, so the id and the serial used here must be neither empty
    // nor contain a space.
    std::istringstream fields(oracle("read " + text + " " + plain_hex(exchange_)));
    std::string status, created, id, serial, payload;
    fields >> status >> created >> id >> serial >> payload;
    EXPECT_EQ(status, "0");
    EXPECT_EQ(created, std::to_string(response.created()));
    EXPECT_EQ(id, "5E1A0C00FFEE");
    EXPECT_EQ(serial, "VOL-0042");
    EXPECT_EQ(payload, plain_hex(key_value_));
    // Created now: between 2020 and 2100.
    EXPECT_GT(response.created(), 132223104000000000ull);
    EXPECT_LT(response.created(), 157469184000000000ull);
}

TEST_F(ResetResponse, TextIsTheWholeRecordLastByteFirst) {
    const std::string text = made();
    ASSERT_EQ(text.size(), 1392u);
    // The cast matters because isdigit is undefined for negative char values.
    for (char c : text) ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << c;
    std::string reversed_tag;
    // The tag's 19 bytes open the record, so they end the text, byte 18 first: 38 digits, with
    // byte 19 in the two before them.
    for (int i = 18; i >= 0; --i) reversed_tag += vmk::bytes_to_hex(&RESET_RESPONSE_TAG[i], 1);
    EXPECT_EQ(text.substr(1392 - 38), reversed_tag);
    EXPECT_EQ(text.substr(1392 - 40, 2), "00");  // the tag's zero
    // Two records of the same inputs differ in time and so in checksum.
    const std::string again = made();
    EXPECT_NE(text.substr(0, 8), again.substr(0, 8));
    // Byte i starts at digit 2 * (695 - i), so these 16 digits from 1288 on are bytes 51 down to
    // 44, the creation time.
    EXPECT_NE(text.substr(2 * (696 - 52), 16), again.substr(2 * (696 - 52), 16));
}

TEST_F(ResetResponse, ChangingAnyCheckedByteRefusesTheRecord) {
    const std::string text = made();
    // Stops before the last four bytes, which hold the checksum itself.
    for (size_t i = 0; i < RESET_RESPONSE_SIZE - 4; ++i) {
        std::string changed = text;
        // Byte 0 has its low digit at 1391, the last character; byte 691, the last one tried, has
        // it at 9.
        const size_t at = 2 * (RESET_RESPONSE_SIZE - 1 - i) + 1;  // low digit of byte i
        // Picks a digit that differs from the present one, so every round really changes the byte.
        changed[at] = changed[at] == '0' ? '1' : '0';
        C_RESET_RESPONSE response;
        ASSERT_EQ(response.parse(changed, exchange_.data(), exchange_.size()), 0) << "byte " << i;
        EXPECT_FALSE(response.loaded());
        EXPECT_EQ(response.to_hex(), "");
    }
    // Status 0 turned into 1: the payload would be taken as plain, but the checksum says no.
    std::string refused = text;
    // Byte 40 holds the low part of the status; its low digit is character 1311.
    refused[2 * (RESET_RESPONSE_SIZE - 1 - 40) + 1] = '1';
    C_RESET_RESPONSE response;
    EXPECT_EQ(response.parse(refused, exchange_.data(), exchange_.size()), 0);
}

TEST_F(ResetResponse, TextLengthAndCaseFollowTheReadersRules) {
    const std::string text = made();
    // Digit 700 belongs to byte 345. Since a non-digit reads as 0, putting G over a digit that is
    // already 0 would change nothing and the record would still be accepted, so the search moves
    // on to another digit.
    size_t digit = 700;  // a checked digit that is not already 0
    while (text[digit] == '0') ++digit;
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Case {
        const char* what;
        std::string text;
        int result;
    };
    // The lengths accepted are those whose half, rounded down, is 696: 1,392 and 1,393, but not
    // 1,391 or 1,394. With an odd length the leading character is skipped, so even a Z does no
    // harm there.
    const std::vector<Case> cases = {
        {"1,392 digits", text, 1},
        {"lower case", lower, 1},
        {"1,393 characters, the first unread", "Z" + text, 1},
        {"1,390 digits", text.substr(2), 0},
        {"1,394 digits", "00" + text, 0},
        {"1,391 characters", text.substr(1), 0},
        {"empty", "", 0},
        {"a non-digit reads as 0", text.substr(0, digit) + "G" + text.substr(digit + 1), 0},
    };
    for (const Case& c : cases) {
        C_RESET_RESPONSE response;
        EXPECT_EQ(response.parse(c.text, exchange_.data(), exchange_.size()), c.result) << c.what;
        EXPECT_EQ(response.loaded(), c.result == 1) << c.what;
        if (c.result == 1) {
            EXPECT_EQ(std::vector<uint8_t>(response.payload(), response.payload() + RESET_PAYLOAD_SIZE), key_value_)
                << c.what;
        }
    }
}

TEST_F(ResetResponse, AWrongExchangeKeyGivesAnotherPayloadWithoutError) {
    const std::string text = made();
    std::vector<uint8_t> other = exchange_;
    // Byte 55 is the last one of the payload key. The checksum does not depend on the key, so
    // parse still returns 1, and a caller cannot tell a wrong key from the result.
    other[55] ^= 0x01;
    C_RESET_RESPONSE response;
    ASSERT_EQ(response.parse(text, other.data(), other.size()), 1);
    EXPECT_NE(std::vector<uint8_t>(response.payload(), response.payload() + RESET_PAYLOAD_SIZE), key_value_);
    // Only the first 56 bytes are the payload key.
    other = exchange_;
    // Byte 56 is the first one past the payload key, so changing it must make no difference.
    other[56] ^= 0x01;
    ASSERT_EQ(response.parse(text, other.data(), other.size()), 1);
    EXPECT_EQ(std::vector<uint8_t>(response.payload(), response.payload() + RESET_PAYLOAD_SIZE), key_value_);
}

TEST_F(ResetResponse, ARefusalCarriesNothingAndIsReadAsIs) {
    // The id, serial and payload are handed to create here too, but with a status other than
    // granted none of them may reach the record.
    const std::string text = made(9);
    C_RESET_RESPONSE response;
    // No exchange key is needed, as a refusal has no payload to decrypt.
    ASSERT_EQ(response.parse(text, nullptr, 0), 1);
    EXPECT_EQ(response.status(), 9u);
    EXPECT_STREQ(response.request_id(), "");
    EXPECT_STREQ(response.volume_serial(), "");
    EXPECT_EQ(std::vector<uint8_t>(response.payload(), response.payload() + RESET_PAYLOAD_SIZE),
              std::vector<uint8_t>(RESET_PAYLOAD_SIZE, 0));
    EXPECT_EQ(oracle("read " + text + " 00").substr(0, 2), "9 ");
}

TEST_F(ResetResponse, TextsAreCutAndShortKeysRefused) {
    C_RESET_RESPONSE response;
    const std::string long_id(80, 'R');
    ASSERT_EQ(response.create(long_id.c_str(), RESET_GRANTED, "S", key_value_.data(), exchange_.data(), 56), 1);
    // 80 characters go in and 63 come back: an overlong id is cut, not refused.
    EXPECT_EQ(std::string(response.request_id()), std::string(63, 'R'));
    // One byte short of the payload key. The failed call also drops the record the object held
    // from the successful create before it.
    EXPECT_EQ(response.create("id", RESET_GRANTED, "S", key_value_.data(), exchange_.data(), 55), 0);
    EXPECT_FALSE(response.loaded());
    ASSERT_EQ(response.create("id", RESET_GRANTED, "S", key_value_.data(), exchange_.data(), 56), 1);
    const std::string text = response.to_hex();
    // Reading a granted record has the same 56-byte minimum as making one.
    EXPECT_EQ(response.parse(text, exchange_.data(), 55), 0);
    response.clear();
    EXPECT_FALSE(response.loaded());
    EXPECT_EQ(response.to_hex(), "");
}

}  // namespace
