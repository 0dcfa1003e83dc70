// The provider's state, one per process, and the checks every session function makes.
// Everything here is used with the lock held.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/card/smart_file.h"
#include "tokenserver/vcard/session_table.h"

struct S_PROVIDER {
    std::mutex lock;
    // While the card object exists the provider counts as initialised.
    std::unique_ptr<C_SMART_FILE> card;
    std::unique_ptr<C_SESSION_TABLE> sessions;
    std::string card_path;
    std::string auto_pin;
    S_SMART_HDR header{};
    bool has_header = false;
    uint64_t last_found = 0;
    bool present = false;
    bool present_known = false;
    uint64_t present_tick = 0;
    bool event = false;
    // The card's password was changed by another process while logged in: the login has
    // ended, and until the next one every call that needs it answers CKR_PIN_INCORRECT.
    bool stale_login = false;

    // Re-scans at most once a second.
    bool card_present();
    bool scan();
    void take_card(const std::string& path);
    void forget_card();
    std::string card_identity() const;
    // No card: every session closes and CKR_DEVICE_REMOVED.
    CK_RV lost_check();
    CK_RV session_check(CK_SESSION_HANDLE handle, S_VCARD_SESSION** out);
    // Another card in the slot's place: every session closes and CKR_DEVICE_REMOVED.
    CK_RV identity_check(const S_VCARD_SESSION& s);
    // CKR_OK while logged in; else CKR_USER_NOT_LOGGED_IN, or CKR_PIN_INCORRECT after a
    // stale login.
    CK_RV login_check() const;
    // The result of a card operation made while logged in, as a PKCS #11 value. A card
    // whose password changed since the login ends the login (CKR_PIN_INCORRECT) rather
    // than being written with the old key; a card gone or replaced ends every session.
    CK_RV card_outcome(int result);
    // Takes in what other processes saved to the open card since this one read it.
    CK_RV card_check();
    // Closes every session and drops the card's contents.
    void close_everything();
};

S_PROVIDER& provider();
uint64_t provider_now();
// A card file result as a PKCS #11 value.
CK_RV card_result(int result);
// A function of the list as its callers meet it: nothing thrown inside (an allocation that
// fails, a length no string can hold) crosses into C code; the call answers
// CKR_DEVICE_ERROR instead. The lock guards release the lock on the way out.
template <auto F>
struct GUARDED;
template <typename... A, CK_RV (*F)(A...)>
struct GUARDED<F> {
    static CK_RV call(A... a) noexcept {
        try {
            return F(a...);
        } catch (...) {
            return CKR_DEVICE_ERROR;
        }
    }
};

// Fills in the object, search and encryption functions.
void vcard_add_object_functions(CK_FUNCTION_LIST& list);
