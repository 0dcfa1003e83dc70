/*
 * Keeps the provider's sessions in a fixed array, where a handle is the array index plus
 * VCARD_FIRST_SESSION. Login belongs to the whole table: logging in or out moves every open
 * session together, and a session opened later joins the current login. Nothing here locks, so
 * callers hold the provider's lock.
 */
#include "tokenserver/vcard/session_table.h"

#include <openssl/crypto.h>

C_SESSION_TABLE::C_SESSION_TABLE() {
    for (int i = 0; i < VCARD_SESSIONS; ++i) {
        reset(&sessions_[i]);
        sessions_[i].handle = VCARD_FIRST_SESSION + i;
    }
}

C_SESSION_TABLE::~C_SESSION_TABLE() {
    for (S_VCARD_SESSION& s : sessions_) OPENSSL_cleanse(s.key, sizeof(s.key));
}

// The handle survives because it names the array place, not one use of it. The key goes through
// OPENSSL_cleanse, as a plain memset could be optimised away.
void C_SESSION_TABLE::reset(S_VCARD_SESSION* s) {
    const CK_SESSION_HANDLE handle = s->handle;
    s->slot = 0;
    s->state = 0;
    s->flags = 0;
    s->device_error = 0;
    s->card_identity.clear();
    s->open_tick = 0;
    s->in_use = false;
    s->search_results.clear();
    s->search_position = 0;
    s->crypt_mechanism = VCARD_NO_MECHANISM;
    s->key_length = 0;
    OPENSSL_cleanse(s->key, sizeof(s->key));
    s->handle = handle;
}

// Takes the first free place and returns 0 when all are in use.
CK_SESSION_HANDLE C_SESSION_TABLE::allocate(const std::string& identity, CK_STATE state, uint64_t now) {
    for (S_VCARD_SESSION& s : sessions_) {
        if (s.in_use) continue;
        s.slot = 1;
        s.state = state;
        s.flags = CKF_SERIAL_SESSION;
        if (state == CKS_RW_PUBLIC_SESSION || state == CKS_RW_USER_FUNCTIONS) s.flags |= CKF_RW_SESSION;
        s.device_error = 0;
        s.card_identity = identity;
        s.open_tick = now;
        s.in_use = true;
        ++count_;
        // Even a session requested as read-only becomes a read-write user session while the login
        // lasts.
        if (logged_in_) {
            s.state = CKS_RW_USER_FUNCTIONS;
            s.flags |= CKF_RW_SESSION;
        }
        return s.handle;
    }
    return 0;
}

// Also returns places that are not in use, so callers must test in_use as close does.
S_VCARD_SESSION* C_SESSION_TABLE::find(CK_SESSION_HANDLE handle) {
    if (handle < VCARD_FIRST_SESSION || handle >= VCARD_FIRST_SESSION + VCARD_SESSIONS) return nullptr;
    return &sessions_[handle - VCARD_FIRST_SESSION];
}

bool C_SESSION_TABLE::close(CK_SESSION_HANDLE handle) {
    S_VCARD_SESSION* s = find(handle);
    if (!s || !s->in_use) return false;
    --count_;
    reset(s);
    return true;
}

void C_SESSION_TABLE::close_all() {
    // Without this, logged_in_ would stay set and the next allocate would hand out a logged-in
    // session.
    if (logged_in_) logout_all();
    for (S_VCARD_SESSION& s : sessions_)
        if (s.in_use) reset(&s);
    count_ = 0;
}

void C_SESSION_TABLE::login_all() {
    for (S_VCARD_SESSION& s : sessions_) {
        if (!s.in_use) continue;
        s.state = CKS_RW_USER_FUNCTIONS;
        s.flags |= CKF_RW_SESSION;
    }
    logged_in_ = true;
}

void C_SESSION_TABLE::logout_all() {
    for (S_VCARD_SESSION& s : sessions_) {
        if (!s.in_use) continue;
        s.state = CKS_RW_PUBLIC_SESSION;
        s.flags |= CKF_RW_SESSION;
        // Objects found during the login must not be handed out after it.
        s.search_results.clear();
        s.search_position = 0;
    }
    logged_in_ = false;
}
