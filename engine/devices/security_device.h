// Security devices: places outside a volume that keep its password, so that the volume
// opens without typing it. One reference-counted family; each kind of device is a class
// of it. A device holds one volume entry at a time (password, file, description and
// serial), stored on the device under "Vellumark-" and the serial text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum DEVICE_TYPE : int {
    DEVICE_SPHINX = 2,
    DEVICE_ETOKEN = 3,
    DEVICE_PKCS11 = 4,
    DEVICE_VIRTUAL_CARD = 5,
    DEVICE_ACTIVIDENTITY = 6,
    DEVICE_DEEPNET = 7,
};

enum DEVRESULT : int {
    DEVRESULT_SUCCESS = 0,
    DEVRESULT_ERROR = 1,
    DEVRESULT_CANCELLED = 2,
    DEVRESULT_NOT_FOUND = 3,
    DEVRESULT_NO_PERMISSION = 4,
    DEVRESULT_READER_BUSY = 5,
    DEVRESULT_NAME_INVALID = 6,
    DEVRESULT_CARD_REPLACED = 7,
    DEVRESULT_MANAGER_STARTING = 8,
    DEVRESULT_SERVER_TOO_OLD = 9,
    DEVRESULT_UNKNOWN = 100,
};

enum DEVCAP : int {
    DEVCAP_PIN_CACHE = 0x01,
    DEVCAP_LOCKDOWN = 0x02,
    DEVCAP_SELF_TEST = 0x04,
    DEVCAP_TOKEN = 0x08,
    DEVCAP_LIBRARY_CHOICE = 0x10,
    DEVCAP_RESTART = 0x20,
    DEVCAP_VIRTUAL_CARD = 0x40,
    DEVCAP_CARD_INFO = 0x80,
    DEVCAP_PRIVATE_KEYS = 0x100,
};

constexpr size_t DEVICE_TEXT_BYTES = 257;
constexpr size_t DEVICE_SERIAL_BYTES = 9;
constexpr char DEVICE_ENTRY_PREFIX[] = "Vellumark-";
constexpr char DEVICE_EVENTS_MESSAGE[] = "VellumarkSmartcardDeviceEvents";

class C_SECURITY_DEVICE {
public:
    C_SECURITY_DEVICE();
    C_SECURITY_DEVICE(const C_SECURITY_DEVICE&) = delete;
    C_SECURITY_DEVICE& operator=(const C_SECURITY_DEVICE&) = delete;

    void retain() { ++reference_count_; }
    // Deletes the device when the last reference goes.
    void release();

    virtual int detect(int argument);
    virtual void on_final_release() {}
    virtual int device_type() const { return type_; }
    virtual const char* device_name() const { return display_name_; }
    virtual int last_result() const { return last_result_; }
    virtual void set_option_flag(int flag) { option_flag_ = flag; }
    virtual int option_flag() const { return option_flag_; }
    virtual int is_present() const { return present_; }
    virtual int is_autodetectable() const { return autodetectable_; }
    virtual void set_description(const char* text);
    virtual void set_password(const char* text);
    virtual void set_serial_number(const char* text);
    // Keeps the extension (from the last '.') in lower case; a name without '.' entirely.
    virtual void set_volume_file(const char* text);
    virtual const char* description() const { return description_; }
    virtual void copy_description(char* buffer, size_t size) const;
    virtual const char* password() const { return password_; }
    virtual void copy_password(char* buffer, size_t size) const;
    virtual const char* serial_number() const { return serial_; }
    virtual void copy_serial_number(char* buffer, size_t size) const;
    virtual const char* volume_file() const { return volume_file_; }
    virtual void copy_volume_file(char* buffer, size_t size) const;
    // 1 when the device keeps an entry for the serial (the four entry fields are filled).
    virtual int read_entry(void* owner, const char* serial) = 0;
    // Stores the four entry fields under the entry label: 1 stored.
    virtual int write_entry(void* owner) = 0;
    virtual int delete_entry(void* owner) = 0;
    virtual int list_entries(void* owner, char** out);
    virtual void reserved_1(int) {}
    virtual void reserved_2(int) {}
    virtual int has_options() const { return 0; }
    virtual void show_options(void* owner);
    virtual int begin_session(void*) { return 0; }
    virtual void end_session() {}
    virtual int capabilities() const { return capabilities_; }
    virtual int is_selectable() const { return is_present(); }
    virtual const char* library_manufacturer() const { return "Unknown"; }
    virtual const char* library_file() const { return "Unknown"; }
    virtual const char* cryptoki_version() const { return "N/A"; }
    virtual const char* card_label() const { return "N/A"; }
    virtual const char* card_reader() const { return "N/A"; }
    virtual const char* card_memory() const { return "N/A"; }
    virtual const char* card_manufacturer() const { return "N/A"; }
    virtual const char* card_model() const { return "N/A"; }
    virtual void set_pin_cache_delay(int) {}
    virtual void set_lockdown_on_remove(int) {}
    virtual int self_test(void* owner);
    virtual int token_present() { return 2; }
    virtual int load_card_info() { return 0; }
    virtual int restart() { return 0; }
    virtual int logo_bitmap_id() const { return 115; }
    virtual int read_private_key(void*, const char*, char** out);
    virtual int write_private_key(void*, const char*, const wchar_t*) { return 0; }
    virtual int delete_private_key(void*, const char*) { return 0; }
    virtual int list_private_keys(void*, char** out);
    virtual int supports_private_keys(void*) { return 0; }
    // Empties the entry; the password is wiped.
    virtual void clear_entry();
    virtual unsigned device_message() const { return device_message_; }
    virtual ~C_SECURITY_DEVICE();

