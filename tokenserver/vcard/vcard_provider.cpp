/*
 * Finds a card file on the mounted drives and serves it through a PKCS #11 function table as one
 * slot with one token. A single state behind one lock holds the card's path and header, the open
 * card file, the session table and a cached answer on whether a card is present. C_Initialize
 * creates the card and session objects, and session calls are refused until then. Calls that use
 * the card check its presence first, and a card that has gone or been swapped closes the sessions.
 * Drive events and password changes work on the same state.
 */
#include "tokenserver/vcard/vcard_provider.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include <unistd.h>

#include "engine/card/smart_file.h"
#include "engine/common/hex.h"
#include "engine/prompts/prompter.h"
#include "platform/disks/host_drives.h"
#include "platform/files/file_names.h"
#include "tokenserver/device_events.h"
#include "tokenserver/vcard/provider_state.h"

namespace {

constexpr CK_SLOT_ID SLOT = 1;
constexpr char MANUFACTURER[] = "Morvane, Inc.";
// card_present repeats its last answer for up to this long, so a run of calls does not search the
// drives each time. At 1000 ms the answer still holds, at 1001 it is taken again.
constexpr uint64_t PRESENCE_INTERVAL_MS = 1000;
// For this long after a card was found, scan only tests that its file still exists. After that the
// header is read again, which notices another card under the same path.
constexpr uint64_t CARD_KEEP_MS = 10000;

std::function<uint64_t()>& clock_override() {
    static std::function<uint64_t()> clock;
    return clock;
}

std::function<std::vector<std::string>()>& drives_override() {
    static std::function<std::vector<std::string>()> drives;
    return drives;
}

std::vector<std::string> removable_drives() {
    if (drives_override()) return drives_override()();
    std::vector<std::string> points;
    for (const S_HOST_DRIVE& drive : host_drives()) points.push_back(drive.mount_point);
    return points;
}

// Blank-padded, not terminated, cut to the field.
void put_text(CK_UTF8CHAR* field, size_t width, const std::string& text) {
    // The blanks must go in first: 9 bytes of text in a 32-byte field leave 23 of them behind it,
    // and a text of 40 bytes is cut to 32.
    std::memset(field, ' ', width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

bool file_exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

S_PROVIDER& provider() {
    static S_PROVIDER state;
    return state;
}

uint64_t provider_now() {
    if (clock_override()) return clock_override()();
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Takes the provider's lock, which is not recursive, so the caller must not hold it. Ticks from
// the former clock mean nothing on the new one, hence the presence answer is dropped.
void provider_set_clock(std::function<uint64_t()> clock) {
    std::lock_guard<std::mutex> hold(provider().lock);
    clock_override() = std::move(clock);
    provider().present_tick = 0;
    provider().present_known = false;
}

void provider_set_drives(std::function<std::vector<std::string>()> drives) {
    std::lock_guard<std::mutex> hold(provider().lock);
    drives_override() = std::move(drives);
    provider().present_known = false;
}

// Without a header card_identity is empty, so sessions opened on the card no longer match. They
// are not closed here; that is left to the callers.
void S_PROVIDER::forget_card() {
    card_path.clear();
    auto_pin.clear();
    OPENSSL_cleanse(&header, sizeof(header));
    has_header = false;
}

void S_PROVIDER::take_card(const std::string& path) {
    card_path = path;
    // Cleared before reading, so a card without a PIN file does not inherit the PIN of the one
    // before.
    auto_pin.clear();
    std::string pin;
    const std::string folder = path.substr(0, path.rfind('/'));
    if (read_pin_file(folder, &pin)) auto_pin = pin;
    OPENSSL_cleanse(pin.data(), pin.size());
}

bool S_PROVIDER::scan() {
    const uint64_t now = provider_now();
    // last_found is not renewed here, so even a card in constant use is looked up anew after
    // CARD_KEEP_MS. Sessions live through that when the same card ID is found.
    if (!card_path.empty() && file_exists(card_path) && now - last_found < CARD_KEEP_MS) return true;
    forget_card();
    for (const std::string& point : removable_drives()) {
        // The system drive never holds a card.
        if (point.empty() || point == "/") continue;
        const std::string path = smart_file_path(point);
        if (!file_exists(path)) continue;
        S_SMART_HDR h{};
        // Read into a local header, so a file that fails leaves the shared one empty. The search
        // then goes on, and the first drive with a readable header wins.
        if (C_SMART_FILE::peek_header(path, &h) != 1) continue;
        header = h;
        has_header = true;
        take_card(path);
        last_found = now;
        return true;
    }
    return false;
}

// A new scan can replace card_path and header, not just the answer. Code that reads them calls
// this first.
bool S_PROVIDER::card_present() {
    const uint64_t now = provider_now();
    if (!present_known || now - present_tick > PRESENCE_INTERVAL_MS) {
        present = scan();
        present_tick = now;
        present_known = true;
    }
    return present;
}

std::string S_PROVIDER::card_identity() const {
    if (!has_header) return std::string();
    return vmk::bytes_to_hex(header.card_id, sizeof(header.card_id));
}

CK_RV S_PROVIDER::lost_check() {
    if (card_present()) return CKR_OK;
    close_everything();
    return CKR_DEVICE_REMOVED;
}

void S_PROVIDER::close_everything() {
    if (sessions) sessions->close_all();
    // The arrow resets the card file object and keeps it. card.reset() would free it, as finalize
    // does, and the provider would count as not initialised.
    if (card) card->reset();
    stale_login = false;
}

CK_RV S_PROVIDER::login_check() const {
    if (sessions->logged_in()) return CKR_OK;
    // A login that ended because the card's password changed is told apart from one that never
    // took place. The mark stays until a login succeeds or the sessions are closed.
    return stale_login ? CKR_PIN_INCORRECT : CKR_USER_NOT_LOGGED_IN;
}

// Translates like card_result but also brings the state into line, for results from the open card.
// login uses card_result itself, so a mistyped PIN does not mark a login as stale.
CK_RV S_PROVIDER::card_outcome(int result) {
    switch (result) {
        case SMART_SUCCESS: return CKR_OK;
        // On a card already open this means that its password is no longer the one it was opened
        // with. The sessions are logged out but not closed, so a new login can use them.
        case SMART_WRONG_PASSWORD:
            card->reset();
            sessions->logout_all();
            stale_login = true;
            return CKR_PIN_INCORRECT;
        case SMART_MISSING: close_everything(); return CKR_DEVICE_REMOVED;
        default: return card_result(result);
    }
}

CK_RV S_PROVIDER::card_check() {
    if (!card->is_open()) return CKR_OK;
    return card_outcome(card->refresh());
}

CK_RV S_PROVIDER::session_check(CK_SESSION_HANDLE handle, S_VCARD_SESSION** out) {
    S_VCARD_SESSION* s = sessions->find(handle);
    if (!s) return CKR_SESSION_HANDLE_INVALID;
    if (!s->in_use) return CKR_SESSION_CLOSED;
    *out = s;
    return CKR_OK;
}

// Each session carries the identity of the card it was opened on. When card B has taken the place
// of card A, the sessions of A must not act on B, so all are closed. Relies on an earlier
// lost_check for a current header.
CK_RV S_PROVIDER::identity_check(const S_VCARD_SESSION& s) {
    if (s.card_identity == card_identity()) return CKR_OK;
    close_everything();
    return CKR_DEVICE_REMOVED;
}

CK_RV card_result(int result) {
    switch (result) {
        case SMART_SUCCESS: return CKR_OK;
        case SMART_WRONG_PASSWORD: return CKR_PIN_INCORRECT;
        case SMART_BAD_MAGIC:
        case SMART_MISSING:
        case SMART_BAD_VERSION:
        case SMART_WRONG_USB:
        // The reason stays readable in the vendor range: a result of 5 would come out as
        // 0x80000005.
        case SMART_CORRUPTED: return CKR_VENDOR_DEFINED + result;
        case SMART_NEEDS_SERIALS:
            prompter().message(
                "This virtual smartcard is keyed to a USB flash drive serial number,\rwhich requires Windows XP or "
                "greater to read.",
                "Vellumark", PROMPT_ICON::none);
            return CKR_VENDOR_DEFINED + result;
        default: return CKR_DEVICE_ERROR;
    }
}

namespace {

// Declares p and the guard in the calling function, which keeps the lock until it returns. The
// mutex is not recursive: a function using this must not call one that locks for itself, such as
// provider_card_path.
#define PROVIDER_READY()                           \
    S_PROVIDER& p = provider();                    \
    std::lock_guard<std::mutex> hold(p.lock);      \
    if (!p.card) return CKR_CRYPTOKI_NOT_INITIALIZED

CK_RV initialize(void*) {
    S_PROVIDER& p = provider();
    std::lock_guard<std::mutex> hold(p.lock);
    if (p.card) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    p.forget_card();
    p.present_known = false;
    p.event = false;
    p.stale_login = false;
    p.card = std::make_unique<C_SMART_FILE>();
    p.sessions = std::make_unique<C_SESSION_TABLE>();
    return p.card && p.sessions ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV finalize(void*) {
    PROVIDER_READY();
    p.card.reset();
    p.sessions.reset();
    p.forget_card();
    return CKR_OK;
}

CK_RV get_info(CK_INFO_PTR info) {
    PROVIDER_READY();
    if (!info) return CKR_ARGUMENTS_BAD;
    *info = CK_INFO{};
    info->cryptokiVersion = {2, 20};
    put_text(info->manufacturerID, sizeof(info->manufacturerID), MANUFACTURER);
    info->flags = 0;
    put_text(info->libraryDescription, sizeof(info->libraryDescription), "Vellumark Virtual Smartcard");
    info->libraryVersion = {3, 3};
    return CKR_OK;
}

CK_RV get_slot_list(CK_BBOOL token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    PROVIDER_READY();
    if (!count) return CKR_ARGUMENTS_BAD;
    // There is always the one slot; it drops out only when the caller wants slots with a token and
    // no card is found. Without token_present the drives are not searched.
    const CK_ULONG slots = token_present && !p.card_present() ? 0 : 1;
    // A null list asks for the count.
    if (!list) {
        *count = slots;
        return CKR_OK;
    }
    if (*count < slots) {
        *count = slots;
        return CKR_BUFFER_TOO_SMALL;
    }
    *count = slots;
    if (slots) list[0] = SLOT;
    return CKR_OK;
}

CK_RV get_slot_info(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    PROVIDER_READY();
    if (slot != SLOT) return CKR_SLOT_ID_INVALID;
    if (!info) return CKR_ARGUMENTS_BAD;
    const bool present = p.card_present();
    *info = CK_SLOT_INFO{};
    put_text(info->slotDescription, sizeof(info->slotDescription),
             present ? p.card_path : std::string("USB device. No file."));
    put_text(info->manufacturerID, sizeof(info->manufacturerID), MANUFACTURER);
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (present ? CKF_TOKEN_PRESENT : 0);
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    return CKR_OK;
}

CK_RV get_token_info(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    PROVIDER_READY();
    if (slot != SLOT) return CKR_SLOT_ID_INVALID;
    if (!info) return CKR_ARGUMENTS_BAD;
    if (!p.card_present()) return CKR_TOKEN_NOT_PRESENT;
    *info = CK_TOKEN_INFO{};
    const std::string label(p.header.label, strnlen(p.header.label, sizeof(p.header.label)));
    put_text(info->label, sizeof(info->label), label);
    put_text(info->manufacturerID, sizeof(info->manufacturerID), MANUFACTURER);
    put_text(info->model, sizeof(info->model), "Smart File");
    put_text(info->serialNumber, sizeof(info->serialNumber), p.card_identity().substr(0, 16));
    // Without the token-initialised flag callers show the card as blank.
    info->flags = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    info->ulMaxSessionCount = VCARD_SESSIONS;
    info->ulMaxRwSessionCount = VCARD_SESSIONS;
    info->ulSessionCount = p.sessions->count();
    info->ulRwSessionCount = p.sessions->count();
    info->ulMinPinLen = 1;
    info->ulMaxPinLen = 255;
    info->ulTotalPublicMemory = 0;
    info->ulFreePublicMemory = 0;
    const uint32_t store = p.header.store_size;
    const uint32_t text = p.header.text_length;
    info->ulTotalPrivateMemory = store;
    // Both are unsigned: a store of 100 with a text of 120 would wrap to about 4 billion free
    // bytes, so it is shown as 0.
    info->ulFreePrivateMemory = store >= text ? store - text : 0;
    info->hardwareVersion = {static_cast<unsigned char>(uint32_t(p.header.version) & 0xFF), 0};
    info->firmwareVersion = {3, 3};
    return CKR_OK;
}

CK_RV open_session(CK_SLOT_ID slot, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE_PTR session) {
    PROVIDER_READY();
    if (slot != SLOT) return CKR_SLOT_ID_INVALID;
    if (!session) return CKR_ARGUMENTS_BAD;
    if (!p.card_present()) return CKR_TOKEN_NOT_PRESENT;
    // The identity is taken at opening and compared by identity_check on later calls. A handle of
    // 0 means none could be given.
    const CK_SESSION_HANDLE handle = p.sessions->allocate(p.card_identity(), CKS_RW_PUBLIC_SESSION, provider_now());
    if (!handle) return CKR_FUNCTION_FAILED;
    *session = handle;
    return CKR_OK;
}

CK_RV close_session(CK_SESSION_HANDLE session) {
    PROVIDER_READY();
    if (!p.sessions->close(session)) return CKR_SESSION_HANDLE_INVALID;
    // Closing the last session ends the login and shuts the card file, so the next caller has to
    // give the PIN again.
    if (p.sessions->count() == 0) {
        if (p.sessions->logged_in()) p.sessions->logout_all();
        p.card->reset();
        p.stale_login = false;
    }
    return CKR_OK;
}

CK_RV close_all_sessions(CK_SLOT_ID slot) {
    PROVIDER_READY();
    if (slot != SLOT) return CKR_SLOT_ID_INVALID;
    p.close_everything();
    return CKR_OK;
}

CK_RV get_session_info(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
    PROVIDER_READY();
    if (CK_RV rv = p.lost_check()) return rv;
    S_VCARD_SESSION* s = nullptr;
    if (CK_RV rv = p.session_check(session, &s)) return rv;
    if (!info) return CKR_ARGUMENTS_BAD;
    info->slotID = s->slot;
    info->state = s->state;
    info->flags = s->flags;
    info->ulDeviceError = s->device_error;
    return CKR_OK;
}

CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE, CK_UTF8CHAR_PTR pin, CK_ULONG pin_length) {
    PROVIDER_READY();
    if (CK_RV rv = p.lost_check()) return rv;
    if (p.sessions->logged_in()) return CKR_USER_ALREADY_LOGGED_IN;
    S_VCARD_SESSION* s = nullptr;
    if (CK_RV rv = p.session_check(session, &s)) return rv;
    if (CK_RV rv = p.identity_check(*s)) return rv;
    if (!pin && pin_length) return CKR_ARGUMENTS_BAD;
    // Callers pass the PIN with its length, not terminated; the card file wants a text.
    std::string text(reinterpret_cast<const char*>(pin), pin ? pin_length : 0);
    const int result = p.card->open(p.card_path, text.c_str());
    OPENSSL_cleanse(text.data(), text.size());
    const CK_RV rv = card_result(result);
    if (rv == CKR_OK) {
        p.sessions->login_all();
        p.stale_login = false;
    }
    return rv;
}

CK_RV logout(CK_SESSION_HANDLE session) {
    PROVIDER_READY();
    if (CK_RV rv = p.lost_check()) return rv;
    if (!p.sessions->logged_in()) return CKR_USER_NOT_LOGGED_IN;
    S_VCARD_SESSION* s = nullptr;
    if (CK_RV rv = p.session_check(session, &s)) return rv;
    if (CK_RV rv = p.identity_check(*s)) return rv;
    p.card->reset();
    p.sessions->logout_all();
    return CKR_OK;
}

// Polls and does not wait for a change: it reports and clears the flag set by
// provider_device_change. Several changes between two calls are reported as one event.
CK_RV wait_for_slot_event(CK_FLAGS, CK_SLOT_ID_PTR slot, void*) {
    S_PROVIDER& p = provider();
    std::lock_guard<std::mutex> hold(p.lock);
    if (!p.event) return CKR_NO_EVENT;
    p.event = false;
    if (slot) *slot = SLOT;
    return CKR_OK;
}

CK_RV get_function_list(CK_FUNCTION_LIST_PTR_PTR list) { return vcard_get_function_list(list); }

// Takes a function-pointer type apart to make a stub with the same parameters. For
// CK_C_CloseSession, call takes one CK_SESSION_HANDLE. The general form is left undefined, so
// other types do not compile.
template <typename F>
struct NOT_SUPPORTED;
template <typename... A>
struct NOT_SUPPORTED<CK_RV (*)(A...)> {
    static CK_RV call(A...) { return CKR_FUNCTION_NOT_SUPPORTED; }
};

CK_FUNCTION_LIST make_function_list() {
    CK_FUNCTION_LIST list{};
    list.version = {2, 20};
// The name is pasted into its type, so C_InitPIN is filled from CK_C_InitPIN. Entries given no
// real function keep the stub, and a caller gets CKR_FUNCTION_NOT_SUPPORTED instead of jumping
// through a null pointer.
#define VCARD_UNSUPPORTED(name) list.name = NOT_SUPPORTED<CK_##name>::call;
    VCARD_UNSUPPORTED(C_GetMechanismList)
    VCARD_UNSUPPORTED(C_GetMechanismInfo)
    VCARD_UNSUPPORTED(C_InitToken)
    VCARD_UNSUPPORTED(C_InitPIN)
    VCARD_UNSUPPORTED(C_SetPIN)
    VCARD_UNSUPPORTED(C_GetOperationState)
    VCARD_UNSUPPORTED(C_SetOperationState)
    VCARD_UNSUPPORTED(C_CreateObject)
    VCARD_UNSUPPORTED(C_CopyObject)
    VCARD_UNSUPPORTED(C_DestroyObject)
    VCARD_UNSUPPORTED(C_GetObjectSize)
    VCARD_UNSUPPORTED(C_GetAttributeValue)
    VCARD_UNSUPPORTED(C_SetAttributeValue)
    VCARD_UNSUPPORTED(C_FindObjectsInit)
    VCARD_UNSUPPORTED(C_FindObjects)
    VCARD_UNSUPPORTED(C_FindObjectsFinal)
    VCARD_UNSUPPORTED(C_EncryptInit)
    VCARD_UNSUPPORTED(C_Encrypt)
    VCARD_UNSUPPORTED(C_EncryptUpdate)
    VCARD_UNSUPPORTED(C_EncryptFinal)
    VCARD_UNSUPPORTED(C_DecryptInit)
    VCARD_UNSUPPORTED(C_Decrypt)
    VCARD_UNSUPPORTED(C_DecryptUpdate)
    VCARD_UNSUPPORTED(C_DecryptFinal)
    VCARD_UNSUPPORTED(C_DigestInit)
    VCARD_UNSUPPORTED(C_Digest)
    VCARD_UNSUPPORTED(C_DigestUpdate)
    VCARD_UNSUPPORTED(C_DigestKey)
    VCARD_UNSUPPORTED(C_DigestFinal)
    VCARD_UNSUPPORTED(C_SignInit)
    VCARD_UNSUPPORTED(C_Sign)
    VCARD_UNSUPPORTED(C_SignUpdate)
    VCARD_UNSUPPORTED(C_SignFinal)
    VCARD_UNSUPPORTED(C_SignRecoverInit)
    VCARD_UNSUPPORTED(C_SignRecover)
    VCARD_UNSUPPORTED(C_VerifyInit)
    VCARD_UNSUPPORTED(C_Verify)
    VCARD_UNSUPPORTED(C_VerifyUpdate)
    VCARD_UNSUPPORTED(C_VerifyFinal)
    VCARD_UNSUPPORTED(C_VerifyRecoverInit)
    VCARD_UNSUPPORTED(C_VerifyRecover)
    VCARD_UNSUPPORTED(C_DigestEncryptUpdate)
    VCARD_UNSUPPORTED(C_DecryptDigestUpdate)
    VCARD_UNSUPPORTED(C_SignEncryptUpdate)
    VCARD_UNSUPPORTED(C_DecryptVerifyUpdate)
    VCARD_UNSUPPORTED(C_GenerateKey)
    VCARD_UNSUPPORTED(C_GenerateKeyPair)
    VCARD_UNSUPPORTED(C_WrapKey)
    VCARD_UNSUPPORTED(C_UnwrapKey)
    VCARD_UNSUPPORTED(C_DeriveKey)
    VCARD_UNSUPPORTED(C_SeedRandom)
    VCARD_UNSUPPORTED(C_GenerateRandom)
    VCARD_UNSUPPORTED(C_GetFunctionStatus)
    VCARD_UNSUPPORTED(C_CancelFunction)
#undef VCARD_UNSUPPORTED
    list.C_Initialize = GUARDED<initialize>::call;
    list.C_Finalize = GUARDED<finalize>::call;
    list.C_GetInfo = GUARDED<get_info>::call;
    list.C_GetFunctionList = GUARDED<get_function_list>::call;
    list.C_GetSlotList = GUARDED<get_slot_list>::call;
    list.C_GetSlotInfo = GUARDED<get_slot_info>::call;
    list.C_GetTokenInfo = GUARDED<get_token_info>::call;
    list.C_OpenSession = GUARDED<open_session>::call;
    list.C_CloseSession = GUARDED<close_session>::call;
    list.C_CloseAllSessions = GUARDED<close_all_sessions>::call;
    list.C_GetSessionInfo = GUARDED<get_session_info>::call;
    list.C_Login = GUARDED<login>::call;
    list.C_Logout = GUARDED<logout>::call;
    list.C_WaitForSlotEvent = GUARDED<wait_for_slot_event>::call;
    // Must follow the stubs, which also cover the object functions and would otherwise replace the
    // real ones.
    vcard_add_object_functions(list);
    return list;
}

}  // namespace

CK_RV vcard_get_function_list(CK_FUNCTION_LIST_PTR_PTR list) {
    // Built once and shared; the caller gets a pointer to it and must not free it. Works before
    // C_Initialize, as callers need the table to reach that function.
    static CK_FUNCTION_LIST functions = make_function_list();
    if (!list) return CKR_ARGUMENTS_BAD;
    *list = &functions;
    return CKR_OK;
}

void provider_device_change(uint32_t event, const std::string& mount_point) {
    S_PROVIDER& p = provider();
    std::lock_guard<std::mutex> hold(p.lock);
    if (!p.card) return;
    // A further drive is ignored while a card is known. Otherwise the cached absence is dropped to
    // search at once, and an event is raised only if a card is found.
    if (event == DEVICE_ARRIVAL && p.card_path.empty()) {
        p.present_known = false;
        if (p.card_present()) p.event = true;
    } else if (event == DEVICE_REMOVE_COMPLETE && !p.card_path.empty()) {
        // The slash is taken off and put back for the comparison, so that "/media/stick" matches
        // "/media/stick/x" but not "/media/stick2/x".
        const std::string root = mount_point.size() > 1 && mount_point.back() == '/'
                                     ? mount_point.substr(0, mount_point.size() - 1)
                                     : mount_point;
        if (p.card_path.compare(0, root.size() + 1, root + "/") != 0) return;
        p.forget_card();
        p.present = false;
        p.present_known = false;
        p.close_everything();
        p.event = true;
    }
}

std::string provider_card_path() {
    S_PROVIDER& p = provider();
    std::lock_guard<std::mutex> hold(p.lock);
    if (!p.card) return std::string();
    if (p.lost_check() != CKR_OK) return std::string();
    return p.card_path;
}

std::string provider_auto_pin() {
    S_PROVIDER& p = provider();
    std::lock_guard<std::mutex> hold(p.lock);
    return p.auto_pin;
}

int provider_change_password(const std::string& path, const char* old_password, const char* new_password) {
    S_PROVIDER& p = provider();
    std::lock_guard<std::mutex> hold(p.lock);
    if (!p.card) return SMART_FAILED;
    // The open card is used only if the path names it, in whatever spelling, and a login is in
    // force. Other files go through the plain change at the end.
    const bool open_card = !p.card_path.empty() && canonical_file_name(path) == canonical_file_name(p.card_path) &&
                           p.card_present() && p.sessions->logged_in() && p.card->is_open();
    // The open card is re-keyed in place, so its login goes on with the new password. A
    // login gone stale in the meantime ends, and the card on the drive decides.
    if (open_card && p.card_check() == CKR_OK) {
        // rekey is given only the new password, so the old one has to be proved here.
        if (!p.card->password_matches(old_password)) return SMART_WRONG_PASSWORD;
        const int result = p.card->rekey(new_password);
        // A wrong password from rekey means the card on the drive has been changed since it was
        // opened. The login ends and the old password is then tried on the file itself.
        if (result != SMART_WRONG_PASSWORD) return result;
        p.card_outcome(result);
    }
    C_SMART_FILE other;
    return other.change_password(path, old_password, new_password);
}
