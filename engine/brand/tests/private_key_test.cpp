// Password-reset card entries through a security device that keeps what it is given:
// written as the independent Python account writes them, read back and checked, and every
// kind of bad card text answered with its code.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "engine/brand/private_key.h"
#include "engine/brand/tests/brand_fixture.h"
#include "engine/common/hex.h"
#include "engine/devices/security_device.h"
#include "platform/processes/process_heap.h"
#include "platform/settings/settings_store.h"
#include "platform/tests/test_util.h"

using namespace vmk_test;
using namespace vmk_brand_test;

namespace {

// Keeps private-key entries by name; a read can be made to fail with a device result.
class C_KEY_DEVICE : public C_SECURITY_DEVICE {
public:
    // Text as it would stand on the card, by entry name. Writing a name again replaces its text.
    std::map<std::string, std::string> keys;
    // -1 lets calls work; any value from 0 up makes them fail, and a read passes it on as the
    // device result.
    int fail_with = -1;
    // Counts private-key reads and writes, failed ones included, so a test can show that the
    // device was not touched at all.
    int calls = 0;
    int read_entry(void*, const char*) override { return 0; }
    int write_entry(void*) override { return 0; }
    int delete_entry(void*) override { return 0; }
    int write_private_key(void*, const char* name, const wchar_t* text) override {
        ++calls;
        // A failing write returns 0 and records no device result, unlike a failing read.
        if (fail_with >= 0) return 0;
        std::string narrow;
        // Dropping to one byte per character loses nothing here, as the text is made of hex
        // digits.
        for (const wchar_t* p = text; *p; ++p) narrow += static_cast<char>(*p);
        keys[name] = narrow;
        return 1;
    }
    // A failure leaves *out null and gives its reason through set_last_result. A success hands out
    // text made by heap_text, not a pointer into the map.
    int read_private_key(void*, const char* name, char** out) override {
        ++calls;
        *out = nullptr;
        if (fail_with >= 0) {
            set_last_result(fail_with);
            return 0;
        }
        // The lookup is exact, case included, so a test that asks in lower case has to store the
        // text under that spelling as well.
        auto it = keys.find(name);
        if (it == keys.end()) {
            set_last_result(DEVRESULT_NOT_FOUND);
            return 0;
        }
        *out = heap_text(it->second);
        return 1;
    }
};

// Holds a brand of group 2, the administrator secret derived from its passphrase, and an empty
// in-memory device. The tests share nothing, since each one gets a new fixture.
class PrivateKey : public ::testing::Test {
protected:
    void SetUp() override {
        load_record(&brand, 2);
        // The secret is derived from the loaded brand, so the record has to be read first.
        ASSERT_TRUE(brand.derive_secret(k_admin_password, secret));
    }
    // Has to spell the name exactly as write_to_card stores it: operator[] on the device's map
    // would add an empty entry for a wrong name instead of failing.
    std::string own_name() const { return vmk::bytes_to_hex(brand.group_serial(), 16); }

    TempDir dir;
    // Points the machine settings at the temporary folder, so the setting one test writes stays
    // out of the real ones. It must come after dir, whose path it uses: members are built in the
    // order declared.
    ScopedEnv machine{"VELLUMARK_MACHINE_CONFIG", dir.path().c_str()};
    C_BRAND_FILE brand;
    uint8_t secret[BRAND_SECRET_SIZE];
    C_KEY_DEVICE device;
};

TEST_F(PrivateKey, WrittenAsTheIndependentAccountWritesIt) {
    // Every round stores under the same group serial, so the map holds the text of the latest
    // round only.
    for (int round = 0; round < 4; ++round) {
        CSmartcardPrivateKey key(brand);
        ASSERT_EQ(key.create(("Card holder " + std::to_string(round)).c_str(), secret, "acct"), PRIVATE_KEY_SUCCESS);
        EXPECT_EQ(key.group_name(), "Accounts Dept");
        EXPECT_EQ(std::memcmp(key.group_serial(), brand.group_serial(), 16), 0);
        ASSERT_EQ(key.write_to_card(nullptr, &device), PRIVATE_KEY_SUCCESS);
        // The name is the group serial as upper-case digits, last byte first.
        std::string name;
        // Spelled out by hand instead of through own_name, to pin the order down. A serial whose
        // byte 15 is F1 and byte 0 is 0A gives a name that starts with F1 and ends with 0A.
        for (int i = 15; i >= 0; --i) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02X", brand.group_serial()[i]);
            name += pair;
        }
        ASSERT_EQ(device.keys.count(name), 1u);
        const std::string& text = device.keys[name];
        EXPECT_EQ(text.size(), PRIVATE_KEY_TEXT_SIZE);
        // The Python side gets the plain entry, the brand's 256 random bytes and the entry key
        // text, and has to arrive at the same digits as write_to_card.
        EXPECT_EQ(text, run_capture("python3 " + k_oracle + " card-text " + hex(&key.entry(), PRIVATE_KEY_ENTRY_SIZE) +
                                    " " + hex(brand.random_data(), 256) + " '" + PRIVATE_KEY_ENTRY_KEY_DEFAULT + "'"))
            << "round " << round;
        // The object's own entry stays in plain.
        EXPECT_EQ(std::memcmp(key.admin_secret(), secret, sizeof secret), 0);
    }
}