    // The entry label of the entry in hand.
    const char* entry_label() const { return entry_label_; }
    int reference_count() const { return reference_count_; }

    // Reads the entry of the serial; when found, the password item (a control's text)
    // becomes its password. Result of read_entry.
    int fill_password_item(void* owner, std::string& password_item, const char* serial);
    // Keeps a volume's password on the device: an existing entry gets the new password,
    // a missing one is written whole. 1 stored, 0 not.
    int store_volume_password(void* owner, const char* serial, const char* password, const char* description,
                              const char* volume_path);

protected:
    void set_kind(int type, const char* display_name, int capabilities, int autodetectable);
    void set_last_result(int result) { last_result_ = result; }
    void set_present(int present) { present_ = present; }
    // The entry label a record read back names (at most 256 bytes).
    void set_entry_label(const char* label);

private:
    char description_[DEVICE_TEXT_BYTES] = {};
    char password_[DEVICE_TEXT_BYTES] = {};
    char serial_[DEVICE_SERIAL_BYTES] = {};
    char volume_file_[DEVICE_TEXT_BYTES] = {};
    char display_name_[DEVICE_TEXT_BYTES] = {};
    int type_ = 0;
    int option_flag_ = 0;
    int present_ = 0;
    int autodetectable_ = 0;
    int last_result_ = DEVRESULT_UNKNOWN;
    int capabilities_ = 0;
    unsigned device_message_ = 0;
    int reference_count_ = 0;
    char entry_label_[260] = {};
};

// Makes the device of a kind (2 to 7) with one reference and runs its detection; null for
// any other number.
C_SECURITY_DEVICE* create_security_device(int type, int detect_argument);

// Tests put their own device behind a kind number; null restores the built-in kinds.
using SECURITY_DEVICE_FACTORY = C_SECURITY_DEVICE* (*)(int type);
void set_security_device_factory(SECURITY_DEVICE_FACTORY factory);

// The device the person configured (the ExternalSecurityDevice setting), chosen at
// construction.
class C_DEVICE_HOLDER {
public:
    C_DEVICE_HOLDER();
    virtual ~C_DEVICE_HOLDER();
    C_DEVICE_HOLDER(const C_DEVICE_HOLDER&) = delete;
    C_DEVICE_HOLDER& operator=(const C_DEVICE_HOLDER&) = delete;
    // The held device with one more reference for the caller to release, or null.
    C_SECURITY_DEVICE* device();

private:
    C_SECURITY_DEVICE* device_ = nullptr;
};

// Lets the password dialog fill in passwords kept on the configured device.
void install_device_password_source();
