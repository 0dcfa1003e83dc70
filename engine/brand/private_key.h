// Password-reset cards: the group administrator's Diffie-Hellman secret kept on a security
// device inside a 796-byte entry that names the group and the card's holder. The secret
// is encrypted on the card under a key made from the entry's checksum, the brand's random
// data and a fixed text; the entry travels as 1,592 upper-case hexadecimal digits, last
// byte first, under the name of the brand's group serial in the same form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/brand/brand_file.h"
#include "engine/common/le.h"

class C_SECURITY_DEVICE;

constexpr size_t PRIVATE_KEY_ENTRY_SIZE = 796;
constexpr char PRIVATE_KEY_TAG[] = "SmartcardPrivateKey";
constexpr size_t PRIVATE_KEY_TEXT_SIZE = 2 * PRIVATE_KEY_ENTRY_SIZE;
constexpr size_t PRIVATE_KEY_NAME_MAX = 99;

struct S_PRIVATE_KEY_ENTRY {
    char tag[32];
    vmk::le32 version;
    vmk::le32 size;
    char group_name[64];
    uint8_t group_serial[16];
    char entry_name[64];
    uint8_t card_serial[16];
    char online_account[64];
    vmk::le64 time_created;
    vmk::le32 reserved_1;
    vmk::le32 reserved_2;
    uint8_t admin_secret[BRAND_SECRET_SIZE];
    vmk::le32 checksum;
};
static_assert(sizeof(S_PRIVATE_KEY_ENTRY) == PRIVATE_KEY_ENTRY_SIZE);
static_assert(offsetof(S_PRIVATE_KEY_ENTRY, group_name) == 40);
static_assert(offsetof(S_PRIVATE_KEY_ENTRY, group_serial) == 104);
static_assert(offsetof(S_PRIVATE_KEY_ENTRY, entry_name) == 120);
static_assert(offsetof(S_PRIVATE_KEY_ENTRY, card_serial) == 184);
static_assert(offsetof(S_PRIVATE_KEY_ENTRY, online_account) == 200);
static_assert(offsetof(S_PRIVATE_KEY_ENTRY, time_created) == 264);
static_assert(offsetof(S_PRIVATE_KEY_ENTRY, reserved_1) == 272);
static_assert(offsetof(S_PRIVATE_KEY_ENTRY, admin_secret) == 280);
static_assert(offsetof(S_PRIVATE_KEY_ENTRY, checksum) == 792);

enum PrivateKeyResult : int {
    PRIVATE_KEY_SUCCESS = 0,
    PRIVATE_KEY_CANCELLED = 1,
    PRIVATE_KEY_UNEXPECTED = 2,
    PRIVATE_KEY_NOT_LOADED = 3,
    PRIVATE_KEY_INVALID = 4,
    PRIVATE_KEY_DEVICE_ERROR = 5,
    PRIVATE_KEY_INCOMPATIBLE = 6,
    PRIVATE_KEY_NOT_FOUND = 7,
};

const char* private_key_error_text(int code);
// First little-endian word of the SHA-1 of the entry's first 792 bytes.
uint32_t private_key_checksum(const S_PRIVATE_KEY_ENTRY& entry);

// The fixed text of the entry key: every program that reads or writes entries must use
// the same. The machine setting below replaces it where an organisation chose its own.
constexpr char PRIVATE_KEY_ENTRY_KEY_DEFAULT[] = "Vellumark smartcard private-key entry key";
static_assert(sizeof PRIVATE_KEY_ENTRY_KEY_DEFAULT == 42);
constexpr char PRIVATE_KEY_ENTRY_KEY_SETTING_KEY[] = "Software\\Morvane\\Vellumark16\\Branding";
constexpr char PRIVATE_KEY_ENTRY_KEY_SETTING[] = "PrivateKeyEntryKey";
// The text in force: the machine setting when it holds one, else the default.
std::string private_key_entry_text();

class CSmartcardPrivateKey {
public:
    explicit CSmartcardPrivateKey(const C_BRAND_FILE& brand);
    virtual ~CSmartcardPrivateKey();
    CSmartcardPrivateKey(const CSmartcardPrivateKey&) = delete;
    CSmartcardPrivateKey& operator=(const CSmartcardPrivateKey&) = delete;

    int create(const char* entry_name, const uint8_t* admin_secret, const char* online_account);
    int write_to_card(void* owner, C_SECURITY_DEVICE* device);
    // The brand's own entry when no name is given. That entry, named or not, is verified
    // and its secret decrypted; any other named entry is handed out as stored, its secret
    // still encrypted, and never offered as a key.
    int read(void* owner, C_SECURITY_DEVICE* device, const char* entry_name);

    // Sets the checksum and encrypts the secret in place / decrypts it in place and
    // answers whether the checksum then matches.
    void encrypt(S_PRIVATE_KEY_ENTRY* entry) const;
    bool verify(S_PRIVATE_KEY_ENTRY* entry) const;

    bool is_loaded() const { return loaded_ != 0; }
    void clear();
    std::string group_name() const;
    std::string entry_name() const;
    const uint8_t* group_serial() const { return entry_.group_serial; }
    const uint8_t* card_serial() const { return entry_.card_serial; }
    // The administrator's secret in plain: null unless the entry was created here or
    // verified when read.
    const uint8_t* admin_secret() const { return loaded_ && verified_ ? entry_.admin_secret : nullptr; }
    const S_PRIVATE_KEY_ENTRY& entry() const { return entry_; }

private:
    void entry_key(uint32_t checksum, uint8_t key[32]) const;
    std::string serial_name() const;

    uint32_t loaded_ = 0;
    S_PRIVATE_KEY_ENTRY entry_;
    const C_BRAND_FILE* brand_;
    bool verified_ = false;
};