TEST_F(PrivateKey, ReadBackIsVerifiedForTheBrandsOwnEntryOnly) {
    CSmartcardPrivateKey written(brand);
    ASSERT_EQ(written.create("Ann", secret, ""), PRIVATE_KEY_SUCCESS);
    ASSERT_EQ(written.write_to_card(nullptr, &device), PRIVATE_KEY_SUCCESS);
    // The same text under a name that is not the group serial; it is read further down as somebody
    // else's entry.
    device.keys["Spare card"] = device.keys[own_name()];

    // Null asks for the brand's own entry without naming it. The other two name it, once as stored
    // and once in lower case.
    for (const char* name : {static_cast<const char*>(nullptr), "own", "own lower case"}) {
        std::string asked = name == nullptr ? "" : own_name();
        if (name && std::string(name) == "own lower case") {
            for (auto& c : asked) c = static_cast<char>(std::tolower(c));
            // The device tells the cases apart, so it needs this copy. What is tested is that the
            // key object still takes the lower-case name for the brand's own and verifies the
            // entry.
            device.keys[asked] = device.keys[own_name()];
        }
        CSmartcardPrivateKey key(brand);
        ASSERT_EQ(key.read(nullptr, &device, name ? asked.c_str() : nullptr), PRIVATE_KEY_SUCCESS) << asked;
        EXPECT_TRUE(key.is_loaded());
        ASSERT_NE(key.admin_secret(), nullptr);
        EXPECT_EQ(std::memcmp(key.admin_secret(), secret, sizeof secret), 0);
        EXPECT_EQ(key.entry_name(), "Ann");
    }
    // Another name: handed out as stored, its secret never offered as a key.
    CSmartcardPrivateKey spare(brand);
    ASSERT_EQ(spare.read(nullptr, &device, "Spare card"), PRIVATE_KEY_SUCCESS);
    EXPECT_TRUE(spare.is_loaded());
    EXPECT_EQ(spare.admin_secret(), nullptr);
    // The raw entry still carries the secret field in its stored form, which must not equal the
    // plain secret.
    EXPECT_NE(std::memcmp(spare.entry().admin_secret, secret, sizeof secret), 0);

    // Another group's brand (other random data, same serial): the entry does not verify,
    // whether asked for by name or not.
    std::vector<uint8_t> other = made_record(2);
    other[704] ^= 0xFF;
    // The random data fills bytes 704 to 959. Adding one, with 0xFF wrapping to 0x00, changes
    // every byte from 705 on, while the serial lies outside this range and stays the same.
    for (size_t i = 704; i < 704 + 256; ++i) other[i] = static_cast<uint8_t>(other[i] + 1);
    C_BRAND_FILE other_brand;
    ASSERT_EQ(other_brand.read_record(resealed(other).data(), BRAND_RECORD_SIZE), BRAND_SUCCESS);
    CSmartcardPrivateKey foreign(other_brand);
    // PRIVATE_KEY_INVALID and not PRIVATE_KEY_NOT_FOUND: the equal serial finds the entry on the
    // device, and the check then fails on the other random data.
    EXPECT_EQ(foreign.read(nullptr, &device, nullptr), PRIVATE_KEY_INVALID);
    EXPECT_FALSE(foreign.is_loaded());
    EXPECT_EQ(foreign.read(nullptr, &device, own_name().c_str()), PRIVATE_KEY_INVALID);
}

