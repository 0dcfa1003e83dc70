// The provider's five sessions (handles 100 to 104) and the one login they share: logging
// in one session logs in all of them, and a session opened while logged in starts so.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <string>
#include <vector>

constexpr int VCARD_SESSIONS = 5;
constexpr CK_SESSION_HANDLE VCARD_FIRST_SESSION = 100;
constexpr size_t VCARD_SESSION_KEY_BYTES = 128;
constexpr CK_MECHANISM_TYPE VCARD_NO_MECHANISM = static_cast<CK_MECHANISM_TYPE>(-1);

struct S_VCARD_SESSION {
    CK_SLOT_ID slot = 0;
    CK_STATE state = 0;
    CK_FLAGS flags = 0;
    CK_ULONG device_error = 0;
    std::string card_identity;
    uint64_t open_tick = 0;
    bool in_use = false;
    CK_SESSION_HANDLE handle = 0;
    std::vector<CK_OBJECT_HANDLE> search_results;
    size_t search_position = 0;
    CK_MECHANISM_TYPE crypt_mechanism = VCARD_NO_MECHANISM;
    size_t key_length = 0;
    uint8_t key[VCARD_SESSION_KEY_BYTES] = {};
};

class C_SESSION_TABLE {
public:
    C_SESSION_TABLE();
    ~C_SESSION_TABLE();  // wipes the session keys
    C_SESSION_TABLE(const C_SESSION_TABLE&) = delete;
    C_SESSION_TABLE& operator=(const C_SESSION_TABLE&) = delete;

    // The handle of a new session, or 0 when all five are in use.
    CK_SESSION_HANDLE allocate(const std::string& identity, CK_STATE state, uint64_t now);
    bool close(CK_SESSION_HANDLE handle);
    void close_all();
    void login_all();
    void logout_all();

    // The record of a handle, in use or not; null for a handle outside the table.
    S_VCARD_SESSION* find(CK_SESSION_HANDLE handle);
    int count() const { return count_; }
    bool logged_in() const { return logged_in_; }

private:
    static void reset(S_VCARD_SESSION* s);

    S_VCARD_SESSION sessions_[VCARD_SESSIONS];
    int count_ = 0;
    bool logged_in_ = false;
};
