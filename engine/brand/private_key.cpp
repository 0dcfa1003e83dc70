/*
 * Turns an administrator's secret into a card entry and back. create fills entry_ from the
 * caller's values and read fills it from a device, while write_to_card encrypts and sends a copy.
 * The checksum ties the steps together: it is taken over the plain fields, helps make the key that
 * encrypts the secret, and after decryption shows whether that key was right. Problems inside are
 * thrown as C_PRIVATE_KEY_FAILURE, which create, write_to_card and read turn into result codes.
 */
#include "engine/brand/private_key.h"

#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "engine/brand/record_fields.h"
#include "engine/common/hex.h"
#include "engine/devices/security_device.h"
#include "engine/keys/encryption_types.h"
#include "engine/keys/random_pool.h"
#include "platform/processes/process_heap.h"
#include "platform/settings/ascii_case.h"
#include "platform/settings/settings_store.h"

namespace {

constexpr uint32_t k_entry_version = 1;
// With an offset of at most 47 the window ends within the first 147 bytes, so the brand's random
// data must hold at least that many.
constexpr size_t k_random_window = 100;
constexpr uint32_t k_offset_mask = 0x2F;  // offsets 0-15 and 32-47

// A raised PrivateKeyResult.
struct C_PRIVATE_KEY_FAILURE {
    int code;
};

// The entry text read back, last two digits first; false for an odd length or a character
// that is not a digit.
bool decode_entry_text(const char* text, std::vector<uint8_t>* out) {
    const size_t n = std::strlen(text);
    if (n % 2 != 0) return false;
    out->assign(n / 2, 0);
    for (size_t i = 0; i < n / 2; ++i) {
        // For "0A0B" the first pass takes "0B" and the second "0A", so out becomes 0x0B, 0x0A. An
        // empty text decodes to no bytes and succeeds; read then refuses it by its size.
        const char* pair = text + n - 2 * (i + 1);
        const int high = hex_digit_checked(pair[0]);
        const int low = hex_digit_checked(pair[1]);
        if (high < 0 || low < 0) return false;
        (*out)[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

// Owns the text a device returns. The destructor also runs when read throws, so the digits are
// wiped before their heap block is released.
class C_DEVICE_TEXT {
public:
    ~C_DEVICE_TEXT() {
        if (text) {
            OPENSSL_cleanse(text, std::strlen(text));
            heap_free(text);
        }
    }
    char* text = nullptr;
};

}  // namespace

// Texts are found by position, so their order must follow PrivateKeyResult: 7 gives the last one,
// 8 or -1 gives "Unknown Error".
const char* private_key_error_text(int code) {
    static const char* const texts[] = {
        "Success",
        "Smartcard operation cancelled.",
        "An unexpected error occured while accessing smartcard.",
        "Smartcard data not loaded.",
        "Invalid data found while accessing smartcard.",
        "Error accessing smartcard.",
        "Smartcard data is not compatible with this version of Vellumark.",
        "Smartcard does not contain an entry for this Vellumark group.",
    };
    if (code < 0 || code >= static_cast<int>(std::size(texts))) return "Unknown Error";
    return texts[code];
}

// Covers admin_secret too, so the result depends on whether the secret is plain or encrypted at
// that moment. encrypt calls this before encrypting and verify after decrypting.
uint32_t private_key_checksum(const S_PRIVATE_KEY_ENTRY& entry) {
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const uint8_t*>(&entry), offsetof(S_PRIVATE_KEY_ENTRY, checksum), digest);
    return vmk::load_le32(digest);
}

// entry_key asks for this each time, so once the setting changes, entries written under the
// earlier text no longer verify.
std::string private_key_entry_text() {
    std::string text;
    if (SettingsStore(SettingsHive::machine)
                .read_text(PRIVATE_KEY_ENTRY_KEY_SETTING_KEY, PRIVATE_KEY_ENTRY_KEY_SETTING, &text) == 0 &&
        !text.empty())
        return text;
    return PRIVATE_KEY_ENTRY_KEY_DEFAULT;
}

CSmartcardPrivateKey::CSmartcardPrivateKey(const C_BRAND_FILE& brand) : brand_(&brand) {
    std::memset(&entry_, 0, sizeof entry_);
}

CSmartcardPrivateKey::~CSmartcardPrivateKey() { clear(); }

void CSmartcardPrivateKey::clear() {
    OPENSSL_cleanse(&entry_, sizeof entry_);
    loaded_ = 0;
    verified_ = false;
}

// The field may have come off a card without a closing zero, so the length is bounded by the size
// of the field.
std::string CSmartcardPrivateKey::group_name() const {
    return std::string(entry_.group_name, vmk::fixed_text_length(entry_.group_name, sizeof entry_.group_name));
}

std::string CSmartcardPrivateKey::entry_name() const {
    return std::string(entry_.entry_name, vmk::fixed_text_length(entry_.entry_name, sizeof entry_.entry_name));
}

std::string CSmartcardPrivateKey::serial_name() const {
    return vmk::bytes_to_hex(brand_->group_serial(), C_BRAND_FILE::group_serial_size());
}

// SHA-256 over the checksum, a window of the brand's random data and the entry key text with its
// closing zero. The checksum also picks where the window starts: 0x12345678 & 0x2F is 0x28, so
// bytes 40 to 139 are hashed. The digest fills exactly the 32 bytes of key.
void CSmartcardPrivateKey::entry_key(uint32_t checksum, uint8_t key[32]) const {
    uint8_t word[4];
    vmk::store_le32(word, checksum);
    const std::string text = private_key_entry_text();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, word, sizeof word) == 1 &&
                    EVP_DigestUpdate(ctx, brand_->random_data() + (checksum & k_offset_mask), k_random_window) == 1 &&
                    EVP_DigestUpdate(ctx, text.c_str(), text.size() + 1) == 1 && EVP_DigestFinal_ex(ctx, key, nullptr) == 1;
    // Freed before the throw. EVP_MD_CTX_free accepts null, so a failed allocation can take the
    // same path.
    EVP_MD_CTX_free(ctx);
    if (!ok) throw C_PRIVATE_KEY_FAILURE{PRIVATE_KEY_UNEXPECTED};
}

void CSmartcardPrivateKey::encrypt(S_PRIVATE_KEY_ENTRY* entry) const {
    // Must come first: the key depends on this checksum, which has to cover the secret while it is
    // still plain.
    entry->checksum = private_key_checksum(*entry);
    uint8_t key[32];
    entry_key(entry->checksum, key);
    exp_header_bf_crypt(1, entry->admin_secret, sizeof entry->admin_secret, key, sizeof key);
    OPENSSL_cleanse(key, sizeof key);
}

// The stored checksum makes the key and is then compared with one computed over the decrypted
// entry. The secret field is changed even when the answer is false, so a second call on the same
// entry would decrypt it twice.
bool CSmartcardPrivateKey::verify(S_PRIVATE_KEY_ENTRY* entry) const {
    uint8_t key[32];
    entry_key(entry->checksum, key);
    exp_header_bf_crypt(0, entry->admin_secret, sizeof entry->admin_secret, key, sizeof key);
    OPENSSL_cleanse(key, sizeof key);
    return private_key_checksum(*entry) == entry->checksum.get();
}

int CSmartcardPrivateKey::create(const char* entry_name, const uint8_t* admin_secret, const char* online_account) {
    try {
        vmk::copy_record_text(entry_.tag, sizeof entry_.tag, PRIVATE_KEY_TAG);
        entry_.version = k_entry_version;
        entry_.size = static_cast<uint32_t>(PRIVATE_KEY_ENTRY_SIZE);
        vmk::copy_record_text(entry_.entry_name, sizeof entry_.entry_name, entry_name);
        if (get_random_key(entry_.card_serial, sizeof entry_.card_serial) != VE_SUCCESS)
            throw C_PRIVATE_KEY_FAILURE{PRIVATE_KEY_UNEXPECTED};
        vmk::copy_record_text(entry_.group_name, sizeof entry_.group_name, brand_->group_name());
        std::memcpy(entry_.group_serial, brand_->group_serial(), sizeof entry_.group_serial);
        std::memcpy(entry_.admin_secret, admin_secret, sizeof entry_.admin_secret);
        vmk::copy_record_text(entry_.online_account, sizeof entry_.online_account, online_account);
        entry_.time_created = vmk::filetime_now();
        entry_.reserved_1 = 0;
        entry_.reserved_2 = 0;
        // Taken once the fields before it are set. No verify is needed for verified_ here, because
        // the secret came from the caller in plain.
        entry_.checksum = private_key_checksum(entry_);
        loaded_ = 1;
        verified_ = true;
        return PRIVATE_KEY_SUCCESS;
    } catch (const C_PRIVATE_KEY_FAILURE& failure) {
        return failure.code;
    } catch (...) {
        return PRIVATE_KEY_UNEXPECTED;
    }
}

int CSmartcardPrivateKey::write_to_card(void* owner, C_SECURITY_DEVICE* device) {
    if (!is_loaded()) return PRIVATE_KEY_NOT_LOADED;
    if (device == nullptr) return PRIVATE_KEY_DEVICE_ERROR;
    // encrypt works in place, so it gets a copy and entry_ keeps its plain secret for
    // admin_secret() and further writes.
    S_PRIVATE_KEY_ENTRY copy = entry_;
    // Declared outside the try, like copy, so that the wipes at the end reach it after a throw as
    // well.
    std::wstring wide(PRIVATE_KEY_TEXT_SIZE, L'\0');
    int result = PRIVATE_KEY_SUCCESS;
    try {
        encrypt(&copy);
        char text[PRIVATE_KEY_TEXT_SIZE + 1];
        bytes_to_hex(&copy, sizeof copy, text);
        for (size_t i = 0; i < PRIVATE_KEY_TEXT_SIZE; ++i) wide[i] = static_cast<wchar_t>(text[i]);
        OPENSSL_cleanse(text, sizeof text);
        result = device->write_private_key(owner, serial_name().c_str(), wide.c_str()) > 0 ? PRIVATE_KEY_SUCCESS
                                                                                          : PRIVATE_KEY_DEVICE_ERROR;
    } catch (const C_PRIVATE_KEY_FAILURE& failure) {
        result = failure.code;
    } catch (...) {
        result = PRIVATE_KEY_UNEXPECTED;
    }
    OPENSSL_cleanse(&copy, sizeof copy);
    OPENSSL_cleanse(wide.data(), wide.size() * sizeof(wchar_t));
    return result;
}

int CSmartcardPrivateKey::read(void* owner, C_SECURITY_DEVICE* device, const char* entry_name) {
    clear();
    if (device == nullptr) return PRIVATE_KEY_DEVICE_ERROR;
    std::vector<uint8_t> decoded;
    int result = PRIVATE_KEY_SUCCESS;
    try {
        const std::string own = serial_name();
        // A long name is cut before it is compared with the brand's own, so the name tested is the
        // one the device is asked for.
        const std::string name = entry_name ? std::string(entry_name).substr(0, PRIVATE_KEY_NAME_MAX) : own;
        // The brand's own entry holds the key recoveries use: however it was asked for,
        // it is verified before its secret is believed.
        const bool own_entry = equal_nocase(name, own);
        C_DEVICE_TEXT text;
        if (!device->read_private_key(owner, name.c_str(), &text.text) || text.text == nullptr) {
            const int why = device->last_result();
            throw C_PRIVATE_KEY_FAILURE{why == DEVRESULT_NOT_FOUND   ? PRIVATE_KEY_NOT_FOUND
                                        : why == DEVRESULT_CANCELLED ? PRIVATE_KEY_CANCELLED
                                                                     : PRIVATE_KEY_DEVICE_ERROR};
        }
        // A longer text is accepted: as its last digits decode first, the final 1,592 digits fill
        // entry_ and those before them are ignored.
        if (!decode_entry_text(text.text, &decoded) || decoded.size() < PRIVATE_KEY_ENTRY_SIZE)
            throw C_PRIVATE_KEY_FAILURE{PRIVATE_KEY_INVALID};
        // entry_ holds unchecked bytes from here on. loaded_ stays 0 until the checks pass, and
        // the clear() at the end wipes the entry if one of them throws.
        std::memcpy(&entry_, decoded.data(), sizeof entry_);
        if (std::strncmp(entry_.tag, PRIVATE_KEY_TAG, sizeof entry_.tag) != 0)
            throw C_PRIVATE_KEY_FAILURE{PRIVATE_KEY_INVALID};
        // Tested before verify, so an entry of another layout is reported as incompatible and not
        // as invalid.
        if (entry_.version != k_entry_version || entry_.size != PRIVATE_KEY_ENTRY_SIZE)
            throw C_PRIVATE_KEY_FAILURE{PRIVATE_KEY_INCOMPATIBLE};
        if (own_entry) {
            if (!verify(&entry_)) throw C_PRIVATE_KEY_FAILURE{PRIVATE_KEY_INVALID};
            verified_ = true;
        }
        loaded_ = 1;
    } catch (const C_PRIVATE_KEY_FAILURE& failure) {
        result = failure.code;
    } catch (...) {
        result = PRIVATE_KEY_UNEXPECTED;
    }
    if (!decoded.empty()) OPENSSL_cleanse(decoded.data(), decoded.size());
    if (result != PRIVATE_KEY_SUCCESS) clear();
    return result;
}
