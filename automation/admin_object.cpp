// The administration object's members over the brand, the password and the texts.
#include "automation/admin_object.h"

#include <openssl/crypto.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <vector>

#include "engine/common/hex.h"
#include "platform/processes/se_translator.h"

namespace {
constexpr char k_about[] = "Vellumark COM Administration component.";
constexpr unsigned k_major = 3, k_minor = 3, k_revision = 88;
constexpr char k_not_loaded[] = "BrandFile not loaded.";
constexpr char k_brand_not_loaded[] = "Brand file not loaded.";
constexpr char k_general[] = "General exception.";

// The bytes are overwritten before clear(), which by itself would only reset the length and leave
// the characters in memory. OPENSSL_cleanse is used because a plain memset could be optimized
// away.
void wipe(std::string* text) {
    OPENSSL_cleanse(text->data(), text->size());
    text->clear();
}


std::string machine_name() {
    // Zeroed and filled to one byte less than its size, so the name is terminated even if
    // gethostname cuts it.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    // Keeps 15 bytes: "build-server-0012" becomes "build-server-00".
    return std::string(name).substr(0, 15);
}

std::string logged_on_user() {
    std::vector<char> buffer(16384);
    struct passwd entry {}, *found = nullptr;
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested.
    // pw_name points into the buffer and must be copied before this function returns.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
    return std::string(found->pw_name).substr(0, 256);
}

}  // namespace

// The value must not refer to the same string: the wipe would empty it before it is assigned.
void replace_text(std::string* text, const std::string& value) {
    wipe(text);
    *text = value;
}

// Reads digit pairs from the end: "1A2B3" gives the bytes B3, A2, 01. An empty text gives no
// bytes.
std::string decode_reversed_hex(const std::string& text) {
    std::string bytes((text.size() + 1) / 2, '\0');
    auto digit = [](char c) {
        const int v = hex_digit_checked(c);
        return v < 0 ? 0 : v;
    };
    size_t at = text.size();
    for (char& byte : bytes) {
        int value = digit(text[--at]);
        // With an odd number of digits the last round finds no high digit left; the test keeps the
        // index from running below 0.
        if (at > 0) value += 16 * digit(text[--at]);
        byte = static_cast<char>(value);
    }
    return bytes;
}

std::string filetime_text(uint64_t filetime) {
    // A FILETIME counts 100 ns steps from 1601; the subtraction moves the origin to 1970. It is
    // done in signed arithmetic so that earlier dates become negative instead of wrapping: 0 gives
    // "1/1/1601 00:00".
    const int64_t seconds = static_cast<int64_t>(filetime / 10000000u) - 11644473600LL;
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    if (!gmtime_r(&t, &tm)) return {};
    char text[64];
    std::snprintf(text, sizeof text, "%d/%d/%04d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900, tm.tm_hour,
                  tm.tm_min);
    return text;
}

// Counts UTF-16 units without converting: a two-byte "é" counts 1, a four-byte emoji 2, as its
// first byte passes both tests. The input is taken to be valid UTF-8.
size_t automation_length(const std::string& utf8) {
    size_t units = 0;
    for (const char ch : utf8) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if ((c & 0xC0) != 0x80) ++units;  // a lead byte starts a character
        if (c >= 0xF0) ++units;           // beyond the basic plane: a surrogate pair
    }
    return units;
}

C_ADMIN_OBJECT::C_ADMIN_OBJECT() : C_AUTOMATION_OBJECT(k_admin_class) {
    try {
        C_SE_SCOPE scope;
        hold_configured_device();
    } catch (...) {
        // A device that cannot be set up does not stop the object from being created; the members
        // that need one then fail with their own message.
        device_ = nullptr;
    }
}

C_ADMIN_OBJECT::~C_ADMIN_OBJECT() {
    if (device_) device_->release();
    clear_texts();
}

void C_ADMIN_OBJECT::clear_texts() {
    wipe(&administrator_password_);
    wipe(&request_);
    wipe(&response_);
    wipe(&brand_text_);
}

// Returns S_OK even when the text holds no usable brand; member 10 tells whether one is loaded.
// The old brand is cleared first, so a text that is too short leaves none.
HRESULT C_ADMIN_OBJECT::put_brand_file(const std::string& text) {
    replace_text(&brand_text_, text);
    brand_.clear();
    std::string bytes = decode_reversed_hex(text);
    // Fewer bytes than a record is no brand: nothing is read beyond what was decoded.
    if (bytes.size() >= BRAND_RECORD_SIZE)
        brand_.read_record(reinterpret_cast<const uint8_t*>(bytes.data()), BRAND_RECORD_SIZE);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return S_OK;
}

