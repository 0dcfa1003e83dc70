/*
 * Holds what every security device shares: fixed-size text fields for one entry, reference
 * counting, and the two ways an entry is used, looking up a password and storing one. Both clear
 * the entry, reset the last result and then call the subclass's read_entry, so subclasses supply
 * only the traffic with the device. A holder turns the configured setting into at most one live
 * device, and the password source builds such a holder for each lookup. Devices start with no
 * references; create_security_device takes the first one before detection.
 */
#include "engine/devices/security_device.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <openssl/crypto.h>

#include "engine/devices/device_password_source.h"
#include "engine/devices/sphinx_device.h"
#include "engine/devices/token_device.h"
#include "engine/prompts/prompter.h"
#include "platform/desktop/instance_bus.h"
#include "platform/settings/settings_store.h"

namespace {

constexpr char k_device_value[] = "ExternalSecurityDevice";
constexpr char k_disabled[] = "DISABLED";
constexpr char k_autodetect[] = "AUTODETECT";

// Copies at most limit bytes of text (cut at a character boundary) and a terminator.
void copy_text(char* field, size_t field_size, const char* text, size_t limit) {
    // Null counts as empty text, so a setter given null clears its field.
    if (!text) text = "";
    size_t n = std::strlen(text);
    if (n > limit) {
        // The first byte left out decides the cut: while it is a UTF-8 continuation byte, the cut
        // moves back. With limit 8 and seven digits followed by a two-byte letter, text[8] is the
        // letter's second byte, so n drops to 7 and the letter goes whole.
        n = limit;
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    if (n >= field_size) n = field_size - 1;
    // The text may be the field itself, as when write_entry passes serial_number() to
    // set_serial_number, so the copy must allow overlap.
    std::memmove(field, text, n);
    // Clearing the whole tail, not just one terminator, keeps the end of a longer earlier password
    // from staying in the field.
    std::memset(field + n, 0, field_size - n);
}

void copy_out(const char* field, char* buffer, size_t size) {
    // A zero size would make size - 1 wrap to a huge limit.
    if (!buffer || size == 0) return;
    copy_text(buffer, size, field, size - 1);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

SECURITY_DEVICE_FACTORY g_factory = nullptr;

}  // namespace

C_SECURITY_DEVICE::C_SECURITY_DEVICE() : device_message_(InstanceBus::register_message(DEVICE_EVENTS_MESSAGE)) {}

// An ordinary memset on a dying object may be optimised away; OPENSSL_cleanse is not.
C_SECURITY_DEVICE::~C_SECURITY_DEVICE() { OPENSSL_cleanse(password_, sizeof password_); }

void C_SECURITY_DEVICE::release() {
    if (--reference_count_ > 0) return;
    // The hook must run before delete: once the base destructor is reached, a virtual call no
    // longer gets to the subclass.
    on_final_release();
    delete this;
}

void C_SECURITY_DEVICE::set_kind(int type, const char* display_name, int capabilities, int autodetectable) {
    type_ = type;
    copy_text(display_name_, sizeof display_name_, display_name, DEVICE_TEXT_BYTES - 1);
    capabilities_ = capabilities;
    autodetectable_ = autodetectable;
}

int C_SECURITY_DEVICE::detect(int) { return 1; }

void C_SECURITY_DEVICE::set_description(const char* text) { copy_text(description_, sizeof description_, text, 256); }
void C_SECURITY_DEVICE::set_password(const char* text) { copy_text(password_, sizeof password_, text, 256); }

void C_SECURITY_DEVICE::set_serial_number(const char* text) {
    copy_text(serial_, sizeof serial_, text, 8);
    // The label follows the serial: "AB12CD34" gives "Vellumark-AB12CD34". Code that needs another
    // label has to set it after this call.
    std::snprintf(entry_label_, sizeof entry_label_, "%s%s", DEVICE_ENTRY_PREFIX, serial_);
}

void C_SECURITY_DEVICE::set_volume_file(const char* text) {
    copy_text(volume_file_, sizeof volume_file_, text, 256);
    char* dot = std::strrchr(volume_file_, '.');
    // "DATA.VOL" becomes "DATA.vol". Only ASCII letters change, so multi-byte characters stay
    // intact.
    for (char* p = dot ? dot : volume_file_; *p; ++p) *p = ascii_lower(*p);
}

void C_SECURITY_DEVICE::set_entry_label(const char* label) {
    copy_text(entry_label_, sizeof entry_label_, label, 256);
}

void C_SECURITY_DEVICE::copy_description(char* buffer, size_t size) const { copy_out(description_, buffer, size); }
void C_SECURITY_DEVICE::copy_password(char* buffer, size_t size) const { copy_out(password_, buffer, size); }
void C_SECURITY_DEVICE::copy_serial_number(char* buffer, size_t size) const { copy_out(serial_, buffer, size); }
void C_SECURITY_DEVICE::copy_volume_file(char* buffer, size_t size) const { copy_out(volume_file_, buffer, size); }

int C_SECURITY_DEVICE::list_entries(void*, char** out) {
    if (out) *out = nullptr;
    return 0;
}

void C_SECURITY_DEVICE::show_options(void*) {}

int C_SECURITY_DEVICE::self_test(void*) {
    prompter().message("Device testing is not implemented.", "Vellumark", PROMPT_ICON::none);
    return 0;
}

int C_SECURITY_DEVICE::read_private_key(void*, const char*, char** out) {
    if (out) *out = nullptr;
    return 0;
}

int C_SECURITY_DEVICE::list_private_keys(void*, char** out) {
    if (out) *out = nullptr;
    return 0;
}

void C_SECURITY_DEVICE::clear_entry() {
    // The entry label is not cleared here; it keeps its old text until a serial or a label is set
    // again.
    std::memset(description_, 0, sizeof description_);
    OPENSSL_cleanse(password_, sizeof password_);
    std::memset(serial_, 0, sizeof serial_);
    std::memset(volume_file_, 0, sizeof volume_file_);
}

int C_SECURITY_DEVICE::fill_password_item(void* owner, std::string& password_item, const char* serial) {
    // Resetting the result keeps one left by an earlier request from being taken for this one's.
    last_result_ = DEVRESULT_UNKNOWN;
    clear_entry();
    const int found = read_entry(owner, serial);
    // When nothing is found, the caller's text stays as it was.
    if (found) password_item = password();
    return found;
}

int C_SECURITY_DEVICE::store_volume_password(void* owner, const char* serial, const char* password,
                                             const char* description, const char* volume_path) {
    last_result_ = DEVRESULT_UNKNOWN;
    clear_entry();
    if (read_entry(owner, serial)) {
        // The read has filled in the stored file and description, so these are written back
        // unchanged and the arguments for them are ignored.
        set_password(password);
        return write_entry(owner);
    }
    // Only a definite "not found" allows a new entry. After a cancel, a busy reader or a refusal,
    // an entry may well exist, and writing could replace it.
    if (last_result() != DEVRESULT_NOT_FOUND) return 0;
    set_password(password);
    set_description(description);
    set_volume_file(volume_path);
    set_serial_number(serial);
    return write_entry(owner);
}

void set_security_device_factory(SECURITY_DEVICE_FACTORY factory) { g_factory = factory; }

C_SECURITY_DEVICE* create_security_device(int type, int detect_argument) {
    if (type < DEVICE_SPHINX || type > DEVICE_DEEPNET) return nullptr;
    C_SECURITY_DEVICE* device = nullptr;
    if (g_factory) {
        device = g_factory(type);
    } else if (type == DEVICE_SPHINX) {
        device = new (std::nothrow) C_SPHINX_DEVICE();
    } else {
        device = make_token_device(type);
    }
    if (!device) return nullptr;
    // Taken before detect, so that a retain and release pair during detection cannot delete the
    // device.
    device->retain();
    device->detect(detect_argument);
    return device;
}

C_DEVICE_HOLDER::C_DEVICE_HOLDER() {
    SettingsStore store(SettingsHive::user);
    std::string value;
    if (store.read_text(k_settings_root, k_device_value, &value) != 0) {
        // Written only into an existing key; without one there is nothing to remember.
        store.write_text(k_settings_root, k_device_value, k_autodetect, false);
        value = k_autodetect;
    }
    if (value.size() > 255) value.resize(255);
    if (value == k_disabled) return;
    if (value != k_autodetect) {
        // Text that is not a number becomes 0, which create_security_device refuses; the holder
        // then stays empty and the setting is left alone.
        const int type = std::atoi(value.c_str());
        C_SECURITY_DEVICE* device = create_security_device(type, 0);
        if (!device) return;
        if (!device->is_present()) {
            device->release();
            // Presence is the device's software on this machine (a module, a chosen library,
            // a token server the session can start). Without a session bus it cannot be seen
            // at all (a terminal with no session): the person's choice stays for the desktop.
            if (InstanceBus::connected()) store.write_text(k_settings_root, k_device_value, k_disabled, false);
            return;
        }
        // The reference from create_security_device passes to the holder, whose destructor
        // releases it.
        device_ = device;
        return;
    }
    // Kinds are tried in rising order and the first that is autodetectable and present wins. Its
    // number replaces AUTODETECT in the setting, so a later holder goes straight to it; if none
    // qualifies, the setting is not touched and the next holder searches again.
    for (int type = DEVICE_SPHINX; type <= DEVICE_DEEPNET; ++type) {
        C_SECURITY_DEVICE* device = create_security_device(type, 0);
        if (!device) continue;
        if (device->is_autodetectable() && device->is_present()) {
            device_ = device;
            store.write_text(k_settings_root, k_device_value, std::to_string(type), false);
            return;
        }
        device->release();
    }
}

C_DEVICE_HOLDER::~C_DEVICE_HOLDER() {
    if (device_) device_->release();
}

C_SECURITY_DEVICE* C_DEVICE_HOLDER::device() {
    if (device_) device_->retain();
    return device_;
}

namespace {

class C_CONFIGURED_DEVICE_SOURCE : public C_DEVICE_PASSWORD_SOURCE {
public:
    bool fill_password_item(const std::string& serial_text, std::string& password) override {
        // A new holder for each lookup means a changed setting takes effect at the next one, at
        // the cost of detecting the device again.
        C_DEVICE_HOLDER holder;
        C_SECURITY_DEVICE* device = holder.device();
        if (!device) return false;
        const bool found = device->fill_password_item(nullptr, password, serial_text.c_str()) != 0;
        device->clear_entry();
        // Gives back the reference from holder.device(); the holder still has its own until it
        // goes out of scope.
        device->release();
        return found;
    }
};

}  // namespace

void install_device_password_source() {
    // Static because the registered pointer has to outlive this call.
    static C_CONFIGURED_DEVICE_SOURCE source;
    set_device_password_source(&source);
}
