// The integer result the token server reports for most of its members, its texts, and the
// translation of a PKCS #11 module's return values into it. Both the server and its
// clients use these, so they live below both.
#pragma once

#include <cstddef>
#include <cstdint>

enum TokenResult : int32_t {
    TOKEN_SUCCESS = 0,
    TOKEN_CANCELLED = 1,
    TOKEN_GENERAL_ERROR = 2,
    TOKEN_LIBRARY_NOT_LOADED = 3,
    TOKEN_DEVICE_NOT_PRESENT = 4,
    TOKEN_INCORRECT_PIN = 5,
    TOKEN_INVALID_PIN = 6,
    TOKEN_INVALID_ARGUMENT = 7,
    TOKEN_NOT_INITIALIZED = 8,
    TOKEN_PIN_LOCKED = 9,
    TOKEN_PIN_EXPIRED = 10,
    TOKEN_WRITE_PROTECTED = 11,
    TOKEN_PIN_REQUIRED = 12,
    TOKEN_NOT_FOUND = 13,
    TOKEN_INVALID_SMART_FILE = 14,
    TOKEN_MISSING_SMART_FILE = 15,
    TOKEN_INCOMPATIBLE_FILE = 16,
    TOKEN_INCORRECT_USB_DEVICE = 17,
    TOKEN_SMART_FILE_CORRUPTED = 18,
    TOKEN_SERIALS_UNREADABLE = 19,
    // The login needed the PIN dialog and no display could show it (none handed over by the
    // client, none of the server's own, or one that does not answer). 20 has no meaning.
    TOKEN_NO_DISPLAY = 21,
};

// The text the PIN dialog shows; "Unknown error." for a code without a text of its own
// (13 among them). Constant texts.
const char* token_result_text(int32_t result);

// The result of a PKCS #11 return value; 2 for a value outside the table.
int32_t token_result_from_ckr(unsigned long ckr);

// The table behind token_result_from_ckr, in its search order.
struct S_CKR_RESULT {
    unsigned long ckr;
    int32_t result;
};
const S_CKR_RESULT* token_ckr_table(size_t* count);

// Return values of the built-in virtual smart card provider, above CKR_VENDOR_DEFINED.
constexpr unsigned long CKR_VENDOR_DEFINED_BASE = 0x80000000UL;
constexpr unsigned long CKR_VIRTUAL_INVALID_FILE = CKR_VENDOR_DEFINED_BASE + 6;
constexpr unsigned long CKR_VIRTUAL_MISSING_FILE = CKR_VENDOR_DEFINED_BASE + 7;
constexpr unsigned long CKR_VIRTUAL_INCOMPATIBLE_FILE = CKR_VENDOR_DEFINED_BASE + 11;
constexpr unsigned long CKR_VIRTUAL_INCORRECT_USB = CKR_VENDOR_DEFINED_BASE + 12;
constexpr unsigned long CKR_VIRTUAL_FILE_CORRUPTED = CKR_VENDOR_DEFINED_BASE + 13;
constexpr unsigned long CKR_VIRTUAL_SERIALS_UNREADABLE = CKR_VENDOR_DEFINED_BASE + 16;

// Slot events, broadcast on the session bus under this message name with one of the words.
constexpr char SMARTCARD_DEVICE_EVENTS_MESSAGE[] = "VellumarkSmartcardDeviceEvents";
enum : uint64_t {
    DEVICE_EVENT_SLOT = 0,           // always first
    DEVICE_EVENT_TOKEN_PRESENT = 1,  // the event's slot holds a token
    DEVICE_EVENT_TOKEN_REMOVED = 2,  // the logged-in slot lost its token; the login is gone
};
