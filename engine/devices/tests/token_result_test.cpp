/*
 * Pins down how PKCS #11 return values become token results and what text each result shows. The
 * path has two steps: token_result_from_ckr() reduces a return value to a small result number, and
 * token_result_text() turns such a number into words. The table behind token_ckr_table() is also
 * walked directly, to check its size, order and limits. The tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <p11-kit/pkcs11.h>

#include <map>
#include <set>

#include "engine/devices/token_result.h"

namespace {

// The texts are what the PIN dialog and the clients show; they must not change by accident.
TEST(TokenResultTest, TextsAreTheSystemsOwn) {
    // The keys are plain numbers, so renumbering a result constant without its text shows up here.
    // The last three rows lie outside the known range on both sides, so a lookup by index must
    // check for negative codes as well as large ones.
    const std::map<int32_t, const char*> golden = {
        {0, "Success"},
        {1, "Cancelled"},
        {2, "General error."},
        {3, "PKCS11 DLL not loaded."},
        {4, "Device not present."},
        {5, "Incorrect PIN."},
        {6, "Invalid PIN."},
        {7, "Invalid argument."},
        {8, "Device not initialized."},
        {9, "Device PIN locked."},
        {10, "Device PIN expired."},
        {11, "Device is write protected."},
        {12, "PIN is required."},
        {13, "Unknown error."},
        {14, "Invaid SMART file."},
        {15, "Missing SMART file."},
        {16, "Incompatible file."},
        {17, "Incorrect USB device."},
        {18, "SMART file corrupted."},
        {19, "WinXP or greater required."},
        {20, "Unknown error."},
        {21, "The PIN cannot be asked for: there is no display to show the PIN dialog on."},
        {22, "Unknown error."},
        {-1, "Unknown error."},
        {INT32_MIN, "Unknown error."},
    };
    for (const auto& [code, text] : golden) EXPECT_STREQ(token_result_text(code), text) << code;
}

TEST(TokenResultTest, ReturnValuesMapAsTheTableSays) {
    // Several return values may share a result: a PIN of the wrong length counts as incorrect (5),
    // while CKR_PIN_INVALID is 6. Vendor values are offsets from CKR_VENDOR_DEFINED, so offset 11
    // gives 16, "Incompatible file."
    const std::map<unsigned long, int32_t> special = {
        {CKR_OK, 0},
        {CKR_CANCEL, 1},
        {CKR_FUNCTION_CANCELED, 1},
        {CKR_DEVICE_REMOVED, 4},
        {CKR_TOKEN_NOT_PRESENT, 4},
        {CKR_TOKEN_NOT_RECOGNIZED, 4},
        {CKR_PIN_INCORRECT, 5},
        {CKR_PIN_LEN_RANGE, 5},
        {CKR_PIN_INVALID, 6},
        {CKR_USER_PIN_NOT_INITIALIZED, 8},
        {CKR_PIN_LOCKED, 9},
        {CKR_PIN_EXPIRED, 10},
        {CKR_TOKEN_WRITE_PROTECTED, 11},
        {CKR_VENDOR_DEFINED + 6, 14},
        {CKR_VENDOR_DEFINED + 7, 15},
        {CKR_VENDOR_DEFINED + 11, 16},
        {CKR_VENDOR_DEFINED + 12, 17},
        {CKR_VENDOR_DEFINED + 13, 18},
        {CKR_VENDOR_DEFINED + 16, 19},
    };
    for (const auto& [ckr, result] : special) EXPECT_EQ(token_result_from_ckr(ckr), result) << std::hex << ckr;

    // Outside the table: rejected functions, the vendor base itself, the provider's
    // values without a row, and the values after Cryptoki 2.20.
    for (unsigned long ckr : {CKR_FUNCTION_REJECTED, CKR_VENDOR_DEFINED, CKR_VENDOR_DEFINED + 5, CKR_VENDOR_DEFINED + 8,
                              CKR_DOMAIN_PARAMS_INVALID, 0x1B0UL, ~0UL})
        EXPECT_EQ(token_result_from_ckr(ckr), 2) << std::hex << ckr;
}

TEST(TokenResultTest, TableHoldsTheCryptokiValuesOnceEach) {
    size_t count = 0;
    const S_CKR_RESULT* table = token_ckr_table(&count);
    // 83 standard rows and the 6 vendor offsets listed in the test above make 89. A wrong count
    // stops the test before the loop relies on it.
    ASSERT_EQ(count, 89u);
    std::set<unsigned long> seen;
    int standard = 0;
    for (size_t i = 0; i < count; ++i) {
        EXPECT_TRUE(seen.insert(table[i].ckr).second) << std::hex << table[i].ckr;
        if (table[i].ckr < CKR_VENDOR_DEFINED) {
            ++standard;
            EXPECT_LE(table[i].ckr, CKR_MUTEX_NOT_LOCKED);
        }
        if (i > 0) {
            // Strictly ascending, so a new row belongs at its numeric place, not at the end.
            EXPECT_LT(table[i - 1].ckr, table[i].ckr);
        }
    }
    EXPECT_EQ(standard, 83);
    // Needs its own check: this value is below CKR_MUTEX_NOT_LOCKED, so the limit in the loop
    // would let it through.
    EXPECT_EQ(seen.count(CKR_DOMAIN_PARAMS_INVALID), 0u);
}

}  // namespace