TEST_F(PrivateKey, BadCardsAndDevicesGiveTheirCodes) {
    CSmartcardPrivateKey written(brand);
    ASSERT_EQ(written.create("Ann", secret, ""), PRIVATE_KEY_SUCCESS);
    ASSERT_EQ(written.write_to_card(nullptr, &device), PRIVATE_KEY_SUCCESS);
    const std::string good = device.keys[own_name()];
    // The text of a changed entry; byte i of the entry is digits 1590 - 2i and 1591 - 2i.
    auto with_byte = [&](size_t i, uint8_t value) {
        std::string t = good;
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", value);
        // For i = 36 this replaces digits 1518 and 1519. The size 796 is 0x031C, so its low byte
        // 0x1C turned into 0x1D reads as 797.
        t.replace(PRIVATE_KEY_TEXT_SIZE - 2 - 2 * i, 2, pair);
        return t;
    };
    const struct {
        const char* what;
        // Since the last byte comes first, digits put in front of a good text stand for bytes past
        // the entry, and digits cut from the front take away its end: 1,590 digits are only 795
        // bytes.
        std::string text;
        // In the row with the changed secret, digit 1592 - 601 = 991 is the low digit of byte 300.
        // If it is 0 the byte becomes 0x11, otherwise 0x00, so the new value differs from the old
        // one whatever the entry holds.
        int expected;
    } texts[] = {
        {"good", good, PRIVATE_KEY_SUCCESS},
        {"version 2", with_byte(32, 2), PRIVATE_KEY_INCOMPATIBLE},
        {"size field 797", with_byte(36, 0x1D), PRIVATE_KEY_INCOMPATIBLE},
        {"1,590 digits", good.substr(2), PRIVATE_KEY_INVALID},
        {"odd length", good.substr(1), PRIVATE_KEY_INVALID},
        {"a letter beyond F", std::string(good).replace(700, 1, "G"), PRIVATE_KEY_INVALID},
        {"wrong tag", with_byte(0, 's'), PRIVATE_KEY_INVALID},
        {"secret changed", with_byte(300, good[PRIVATE_KEY_TEXT_SIZE - 601] == '0' ? 0x11 : 0x00), PRIVATE_KEY_INVALID},
        {"longer text: its first 796 bytes count", "00" + good, PRIVATE_KEY_SUCCESS},
        {"empty", "", PRIVATE_KEY_INVALID},
    };
    for (const auto& c : texts) {
        device.keys[own_name()] = c.text;
        // A new object for each text, so that is_loaded cannot be left over from an earlier good
        // read.
        CSmartcardPrivateKey key(brand);
        EXPECT_EQ(key.read(nullptr, &device, nullptr), c.expected) << c.what;
        EXPECT_EQ(key.is_loaded(), c.expected == PRIVATE_KEY_SUCCESS) << c.what;
    }

    // Not found and cancelled have codes of their own; a plain error and a busy reader both come
    // out as a device error.
    const struct {
        int device_result;
        int expected;
    } devices[] = {{DEVRESULT_NOT_FOUND, PRIVATE_KEY_NOT_FOUND},
                   {DEVRESULT_CANCELLED, PRIVATE_KEY_CANCELLED},
                   {DEVRESULT_ERROR, PRIVATE_KEY_DEVICE_ERROR},
                   {DEVRESULT_READER_BUSY, PRIVATE_KEY_DEVICE_ERROR}};
    for (const auto& d : devices) {
        device.fail_with = d.device_result;
        CSmartcardPrivateKey key(brand);
        EXPECT_EQ(key.read(nullptr, &device, nullptr), d.expected) << d.device_result;
    }
    // fail_with still holds the last value from the loop, so this write fails although the entry
    // itself is loaded.
    EXPECT_EQ(written.write_to_card(nullptr, &device), PRIVATE_KEY_DEVICE_ERROR);

    device.fail_with = -1;
    device.calls = 0;
    CSmartcardPrivateKey empty(brand);
    // An object without an entry is turned away before the device is asked, which the call count
    // of 0 shows.
    EXPECT_EQ(empty.write_to_card(nullptr, &device), PRIVATE_KEY_NOT_LOADED);
    EXPECT_EQ(device.calls, 0);
}

// The entry key's text is chosen once; a machine setting may replace it, and entries
// written under one text do not verify under another.
TEST_F(PrivateKey, EntryKeyTextIsASettingWithAFixedDefault) {
    // Pinned letter by letter: with another default, entries already written under this one would
    // no longer verify.
    EXPECT_STREQ(PRIVATE_KEY_ENTRY_KEY_DEFAULT, "Vellumark smartcard private-key entry key");
    EXPECT_EQ(std::strlen(PRIVATE_KEY_ENTRY_KEY_DEFAULT), 41u);
    EXPECT_EQ(private_key_entry_text(), PRIVATE_KEY_ENTRY_KEY_DEFAULT);

    CSmartcardPrivateKey written(brand);
    ASSERT_EQ(written.create("Ann", secret, ""), PRIVATE_KEY_SUCCESS);
    ASSERT_EQ(written.write_to_card(nullptr, &device), PRIVATE_KEY_SUCCESS);
    // Changed only after the entry was written, so the device now holds text made under the
    // default key.
    ASSERT_EQ(SettingsStore(SettingsHive::machine)
                  .write_text(PRIVATE_KEY_ENTRY_KEY_SETTING_KEY, PRIVATE_KEY_ENTRY_KEY_SETTING, "Our own entry key text"),
              0);
    // The new text shows in the same process, so the setting is read again and not kept from the
    // first call.
    EXPECT_EQ(private_key_entry_text(), "Our own entry key text");
    CSmartcardPrivateKey key(brand);
    EXPECT_EQ(key.read(nullptr, &device, nullptr), PRIVATE_KEY_INVALID);
    // Writing again works from the plain entry in the object, so the card text is now made under
    // the new key. The same key object that just failed can then read it.
    ASSERT_EQ(written.write_to_card(nullptr, &device), PRIVATE_KEY_SUCCESS);
    EXPECT_EQ(key.read(nullptr, &device, nullptr), PRIVATE_KEY_SUCCESS);
}

TEST_F(PrivateKey, ErrorTexts) {
    EXPECT_STREQ(private_key_error_text(0), "Success");
    EXPECT_STREQ(private_key_error_text(4), "Invalid data found while accessing smartcard.");
    EXPECT_STREQ(private_key_error_text(7), "Smartcard does not contain an entry for this Vellumark group.");
    // 7 is the last code with a text of its own; a code past it gets a general text and not null.
    EXPECT_STREQ(private_key_error_text(8), "Unknown Error");
}

}  // namespace
