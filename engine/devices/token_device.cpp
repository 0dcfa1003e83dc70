/*
 * Keeps password entries and private keys on PKCS #11 tokens by handing the work to a token server
 * through a TokenServerClient. A derived kind supplies detection and the arguments that name its
 * module; the base class connects on demand, binds that module and keeps the client in server_ for
 * later calls. Entry and key operations run start(), one server call and finish(), which turns the
 * server's code into the device's last result, a message where one is due, and a 1 or 0 answer.
 * Opening a session or restarting returns a code instead, with 0 meaning no error.
 * make_token_device() picks the class for a type number.
 */
#include "engine/devices/token_device.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cstring>
#include <cwchar>
#include <new>

#include <unistd.h>

#include "engine/devices/token_result.h"
#include "engine/devices/token_settings.h"
#include "engine/prompts/prompter.h"
#include "platform/desktop/token_server_client.h"
#include "platform/processes/process_heap.h"
#include "platform/settings/settings_store.h"

namespace {

constexpr char CAPTION[] = "Vellumark";
// Least time between two throttled load-failure messages of one device object. After a message at
// 10000 ms, a failure at 14999 stays silent (4999 < 5000) and one at 15000 is shown.
constexpr uint64_t LOAD_FAILURE_PAUSE_MS = 5000;
constexpr char UNKNOWN[] = "Unknown";
constexpr char SELF_TEST_SERIAL[] = "POQPRDBJ";

constexpr char NO_SERVER_TEXT[] =
    "Error loading Vellumark smartcard reader program object. Card reader\rsoftware may need to be updated, or it "
    "might not be correctly installed.";
constexpr char OLD_SERVER_TEXT[] =
    "The Vellumark smartcard software is an older version that is not\rfully compatible with this version of "
    "Vellumark. Please update your\rVellumark software.";
constexpr char NO_MODULE_TEXT[] =
    "Error loading vendor-supplied PKCS #11 smartcard driver.\rYour smartcard software may need to be updated, or it "
    "might\rnot be correctly installed.";

// The override sits in a function-local static, so it is built on first use and exists whenever
// now_ms() or set_clock() asks for it. An empty function means the real clock is used.
std::function<uint64_t()>& clock_override() {
    static std::function<uint64_t()> clock;
    return clock;
}

uint64_t now_ms() {
    if (clock_override()) return clock_override()();
    // steady_clock does not follow changes to the system time, so setting the clock back cannot
    // make the unsigned difference in load_failure_message() wrap.
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void show(const char* text, PROMPT_ICON icon) { prompter().message(text, CAPTION, icon); }

// Tests existence only. Whether the file really is a usable module is decided later, when the
// server binds it.
bool file_exists(const std::string& path) { return !path.empty() && ::access(path.c_str(), F_OK) == 0; }

// Changes only A to Z and leaves bytes of 0x80 and above alone, so a UTF-8 path keeps its other
// characters: "/Opt/Lib.SO" becomes "/opt/lib.so".
std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Converts one character at a time in the current C locale, carrying the shift state along, so the
// resulting bytes depend on that locale. Null gives an empty string.
std::string narrow(const wchar_t* text) {
    std::string out;
    if (!text) return out;
    std::mbstate_t state{};
    char buffer[8];
    for (const wchar_t* p = text; *p; ++p) {
        const size_t n = std::wcrtomb(buffer, *p, &state);
        if (n != static_cast<size_t>(-1)) out.append(buffer, n);
    }
    return out;
}

// The module a vendor's kind binds: a machine setting, by default the vendor's file name.
std::string vendor_module(const char* setting, const char* file) {
    std::string module;
    SettingsStore machine(SettingsHive::machine);
    // An unreadable setting and an empty one both fall back to the default, so the result is empty
    // only if the default is. With no eTokenModule value the eToken kind gets "etpkcs11.dll".
    if (machine.read_text(TOKEN_SETTINGS_KEY, setting, &module) != 0 || module.empty()) module = file;
    return module;
}

// Only the success of the read counts; the text found is dropped. The probe therefore asks whether
// the value is there as text, not what it says.
bool machine_value_readable(const char* key, const char* name) {
    std::string value;
    return SettingsStore(SettingsHive::machine).read_text(key, name, &value) == 0;
}

// A vendor's token: present when the vendor's middleware is installed and the token server
// can be started.
class C_VENDOR_TOKEN_DEVICE : public C_TOKEN_DEVICE {
public:
    // One row of fixed data per vendor. The row is copied into the device, but its strings are
    // plain pointers, so they must outlive the device; the literals in VENDOR_KINDS do.
    struct KIND {
        int type;
        const char* name;
        int capabilities;
        const char* identifier;
        const char* module_setting;
        const char* module_file;
        int logo_id;
        int bitmap_id;
        const char* probe_key;  // null: the module file in the system's module folder
        const char* probe_value;
    };
    explicit C_VENDOR_TOKEN_DEVICE(const KIND& kind) : kind_(kind) { set_kind(kind.type, kind.name, kind.capabilities, 1); }
    int detect(int) override {
        const bool installed =
            kind_.probe_key ? machine_value_readable(kind_.probe_key, kind_.probe_value)
                            : file_exists(std::string(VMK_PKCS11_MODULE_DIR) + "/" +
                                          vendor_module(kind_.module_setting, kind_.module_file));
        // The server is asked about only when the middleware was found, because && stops at the
        // first false. The return value stays 1 either way; callers read the outcome through the
        // presence flag.
        set_present(installed && TokenServerClient::activatable() ? 1 : 0);
        return 1;
    }
    int logo_bitmap_id() const override { return kind_.bitmap_id; }

protected:
    void device_arguments(std::string* identifier, std::string* library, int* logo_id) const override {
        *identifier = kind_.identifier;
        *library = vendor_module(kind_.module_setting, kind_.module_file);
        *logo_id = kind_.logo_id;
    }

private:
    KIND kind_;
};

// A null probe key switches detection to a file test. The Deepnet row uses it: with no
// DeepnetModule setting, detect() looks for DEPKCS11.DLL in VMK_PKCS11_MODULE_DIR.
const C_VENDOR_TOKEN_DEVICE::KIND VENDOR_KINDS[] = {
    {DEVICE_ETOKEN, "Aladdin eToken / Smartcard", 0x1AF, "eToken", "eTokenModule", "etpkcs11.dll", 202, 115,
     "Software\\Aladdin\\eToken", "Path"},
    {DEVICE_ACTIVIDENTITY, "ActivIdentity Smartcard Devices", 0x1AF, "ActivIdentity", "ActivIdentityModule",
     "acpkcs211.dll", 204, 151, "Software\\ActivIdentity", "InstalledSmartCardMiddleware"},
    {DEVICE_DEEPNET, "Deepnet Security Smartcard Devices", 0x1AF, "Deepnet", "DeepnetModule", "DEPKCS11.DLL", 204, 152,
     nullptr, nullptr},
};

class C_VIRTUAL_CARD_DEVICE : public C_TOKEN_DEVICE {
public:
    C_VIRTUAL_CARD_DEVICE() { set_kind(DEVICE_VIRTUAL_CARD, "Virtual Smartcard using USB flash drive", 0x1EF, 0); }
    int detect(int) override {
        // Nothing is probed here, so this kind counts as present even before a server or a card
        // file has been reached; a failure shows up only at connect().
        set_present(1);
        return 1;
    }
    int is_selectable() const override { return 1; }

protected:
    void device_arguments(std::string* identifier, std::string* library, int* logo_id) const override {
        *identifier = "VirtualSmartcard";
        // This kind passes no module name of its own; the identifier is what tells the server
        // which provider is meant.
        library->clear();
        *logo_id = 204;
    }
};

}  // namespace

void C_TOKEN_DEVICE::set_clock(std::function<uint64_t()> clock) { clock_override() = std::move(clock); }

C_TOKEN_DEVICE::C_TOKEN_DEVICE() { set_kind(0, "", 0xAF, 0); }

// Defined here rather than in the header because unique_ptr needs the complete TokenServerClient
// type to destroy it, and the header only declares that class.
C_TOKEN_DEVICE::~C_TOKEN_DEVICE() = default;

// Drops this device's client. Since connect() returns early while server_ is set, this is also
// what forces the next connect() to attach and bind afresh.
void C_TOKEN_DEVICE::release_server() { server_.reset(); }

void C_TOKEN_DEVICE::load_failure_message(const char* text) {
    const uint64_t now = now_ms();
    // The flag is needed besides the time: with last_load_failure_ still 0, a first failure at
    // clock value 1200 would otherwise look like a repeat (1200 - 0 < 5000) and be swallowed.
    if (load_failure_shown_ && now - last_load_failure_ < LOAD_FAILURE_PAUSE_MS) return;
    load_failure_shown_ = true;
    last_load_failure_ = now;
    show(text, PROMPT_ICON::none);
}

// Works on the client passed in, not on server_, so connect() can bind before it keeps a client
// and set_library() can try a module on a separate one. A call that does not get through gives
// TOKEN_GENERAL_ERROR, so 0 always means the server reported a successful bind.
int C_TOKEN_DEVICE::bind_device(TokenServerClient& server) {
    std::string identifier, library;
    int logo_id = 0;
    device_arguments(&identifier, &library, &logo_id);
    int32_t result = TOKEN_GENERAL_ERROR;
    if (!server.set_device(identifier, library, "", logo_id, &result)) return TOKEN_GENERAL_ERROR;
    return result;
}

// Attaches, checks the version, then binds, all on a local client. It moves into server_ only
// after the last step, so each early return destroys it and a non-null server_ has been bound
// once. The owner is not used here.
int C_TOKEN_DEVICE::connect(void*) {
    if (server_) return 0;
    auto server = std::make_unique<TokenServerClient>();
    if (!server->attach()) {
        load_failure_message(NO_SERVER_TEXT);
        set_last_result(DEVRESULT_ERROR);
        return 2;
    }
    int32_t major = 0, minor = 0;
    if (!server->get_version(&major, &minor)) {
        load_failure_message(NO_SERVER_TEXT);
        set_last_result(DEVRESULT_ERROR);
        return 2;
    }
    if (major <= 0) {
        // This message skips the throttle test but still starts the pause, so a load failure
        // within the next 5000 ms stays silent.
        set_last_result(DEVRESULT_SERVER_TOO_OLD);
        last_load_failure_ = now_ms();
        load_failure_shown_ = true;
        show(OLD_SERVER_TEXT, PROMPT_ICON::none);
        return 2;
    }
    // The bind's own code is passed on, so callers must test for nonzero rather than for 2. The
    // last result is not set on this path; operations that go through start() have already set it
    // to an error.
    if (const int result = bind_device(*server)) {
        load_failure_message(NO_MODULE_TEXT);
        return result;
    }
    server_ = std::move(server);
    return 0;
}

// Success, cancel and not found are ordinary outcomes and stay silent; the others also show a
// message. A code without a case of its own, such as TOKEN_PIN_LOCKED (9), ends as
// DEVRESULT_UNKNOWN with the general text.
void C_TOKEN_DEVICE::report_result(int token_result) {
    switch (token_result) {
        case TOKEN_SUCCESS: set_last_result(DEVRESULT_SUCCESS); return;
        case TOKEN_CANCELLED: set_last_result(DEVRESULT_CANCELLED); return;
        case TOKEN_NOT_FOUND: set_last_result(DEVRESULT_NOT_FOUND); return;
        case TOKEN_GENERAL_ERROR:
            set_last_result(DEVRESULT_ERROR);
            prompter().message("A general error occurred while attempting to access your card reader.", CAPTION,
                               PROMPT_ICON::error);
            return;
        case TOKEN_LIBRARY_NOT_LOADED:
            set_last_result(DEVRESULT_ERROR);
            prompter().message("Unable to load and initialize the PKCS #11 smartcard driver.", CAPTION,
                               PROMPT_ICON::error);
            return;
        case TOKEN_NO_DISPLAY:
            // Not the person's cancel: they were never asked.
            set_last_result(DEVRESULT_ERROR);
            prompter().message(token_result_text(TOKEN_NO_DISPLAY), CAPTION, PROMPT_ICON::error);
            return;
        default:
            set_last_result(DEVRESULT_UNKNOWN);
            prompter().message("Unknown error returned from card reader.", CAPTION, PROMPT_ICON::error);
            return;
    }
}

int C_TOKEN_DEVICE::finish(bool delivered, int32_t result) {
    // A call that did not get through is a failure of its own, not a result to explain.
    if (!delivered) {
        set_last_result(DEVRESULT_ERROR);
        return 0;
    }
    // report_result() must run before answer(), which reads the last result it sets. A delivered
    // TOKEN_NOT_FOUND (13) thus gives DEVRESULT_NOT_FOUND and the answer 0, without a message.
    report_result(result);
    return answer();
}

// The error is set before connecting because some failures in connect() leave the last result
// alone; without it, a success from an earlier operation would still be readable after this one
// failed.
bool C_TOKEN_DEVICE::start(void* owner) {
    set_last_result(DEVRESULT_ERROR);
    return connect(owner) == 0 && server_;
}

int C_TOKEN_DEVICE::read_entry(void* owner, const char* serial) {
    if (!start(owner)) return 0;
    // The requested serial is stored before entry_label() is called, so keep this order. It stays
    // in the device even when the read fails.
    set_serial_number(serial);
    std::string password, file, description, serial_text;
    int32_t result = TOKEN_GENERAL_ERROR;
    const bool delivered =
        server_->read_token_entry(entry_label(), &password, &file, &description, &serial_text, &result);
    const int found = finish(delivered, result);
    // The device's fields change only on success; a failed read leaves the earlier password, file
    // and description in place. The serial is then replaced by the one read from the token.
    if (found) {
        set_password(password.c_str());
        set_volume_file(file.c_str());
        set_description(description.c_str());
        set_serial_number(serial_text.c_str());
    }
    // Wipes the local password whether or not the entry was found. It has to follow
    // set_password(), which is given a pointer into this same buffer.
    OPENSSL_cleanse(password.data(), password.size());
    return found;
}

int C_TOKEN_DEVICE::write_entry(void* owner) {
    if (!start(owner)) return 0;
    int32_t result = TOKEN_GENERAL_ERROR;
    const bool delivered =
        server_->write_token_entry(entry_label(), password(), volume_file(), description(), serial_number(), &result);
    return finish(delivered, result);
}

int C_TOKEN_DEVICE::delete_entry(void* owner) {
    if (!start(owner)) return 0;
    int32_t result = TOKEN_GENERAL_ERROR;
    const bool delivered = server_->delete_token_entry(entry_label(), &result);
    const int done = finish(delivered, result);
    // The entry held in memory is cleared only once the token has confirmed the delete, so a
    // failed or cancelled one can be tried again with the same fields.
    if (done) clear_entry();
    return done;
}

int C_TOKEN_DEVICE::list_entries(void* owner, char** out) {
    // Cleared before anything can fail, so the caller sees null on each failing path and can test
    // the pointer. A null out is accepted: the listing still runs and sets the last result.
    if (out) *out = nullptr;
    if (!start(owner)) return 0;
    std::string list;
    int32_t result = TOKEN_GENERAL_ERROR;
    const bool delivered = server_->list_token_volume_entries(&list, &result);
    const int done = finish(delivered, result);
    if (done && out) *out = heap_text(list);
    return done;
}

// Returns the code of the first step that fails, either connect() or the card login. Library texts
// fill slots 0 to 2 of texts_, and load_card_info() fills 3 to 7; the accessors in the header rely
// on these positions.
int C_TOKEN_DEVICE::begin_session(void* owner) {
    owner_ = owner;
    if (const int result = connect(owner)) return result;
    std::string file, version;
    server_->token_library_manufacturer(&texts_[0]);
    server_->token_library_cryptoki_version(&texts_[2]);
    server_->token_library_filename(&file);
    server_->token_library_version(&version);
    // File and version share one slot: "a.so" and "2.1" give "a.so  version 2.1".
    texts_[1] = file + "  version " + version;
    return load_card_info();
}

// Reaches only a server that is already connected. Without one the value is dropped, not kept for
// the next connect().
void C_TOKEN_DEVICE::set_pin_cache_delay(int seconds) {
    if (server_) server_->put_pin_cache_delay(seconds);
}

void C_TOKEN_DEVICE::set_lockdown_on_remove(int flag) {
    if (server_) server_->put_lockdown_on_remove(flag != 0);
}

// Three answers: 1 for a token, 0 for none, 2 when the server cannot be reached or asked. Because
// of the 2, the result must not be used as a plain truth value.
int C_TOKEN_DEVICE::token_present() {
    if (connect(nullptr) != 0 || !server_) return 2;
    bool present = false;
    if (!server_->is_token_present(&present)) return 2;
    return present ? 1 : 0;
}

int C_TOKEN_DEVICE::load_card_info() {
    // Resets the card texts first, so details of a card that has since been removed cannot remain
    // when one of the early returns below is taken.
    for (int i = 3; i < 8; ++i) texts_[i] = UNKNOWN;
    const int present = token_present();
    // Passes on 0 for no token and 2 for no server. A card that loads also ends in 0
    // (TOKEN_SUCCESS), so a caller that must tell it from an empty reader asks token_present().
    if (present != 1) return present;
    int32_t result = TOKEN_GENERAL_ERROR;
    server_->perform_soft_token_login("", &result);
    // The login's delivery flag is not needed: result starts as TOKEN_GENERAL_ERROR, so a call
    // that did not get through leaves by this return too.
    if (result != TOKEN_SUCCESS) return result;
    server_->smartcard_label(&texts_[3]);
    server_->smartcard_reader(&texts_[4]);
    server_->smartcard_memory(&texts_[5]);
    server_->smartcard_manufacturer(&texts_[6]);
    server_->smartcard_model(&texts_[7]);
    return result;
}

int C_TOKEN_DEVICE::change_card_password(const std::string& card_file, const char* old_password,
                                         const char* new_password) {
    if (connect(nullptr) != 0 || !server_) return 1;
    // Starts at a failure value, and a call that does not get through also returns 1. The outcome
    // goes back as a plain code, without report_result(), so no message appears for the server's
    // answer.
    int32_t result = 1;
    if (!server_->change_memory_stick_password(card_file, old_password ? old_password : "",
                                               new_password ? new_password : "", &result))
        return 1;
    return result;
}

// Does not connect, so asking for the path cannot start a server or raise a load-failure message.
std::string C_TOKEN_DEVICE::card_file_path() const {
    std::string path;
    if (server_) server_->virtual_smartcard_filepath(&path);
    return path;
}

void C_TOKEN_DEVICE::logout() {
    if (server_) server_->logout();
}

// Logs out and ends the running server, then connects to a new one and logs in. release_server()
// between the two is essential: with server_ still set, the second connect() would return 0 at
// once and the login would go to the client of the ended server.
int C_TOKEN_DEVICE::restart() {
    if (connect(nullptr) == 0 && server_) {
        server_->logout();
        server_->terminate();
        release_server();
    }
    if (const int result = connect(nullptr)) return result;
    int32_t result = TOKEN_GENERAL_ERROR;
    server_->perform_soft_token_login("", &result);
    return result;
}

int C_TOKEN_DEVICE::read_private_key(void* owner, const char* name, char** out) {
    if (out) *out = nullptr;
    if (!start(owner)) return 0;
    std::string key;
    int32_t result = TOKEN_GENERAL_ERROR;
    const bool delivered = server_->read_private_key(name ? name : "", &key, &result);
    const int done = finish(delivered, result);
    if (done && out) *out = heap_text(key);
    // Wipes the local copy of the key on success and failure alike, after heap_text() has read it.
    // What is handed out through out is separate and is left for the caller to wipe.
    OPENSSL_cleanse(key.data(), key.size());
    return done;
}

int C_TOKEN_DEVICE::write_private_key(void* owner, const char* name, const wchar_t* key) {
    if (!start(owner)) return 0;
    std::string text = narrow(key);
    int32_t result = TOKEN_GENERAL_ERROR;
    const bool delivered = server_->write_private_key(name ? name : "", text, &result);
    // The narrowed key is wiped before finish(), which may show a message and wait for the person,
    // so the text does not stay in memory meanwhile.
    OPENSSL_cleanse(text.data(), text.size());
    return finish(delivered, result);
}

int C_TOKEN_DEVICE::delete_private_key(void* owner, const char* name) {
    if (!start(owner)) return 0;
    int32_t result = TOKEN_GENERAL_ERROR;
    const bool delivered = server_->delete_private_key(name ? name : "", &result);
    return finish(delivered, result);
}

int C_TOKEN_DEVICE::list_private_keys(void* owner, char** out) {
    if (out) *out = nullptr;
    if (!start(owner)) return 0;
    std::string list;
    int32_t result = TOKEN_GENERAL_ERROR;
    const bool delivered = server_->list_private_key_entries(&list, &result);
    const int done = finish(delivered, result);
    if (done && out) *out = heap_text(list);
    return done;
}

int C_TOKEN_DEVICE::supports_private_keys(void* owner) {
    if (connect(owner) != 0 || !server_) return 0;
    bool supported = false;
    // A failed call and a server that lacks the mechanisms both give 0, so 0 does not prove that
    // the token is unsuitable.
    return server_->supports_private_key_required_mechanisms(&supported) && supported ? 1 : 0;
}

// Writes a test entry, reads it back, compares it, deletes it and checks that it is gone. It calls
// the server directly instead of write_entry() and its siblings, so the entry held in this device
// is not overwritten by test data.
int C_TOKEN_DEVICE::self_test(void* owner) {
    const std::string label = std::string(DEVICE_ENTRY_PREFIX) + SELF_TEST_SERIAL;
    if (connect(owner) != 0 || !server_) return 1;
    int32_t result = TOKEN_GENERAL_ERROR;
    server_->perform_soft_token_login("", &result);
    if (result == TOKEN_CANCELLED) {
        show("Test cancelled by user.", PROMPT_ICON::none);
        return 1;
    }
    if (result == TOKEN_NO_DISPLAY) {
        show(token_result_text(TOKEN_NO_DISPLAY), PROMPT_ICON::error);
        return 1;
    }
    // Other login failures end the test without a message from here; only cancel and a missing
    // display are explained above.
    if (result != TOKEN_SUCCESS) return 1;
    const char* failure = nullptr;
    const std::string password = "ProbeQuillXY", file = "TestFile.dat", description = "This is a test.";
    std::string p, f, d, s;
    // Each step runs only if the one before it passed, and the first failure sets the text shown.
    // A step passes only when the call was delivered and the result is the expected one.
    if (!server_->write_token_entry(label, password, file, description, SELF_TEST_SERIAL, &result) ||
        result != TOKEN_SUCCESS) {
        failure = "Unable to write test password entry into smartcard.";
    } else if (!server_->read_token_entry(label, &p, &f, &d, &s, &result) || result != TOKEN_SUCCESS) {
        failure = "Unable to read back test password entry from smartcard.";
    } else if (p != password || f != file || d != description || s != SELF_TEST_SERIAL) {
        failure = "Test data patterns read back did not match the patterns\rthat were written to the smartcard.";
    } else if (!server_->delete_token_entry(label, &result) || result != TOKEN_SUCCESS) {
        failure = "Unable to delete test entry written to smartcard.";
    } else if (!server_->read_token_entry(label, &p, &f, &d, &s, &result) || result != TOKEN_NOT_FOUND) {
        failure = "Unable to delete test entry written to smartcard.";
    }
    if (failure) {
        show(failure, PROMPT_ICON::error);
        return 1;
    }
    show("All tests completed successfully.", PROMPT_ICON::none);
    return 0;
}

C_PKCS11_LIBRARY_DEVICE::C_PKCS11_LIBRARY_DEVICE() {
    set_kind(DEVICE_PKCS11, "Generic PKCS #11 Compatible Smartcard", 0x1BF, 0);
}

// Takes the path from the stored settings on each call. With none stored, library_ becomes empty
// and the device counts as not present.
int C_PKCS11_LIBRARY_DEVICE::detect(int) {
    C_TOKEN_SETTINGS settings(0);
    settings.load();
    library_ = settings.PKCS11Library;
    set_present(file_exists(library_) ? 1 : 0);
    return 1;
}

void C_PKCS11_LIBRARY_DEVICE::device_arguments(std::string* identifier, std::string* library, int* logo_id) const {
    *identifier = ascii_lower(library_);
    *library = library_;
    *logo_id = 204;
}

int C_PKCS11_LIBRARY_DEVICE::connect(void* owner) {
    // With no library chosen there is nothing to bind, so this stops before a server is contacted
    // and shows no load-failure message.
    if (library_.empty()) return 2;
    return C_TOKEN_DEVICE::connect(owner);
}

int C_PKCS11_LIBRARY_DEVICE::self_test(void* owner) {
    if (library_.empty()) {
        show("Testing cannot be performed. You must first select a PKCS #11 compatible library module.",
             PROMPT_ICON::warning);
        return 0;
    }
    return C_TOKEN_DEVICE::self_test(owner);
}

int C_PKCS11_LIBRARY_DEVICE::begin_session(void* owner) {
    // Repeats until a library has been accepted, since set_library() sets the presence flag only
    // on success. A rejected file shows its reason and the question returns; declining it or
    // leaving the file dialog ends the session with 1.
    while (!is_present()) {
        if (prompter().question("The PKCS #11 compatible library file has not yet been specified. You must identify "
                                "which file on your PC contains this required interface.\r\rBrowse to select "
                                "library file?",
                                CAPTION, PROMPT_ICON::question) != ANSWER_YES)
            return 1;
        std::string path;
        if (prompter().choose_file("PKCS #11 compatible library:", "Library Files", "*.so", &path) !=
            PROMPT_ENTERED)
            return 1;
        set_library(owner, path, 0);
    }
    return C_TOKEN_DEVICE::begin_session(owner);
}

int C_PKCS11_LIBRARY_DEVICE::set_library(void* owner, const std::string& path, int test_only) {
    if (!file_exists(path)) {
        show("Specified PKCS #11 library file does not exist.", PROMPT_ICON::warning);
        return 0;
    }
    const std::string old = library_;
    // Must change before the bind, because device_arguments() builds what is sent to the server
    // from library_. The old path is kept so that both the failure and the test-only branch can
    // put it back.
    library_ = path;
    TokenServerClient trial;
    int32_t version = 0, minor = 0;
    if (!trial.attach() || !trial.get_version(&version, &minor) || bind_device(trial) != 0) {
        show("Device initialization failed. Either the selected file was not a compatible PKCS #11 library module "
             "or your smartcard software is not correctly installed.",
             PROMPT_ICON::warning);
        library_ = old;
        // The shared server lost its old binding: the next connect binds the old library.
        release_server();
        return 0;
    }
    // A client bound to the old library may still be held; dropping it makes the next connect()
    // bind whichever path library_ then holds.
    release_server();
    if (test_only) {
        library_ = old;
        // The trial left the tried library bound, so the old one is bound again through the same
        // client. If none was chosen before, there is nothing to restore.
        if (!old.empty()) bind_device(trial);
        return 1;
    }
    (void)owner;
    set_present(1);
    C_TOKEN_SETTINGS settings(0);
    // Loading first matters because save() writes the other settings too: a stored PINCacheDelay
    // of 60 would otherwise be overwritten with the default 300.
    settings.load();
    settings.PKCS11Library = path;
    settings.save();
    return 1;
}

// Vendor types are looked up in VENDOR_KINDS, so another vendor of the same sort needs a row there
// and no new class. Null means an unknown type or, because of nothrow, no memory for the object.
C_SECURITY_DEVICE* make_token_device(int type) {
    switch (type) {
        case DEVICE_PKCS11: return new (std::nothrow) C_PKCS11_LIBRARY_DEVICE();
        case DEVICE_VIRTUAL_CARD: return new (std::nothrow) C_VIRTUAL_CARD_DEVICE();
        default: break;
    }
    for (const auto& kind : VENDOR_KINDS)
        if (kind.type == type) return new (std::nothrow) C_VENDOR_TOKEN_DEVICE(kind);
    return nullptr;
}
