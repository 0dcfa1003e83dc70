// Binding a module, its session and the user's login.
#include <dlfcn.h>
#include <openssl/crypto.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "engine/devices/token_result.h"
#include "tokenserver/token_server.h"
#include "tokenserver/vcard/vcard_provider.h"
#include "tokenserver/module_call.h"

namespace {

// After a cancelled PIN dialog, login answers TOKEN_CANCELLED for this long, so a client that
// retries at once does not bring the window back. The bound is inclusive: after a cancel at 10000
// ms, a call at 12000 is still refused and one at 12001 opens the dialog.
constexpr uint64_t CANCEL_PAUSE_MS = 2000;
// Bytes of the PIN kept in cached_pin_; the login itself is made with the uncut PIN.
constexpr size_t PIN_LIMIT = 256;

// A state in which the user is logged in. A read-write public session is not one: taking
// it for a login would keep a login the token has forgotten (after a wrong PIN, or once
// the token was pulled and a new session opened).
bool logged_in_state(CK_STATE state) { return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS; }

// Cryptoki pads its text fields with blanks and puts no null at the end, so the width gives the
// length; the padding stays in the result.
std::string fixed_text(const CK_UTF8CHAR* field, size_t width) {
    return std::string(reinterpret_cast<const char*>(field), width);
}

std::string version_text(const CK_VERSION& v) { return std::to_string(v.major) + "." + std::to_string(v.minor); }

// The file a library name stands for: a name without a folder is one of the system's
// modules; a relative path would depend on where the server was started, and is refused.
std::string module_file(const std::string& library) {
    // "module.so" gets the module folder in front, while "lib/module.so" and "./module.so" give an
    // empty text, which bind takes as no module.
    if (library.find('/') == std::string::npos) return std::string(VMK_PKCS11_MODULE_DIR) + "/" + library;
    if (library.front() != '/') return std::string();
    return library;
}

// The module's function list, or null. Loading runs the library's own constructors, so
// the load is inside the fault scope as well as the call. Modules stay loaded once
// loaded: some crash when they are unloaded.
CK_FUNCTION_LIST* open_module(const std::string& file) noexcept {
    try {
        C_SE_SCOPE scope;
        // RTLD_NOW makes a library with unresolved functions fail here and not in the middle of a
        // later call; RTLD_LOCAL keeps its symbols apart, since modules export the same C_ names.
        void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        auto get = handle ? reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle, "C_GetFunctionList")) : nullptr;
        CK_FUNCTION_LIST* list = nullptr;
        if (!get || get(&list) != CKR_OK) return nullptr;
        return list;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

// Serves the login age and the cancel pause, where just differences count. A steady clock does not
// jump when the system time is set, which would shorten or stretch both.
uint64_t C_TOKEN_SERVER::now() const {
    if (clock_) return clock_();
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void C_TOKEN_SERVER::set_clock(std::function<uint64_t()> clock) { clock_ = std::move(clock); }
void C_TOKEN_SERVER::set_pin_dialog(PIN_DIALOG dialog) { pin_dialog_ = std::move(dialog); }

// Answers the server's own record; session_logged_in asks the token. lock_ is a plain std::mutex,
// so the caller must not hold it already.
bool C_TOKEN_SERVER::logged_in() const {
    std::lock_guard<std::mutex> hold(lock_);
    return logged_in_;
}

// Expects built_in_ to be set and the earlier module to be unbound, as SetDevice does. Answers 1,
// or 0 with built_in_ cleared.
int C_TOKEN_SERVER::bind(const std::string& library) {
    cryptoki_version_.clear();
    manufacturer_.clear();
    description_.clear();
    library_version_.clear();
    CK_FUNCTION_LIST* list = nullptr;
    if (built_in_) {
        if (vcard_get_function_list(&list) != CKR_OK) list = nullptr;
    } else {
        const std::string file = module_file(library);
        if (!file.empty()) list = open_module(file);
    }
    if (!list) {
        built_in_ = false;
        return 0;
    }
    CK_C_INITIALIZE_ARGS args{};
    // Tells the module that several threads may call it and that it may use the system's own
    // locks.
    args.flags = CKF_OS_LOCKING_OK;
    if (module_call(list->C_Initialize, &args) != CKR_OK) {
        built_in_ = false;
        return 0;
    }
    CK_INFO info{};
    // A module that fails here is still bound; its texts just stay empty, as they were cleared
    // above.
    if (module_call(list->C_GetInfo, &info) == CKR_OK) {
        cryptoki_version_ = version_text(info.cryptokiVersion);
        manufacturer_ = fixed_text(info.manufacturerID, sizeof info.manufacturerID);
        description_ = fixed_text(info.libraryDescription, sizeof info.libraryDescription);
        library_version_ = version_text(info.libraryVersion);
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        // The function table and the cleared session are in place before the watch starts; bound_,
        // which the other members test, is set last.
        functions_ = list;
        has_slot_ = false;
        session_ = 0;
    }
    start_slot_watch();
    bound_ = true;
    return 1;
}

// Stops the watch first, then takes the state over under the lock and calls the module outside it,
// through the local copies. A second call does nothing.
void C_TOKEN_SERVER::unbind() {
    if (!bound_) return;
    stop_slot_watch();
    CK_FUNCTION_LIST* list = functions_;
    CK_SESSION_HANDLE session = 0;
    {
        std::lock_guard<std::mutex> hold(lock_);
        session = session_;
        session_ = 0;
        has_slot_ = false;
        logged_in_ = false;
        login_tick_ = 0;
        functions_ = nullptr;
    }
    wipe_cached_pin();
    // The session is closed before C_Finalize, after which its handle means nothing.
    if (session) module_call(list->C_CloseSession, session);
    module_call(list->C_Finalize, nullptr);
    built_in_ = false;
    bound_ = false;
}

// Drops the record of the session without a call to the module; the login record is left to
// logout.
void C_TOKEN_SERVER::forget_session() {
    std::lock_guard<std::mutex> hold(lock_);
    session_ = 0;
    has_slot_ = false;
}

// A stored handle may be stale, so the module is asked about it each time.
bool C_TOKEN_SERVER::has_session() {
    try {
        CK_SESSION_HANDLE session;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (!bound_ || !session_) return false;
            session = session_;
        }
        CK_SESSION_INFO info{};
        const CK_RV rv = module_call(functions_->C_GetSessionInfo, session, &info);
        if (rv == CKR_OK) return true;
        // These three answers mean the session is gone for good. Any other error also gives false
        // but keeps the handle.
        if (rv == CKR_DEVICE_REMOVED || rv == CKR_SESSION_CLOSED || rv == CKR_SESSION_HANDLE_INVALID) forget_session();
        return false;
    } catch (...) {
        return false;
    }
}

int C_TOKEN_SERVER::open_session() {
    forget_session();
    if (!bound_) return TOKEN_LIBRARY_NOT_LOADED;
    CK_ULONG count = 0;
    CK_RV rv = module_call(functions_->C_GetSlotList, CK_TRUE, nullptr, &count);
    std::vector<CK_SLOT_ID> slot_ids;
    // A token put in between the two calls makes the buffer too small: with count 1 at first and 2
    // now, the second call fails, count becomes 2, and the loop tries again with room for two.
    while (rv == CKR_OK && count) {
        slot_ids.resize(count);
        rv = module_call(functions_->C_GetSlotList, CK_TRUE, slot_ids.data(), &count);
        if (rv != CKR_BUFFER_TOO_SMALL) break;
        rv = CKR_OK;
    }
    if (rv != CKR_OK) return token_result_from_ckr(rv);
    if (count == 0 || slot_ids.empty()) return TOKEN_DEVICE_NOT_PRESENT;
    CK_SESSION_HANDLE session = 0;
    // The first slot with a token is used. Cryptoki demands CKF_SERIAL_SESSION, and CKF_RW_SESSION
    // is needed to write token objects.
    rv = module_call(functions_->C_OpenSession, slot_ids[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) return token_result_from_ckr(rv);
    std::lock_guard<std::mutex> hold(lock_);
    session_ = session;
    slot_ = slot_ids[0];
    has_slot_ = true;
    return TOKEN_SUCCESS;
}

bool C_TOKEN_SERVER::session_logged_in() {
    if (!has_session()) return false;
    CK_SESSION_INFO info{};
    return module_call(functions_->C_GetSessionInfo, session_, &info) == CKR_OK && logged_in_state(info.state);
}

// Logs the token in but leaves logged_in_, the login time and the PIN cache to login.
int C_TOKEN_SERVER::login_with_pin(const std::string& pin) {
    try {
        if (!has_session())
            if (const int result = open_session()) return result;
        CK_TOKEN_INFO token{};
        if (const CK_RV rv = module_call(functions_->C_GetTokenInfo, slot_, &token)) return token_result_from_ckr(rv);
        if (!(token.flags & CKF_USER_PIN_INITIALIZED)) return TOKEN_NOT_INITIALIZED;
        // An empty PIN is let through just for a token with its own way of entering one, such as a
        // reader's keypad.
        if (pin.empty() && !(token.flags & CKF_PROTECTED_AUTHENTICATION_PATH)) return TOKEN_PIN_REQUIRED;
        std::string text = pin;
        const CK_RV rv = module_call(functions_->C_Login, session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(text.data()), text.size());
        OPENSSL_cleanse(text.data(), text.size());
        if (rv != CKR_OK) return token_result_from_ckr(rv);
        CK_SESSION_INFO info{};
        // C_Login's success is not taken alone: the session must also be in a user state.
        if (module_call(functions_->C_GetSessionInfo, session_, &info) != CKR_OK || !logged_in_state(info.state))
            return TOKEN_GENERAL_ERROR;
        return TOKEN_SUCCESS;
    } catch (...) {
        return TOKEN_GENERAL_ERROR;
    }
}

// Logs out on the token if its state says a user is in, then clears the server's record and the
// cached PIN whatever the module answered.
void C_TOKEN_SERVER::logout() {
    if (bound_) {
        CK_SESSION_INFO info{};
        if (has_session() && module_call(functions_->C_GetSessionInfo, session_, &info) == CKR_OK && logged_in_state(info.state))
            module_call(functions_->C_Logout, session_);
        // The provider's sessions share one login: all of them go, and the card leaves memory.
        if (built_in_ && has_session()) module_call(functions_->C_CloseAllSessions, slot_);
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        logged_in_ = false;
        login_tick_ = 0;
    }
    wipe_cached_pin();
}

void C_TOKEN_SERVER::wipe_cached_pin() {
    // Overwritten before clear(), which sets the length to 0 but need not erase the bytes.
    OPENSSL_cleanse(cached_pin_.data(), cached_pin_.size());
    cached_pin_.clear();
}

// Tries, in order, the given PIN, the built-in card's automatic PIN and the dialog. An earlier
// login is ended first, even if the new one then fails.
int C_TOKEN_SERVER::login(const std::string& given) {
    if (!bound_) return TOKEN_LIBRARY_NOT_LOADED;
    if (logged_in()) logout();
    std::string pin = given;
    int result = TOKEN_GENERAL_ERROR;
    bool done = false;
    if (pin.empty() && built_in_) {
        // The card is looked for first: its PIN file is read when the card is found, so on
        // the first call after binding there is no automatic PIN before.
        CK_TOKEN_INFO token{};
        if (token_info(&token, false) && (token.flags & CKF_USER_PIN_INITIALIZED)) {
            std::string automatic = provider_auto_pin();
            // A refused automatic PIN leaves pin empty and done false, so the dialog comes next.
            if (!automatic.empty() && login_with_pin(automatic) == TOKEN_SUCCESS) {
                pin = automatic;
                result = TOKEN_SUCCESS;
                done = true;
            }
            OPENSSL_cleanse(automatic.data(), automatic.size());
        }
    }
    if (!done && pin.empty()) {
        // A dialog the user has just cancelled is not shown again at once.
        if (cancelled_once_ && now() - last_cancel_ <= CANCEL_PAUSE_MS) return TOKEN_CANCELLED;
        // The dialog belongs on the display of the client that asked.
        asking_display_ = S_CLIENT_DISPLAY{};
        if (calledFromDBus()) {
            const auto it = displays_.find(message().service());
            if (it != displays_.end()) asking_display_ = it->second;
        }
        // The dialog's result stands as the login's result, as no login_with_pin follows on this
        // path. The PIN it puts into pin goes to the cache.
        result = pin_dialog_ ? pin_dialog_(*this, &pin) : TOKEN_NO_DISPLAY;
        if (result == TOKEN_CANCELLED) {
            last_cancel_ = now();
            cancelled_once_ = true;
        }
    } else if (!done) {
        result = login_with_pin(pin);
    }
    if (result != TOKEN_SUCCESS) {
        OPENSSL_cleanse(pin.data(), pin.size());
        return result;
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        login_tick_ = now();
        logged_in_ = true;
    }
    wipe_cached_pin();
    cached_pin_ = pin.substr(0, PIN_LIMIT);
    OPENSSL_cleanse(pin.data(), pin.size());
    return TOKEN_SUCCESS;
}

// Keeps a login that both the server's record and the token confirm; otherwise pin, which may be
// empty, goes to login.
int C_TOKEN_SERVER::require_login(const std::string& pin) {
    bool expired = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // The age counts from the login, not from the last use, and a delay of 0 means no expiry.
        // With a delay of 300 s and a login at 10000 ms, the login is ended by the first call
        // after 310000.
        expired = logged_in_ && pin_cache_ms_ != 0 && now() > login_tick_ + pin_cache_ms_;
    }
    if (expired) logout();
    if (logged_in() && session_logged_in()) return TOKEN_SUCCESS;
    return login(pin);
}

bool C_TOKEN_SERVER::token_info(CK_TOKEN_INFO* info, bool need_login) {
    if (!bound_ || (need_login && !logged_in())) return false;
    // C_GetTokenInfo needs just a slot, but slot_ is chosen by open_session, so a session must
    // exist first.
    if (!has_session() && open_session() != TOKEN_SUCCESS) return false;
    return module_call(functions_->C_GetTokenInfo, slot_, info) == CKR_OK;
}