HRESULT C_ADMIN_OBJECT::create_brand(CALL& call) {
    // Preset to 1 so that a call refused by a length check does not leave 0, the success value, in
    // the result.
    call.set_number(0, 1);
    brand_.clear();
    std::string password = call.text(1);
    // Wipes the password on every way out, including an exception from create. Declared after the
    // string, it is destroyed before it.
    struct WIPE_ON_EXIT {
        std::string* text;
        ~WIPE_ON_EXIT() { wipe(text); }
    } password_guard{&password};
    const std::string group = call.text(0), contact = call.text(2), notice = call.text(3),
                      account = call.text(4);
    // Limits hold in characters and in bytes: the record's fields are byte fields.
    auto too_long = [](const std::string& t, size_t limit) { return automation_length(t) >= limit || t.size() >= limit; };
    // Passes 63 ASCII letters and refuses 64. Forty two-byte letters are also refused: 40 units,
    // but 80 bytes.
    if (too_long(group, 64)) return fail("Group name cannot be longer than 63 characters.");
    if (too_long(notice, 256)) return fail("Create notice cannot be longer than 255 characters.");
    if (too_long(contact, 256)) return fail("Contact info cannot be longer than 255 characters.");
    if (too_long(password, 256)) return fail("Password cannot be longer than 255 characters.");
    if (too_long(account, 64)) return fail("Service account cannot be longer than 63 characters.");
    brand_.set_dh_group(BRAND_DEFAULT_GROUP);
    const int result = brand_.create(group.c_str(), password.c_str(), contact.c_str(), notice.c_str(), account.c_str());
    if (result != BRAND_SUCCESS) {
        // A brand error is returned as a number with S_OK, unlike the length errors above, which
        // go through fail.
        call.set_number(0, result);
        return S_OK;
    }
    uint8_t record[BRAND_RECORD_SIZE];
    brand_.copy_record(record);
    // Member 6 returns this text from now on, so the script can fetch the new brand and save it.
    replace_text(&brand_text_, vmk::bytes_to_hex(record, sizeof record));
    OPENSSL_cleanse(record, sizeof record);
    call.set_number(0, 0);
    return S_OK;
}

// Second stage of the dispatch, run inside the try block of call(), so the code below may throw.
// Dispids not listed go on to device_member.
HRESULT C_ADMIN_OBJECT::guarded(CALL& call) {
    const bool get = call.member->kind == INVOKE_PROPERTYGET;
    switch (call.member->dispid) {
    case 6:
        if (get) {
            call.set_text(0, brand_text_);
            return S_OK;
        }
        return put_brand_file(call.text(0));
    case 7:
        if (!brand_.is_loaded()) return fail(k_not_loaded);
        call.set_text(0, filetime_text(brand_.record().time_created));
        return S_OK;
    case 8:
        if (!brand_.is_loaded()) return fail(k_not_loaded);
        call.set_text(0, brand_.group_name());
        return S_OK;
    case 9:
        if (!brand_.is_loaded()) return fail(k_not_loaded);
        call.set_text(0, vmk::bytes_to_hex(brand_.group_serial(), C_BRAND_FILE::group_serial_size()));
        return S_OK;
    case 22:
        // Member 22 drops texts, brand and key but keeps the device reference; member 23 drops the
        // brand alone.
        clear_texts();
        brand_.clear();
        key_.clear();
        return S_OK;
    case 23:
        brand_.clear();
        return S_OK;
    case 31:
        if (!brand_.is_loaded()) return fail(k_brand_not_loaded);
        call.set_bool(0, brand_.verify_password(call.text(0).c_str()));
        return S_OK;
    case 30:
        return generate_response(call);
    case 39:
        return compute_shared_secret(call);
    case 41:
        return create_brand(call);
    default:
        return device_member(call);
    }
}

// Entry point of the dispatch: plain members are answered here, the rest go to guarded and from
// there to device_member.
HRESULT C_ADMIN_OBJECT::call(CALL& call) {
    const bool get = call.member->kind == INVOKE_PROPERTYGET;
    // Members that only return a field cannot fail.
    switch (call.member->dispid) {
    case 1:
        call.set_text(0, k_about);
        return S_OK;
    case 2: {
        char text[32];
        // Pads the parts: 3, 3 and 88 give "3.03.088".
        std::snprintf(text, sizeof text, "%u.%02u.%03u", k_major, k_minor, k_revision);
        call.set_text(0, text);
        return S_OK;
    }
    case 3:
        call.set_number(0, k_major);
        return S_OK;
    case 4:
        call.set_number(0, k_minor);
        return S_OK;
    case 5:
        call.set_number(0, k_revision);
        return S_OK;
    case 10:
        call.set_bool(0, brand_.is_loaded());
        return S_OK;
    case 11:
        if (get)
            call.set_text(0, administrator_password_);
        else
            replace_text(&administrator_password_, call.text(0));
        return S_OK;
    case 12:
        call.set_text(0, response_);
        return S_OK;
    case 13:
        if (get)
            call.set_text(0, request_);
        else
            replace_text(&request_, call.text(0));
        return S_OK;
    case 16:
        call.set_text(0, machine_name());
        return S_OK;
    case 29:
        call.set_text(0, logged_on_user());
        return S_OK;
    default:
        break;
    }
    // Stops exceptions from reaching the automation caller: whatever is thrown below, such as the
    // runtime_error of a failed key derivation, becomes the general error.
    try {
        C_SE_SCOPE scope;
        return guarded(call);
    } catch (...) {
        return fail(k_general);
    }
}
