/*
 * Pins the message text that error_descrip returns for a code, so that a change to the wording or
 * to a code's place is noticed. The first test compares chosen codes, including numbers outside
 * the table, with literal text. The second walks the slots from 0 up to ERROR_TEXT_SLOTS and
 * reduces the filled ones to one count and one digest, so an intended change of text needs both
 * expected values renewed.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>

#include "engine/common/result_codes.h"

namespace {

struct DescripCase {
    int code;
    const char* text;
};

TEST(ErrorDescrip, CodesAndBounds) {
    // The smallest int is spelt -2147483647 - 1 because 2147483648 does not fit an int before the
    // minus sign is applied.
    const DescripCase cases[] = {
        {0, ""},
        {3, ""},
        {1, "Failed."},
        {2, "Cancelled."},
        {6, "Invalid error code."},
        {-1, "Invalid error code."},
        {105, "Invalid error code."},
        {209, "Invalid error code."},
        {210, "Invalid error code."},
        {-2147483647 - 1, "Invalid error code."},
        {142, "Incorrect Vellumark volume password."},
        {50, "Your password has expired.  You have %i day%s left to change it."},
        {114,
         "Cannot open volume file, you may need to close it first or it may not be at the specified location.\r\r"
         "This operation may not be performed on an open volume. If the volume is already open,\r"
         "please close it and try again."},
        {183, "Cannot change drive letters, the LASTDRIVE statement doesn't allow room."},
        {203,
         "Unable to open volume file in Vellumark driver.  Some network shares do not allow access from drivers.  "
         "Some older versions of Windows do not allow drivers to use files over 2047 megabytes."},
    };
    for (const auto& c : cases) {
        const char* text = error_descrip(c.code);
        ASSERT_NE(text, nullptr) << c.code;
        EXPECT_STREQ(text, c.text) << "code " << c.code;
    }
}

// The whole table, slot by slot, digested; a changed byte anywhere fails here.
TEST(ErrorDescrip, WholeTableIsFrozen) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_TRUE(EVP_DigestInit_ex(ctx, EVP_md5(), nullptr));
    int filled = 0;
    for (int code = 0; code < ERROR_TEXT_SLOTS; ++code) {
        const std::string text = error_descrip(code);
        // Code 6 owns the text that empty slots return, so it is exempt here and still counts as
        // filled.
        if (code != 6 && text == error_descrip(6)) continue;  // empty slot
        ++filled;
        // The code number and the closing NUL keep entries apart, so text moved from one slot to
        // another changes the digest.
        const std::string entry = std::to_string(code) + ":" + text + std::string(1, '\0');
        EVP_DigestUpdate(ctx, entry.data(), entry.size());
    }
    unsigned char md[16];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, md, &n);
    EVP_MD_CTX_free(ctx);
    char hex[33];
    // Each call writes two digits and a NUL that the next call overwrites; the last NUL lands in
    // hex[32].
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", md[i]);
    EXPECT_EQ(filled, 73);
    EXPECT_STREQ(hex, "947b13e570a940d66b37f057b7889e1d");
}

}  // namespace
