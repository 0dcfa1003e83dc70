// The password-reset and description exports: each opens the volume's header itself,
// checks that it can be reset by its administrator, and turns every failure and every
// exception into its code.
#include "engine/reset/reset_exports.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>
#include <string_view>

#include "engine/brand/brand_file.h"
#include "engine/brand/recovery_unlock.h"
#include "engine/common/hex.h"
#include "engine/header/header.h"
#include "engine/keys/password_quality.h"
#include "engine/reset/reset_request.h"
#include "engine/reset/reset_response.h"
#include "engine/reset/volume_properties.h"
#include "platform/processes/process_heap.h"

namespace {

// Key material on the stack, cleared however the scope ends.
template <size_t N>
struct WIPED_BYTES {
    uint8_t bytes[N] = {};
    ~WIPED_BYTES() { OPENSSL_cleanse(bytes, N); }
};

// Opens the header and checks what every reset needs: a 0x300 header (2), recovery data
// (3) and the brand record inside it (4).
uint32_t open_for_reset(C_HEADER* header, const char* volume, int read_only) {
    if (volume == nullptr || header->open(volume, read_only) != VE_SUCCESS) return RESET_CANNOT_OPEN;
    if (header->header_version() < HEADER_VERSION_300) return RESET_CANNOT_OPEN;
    if (!header->has_backdoor()) return RESET_NO_RECOVERY;
    C_BRAND_FILE brand;
    const uint8_t* data = header->backdoor_branddata();
    if (data == nullptr || brand.read_record(data, BRAND_RECORD_SIZE) != BRAND_SUCCESS) return RESET_NO_BRAND;
    return RESET_DONE;
}

// Reversed hex (the last two digits are byte 0) into out; digits the text lacks leave
// zero bytes, and a character that is no digit counts as 0.
void reversed_hex_to_bytes(std::string_view text, uint8_t* out, size_t size) {
    std::memset(out, 0, size);
    for (size_t i = 0; i < size && 2 * i + 1 < text.size(); ++i) {
        const size_t low = text.size() - 1 - 2 * i;
        out[i] = static_cast<uint8_t>((hex_digit_value(text[low - 1]) << 4) | hex_digit_value(text[low]));
    }
}

// Gives the volume's first password the new password under the unlocked volume key.
uint32_t change_and_write(C_HEADER* header, const char* new_password, const uint8_t* key, uint32_t key_length,
                          uint32_t failure) {
    if (!password_valid(new_password)) return failure;
    if (header->change_password(new_password, key, key_length) != VE_SUCCESS) return failure;
    if (header->write_changes() != VE_SUCCESS) return failure;
    return RESET_DONE;
}

}  // namespace

extern "C" uint32_t PerformPasswordReset(const char* volume, const char* response, const char* exchange_key,
                                         const char* new_password) {
    uint32_t result = RESET_FAILED;
    try {
        C_HEADER header;
        if ((result = open_for_reset(&header, volume, 0)) != RESET_DONE) return result;
        result = RESET_FAILED;
        if (response == nullptr || exchange_key == nullptr || new_password == nullptr) return result;

        WIPED_BYTES<RESET_KEY_SIZE> key;
        reversed_hex_to_bytes(exchange_key, key.bytes, sizeof key.bytes);
        C_RESET_RESPONSE answer;
        if (!answer.parse(response, key.bytes, sizeof key.bytes)) return result = RESET_BAD_INPUT;
        char serial[64] = {};
        header.GetSerialNumberString(serial, sizeof serial);
        result = RESET_NOT_APPLIED;
        if (answer.status() != RESET_GRANTED || std::strcmp(answer.volume_serial(), serial) != 0) return result;

        WIPED_BYTES<ADMIN_DATA_SIZE> form;
        form.bytes[0] = 0;
        form.bytes[1] = ADMIN_DATA_SHARED;
        std::memcpy(form.bytes + 2, answer.payload(), RESET_PAYLOAD_SIZE);
        answer.clear();
        WIPED_BYTES<HEADER_KEY_MAX> volume_key;
        uint32_t length = sizeof volume_key.bytes;
        if (header.decrypt_by_backdoor(volume_key.bytes, &length, form.bytes) != VE_SUCCESS) return result;
        return result = change_and_write(&header, new_password, volume_key.bytes, length, RESET_NOT_APPLIED);
    } catch (...) {
        return result;
    }
}

extern "C" uint32_t GetPasswordResetRequest(const char* volume, char** request, char** exchange_key) {
    if (request) *request = nullptr;
    if (exchange_key) *exchange_key = nullptr;
    uint32_t result = RESET_FAILED;
    char* request_text = nullptr;
    char* key_text = nullptr;
    try {
        if (request == nullptr || exchange_key == nullptr) return result;
        C_HEADER header;
        if ((result = open_for_reset(&header, volume, 1)) != RESET_DONE) return result;
        result = RESET_FAILED;
        C_BRAND_FILE brand;
        if (brand.read_record(header.backdoor_branddata(), BRAND_RECORD_SIZE) != BRAND_SUCCESS) return result;

        C_RESET_REQUEST made;
        if (!made.fill(brand)) return result;
        for (const char* name : {"ClientName", "ClientPhone", "ClientEmail", "AdminEmail", "Comment"})
            made.set_element(name, "Unspecified");
        // The volume's own serial and description: the administrator's answer names the
        // serial it was made for, and only an answer for this volume is applied.
        char serial[64] = {};
        header.GetSerialNumberString(serial, sizeof serial);
        made.VolumeSerialNumber(serial);
        made.VolumeDescription(header.description().c_str());
        made.VolumeFilepath(volume);
        uint8_t volume_public[RESET_KEY_SIZE];
        if (!header.GetBackdoorPublic(volume_public, sizeof volume_public)) return result;
        made.VolumePublicKey(vmk::bytes_to_hex(volume_public, sizeof volume_public).c_str());

        std::string key_hex = vmk::bytes_to_hex(made.shared_key(), RESET_KEY_SIZE);
        key_text = heap_text(key_hex);
        OPENSSL_cleanse(key_hex.data(), key_hex.size());
        request_text = made.xml();
        *request = request_text;
        *exchange_key = key_text;
        return result = RESET_DONE;
    } catch (...) {
        if (key_text) {
            OPENSSL_cleanse(key_text, std::strlen(key_text));
            heap_free(key_text);
        }
        heap_free(request_text);
        return result;
    }
}

extern "C" uint32_t PerformLocalPasswordReset(const char* volume, const char* admin_password,
                                              const char* new_password) {
    uint32_t result = RESET_FAILED;
    try {
        C_HEADER header;
        if ((result = open_for_reset(&header, volume, 0)) != RESET_DONE) return result;
        result = RESET_FAILED;
        if (new_password == nullptr || admin_password == nullptr) return result;
        if (!ValidateAgainstPasswordProfile(new_password)) return result = RESET_BAD_INPUT;
        // An empty text would be read as the start of a binary form: it is simply wrong.
        if (admin_password[0] == '\0') return result = RESET_WRONG_ADMIN_PASSWORD;

        WIPED_BYTES<HEADER_KEY_MAX> volume_key;
        uint32_t length = sizeof volume_key.bytes;
        const VOLUME_ERROR unlocked = header.decrypt_by_backdoor(volume_key.bytes, &length, admin_password);
        if (unlocked == VE_WRONG_PASSWORD) return result = RESET_WRONG_ADMIN_PASSWORD;
        if (unlocked != VE_SUCCESS) return result;
        return result = change_and_write(&header, new_password, volume_key.bytes, length, RESET_FAILED);
    } catch (...) {
        return result;
    }
}

extern "C" uint32_t GetVolumeProperties(const char* volume, char** properties) {
    if (properties) *properties = nullptr;
    uint32_t result = RESET_FAILED;
    try {
        if (properties == nullptr) return result;
        C_HEADER header;
        if (volume == nullptr || header.open(volume, 1) != VE_SUCCESS) return result = RESET_CANNOT_OPEN;
        C_VOLUME_PROPERTIES document;
        document.fill(volume, header);
        *properties = document.xml();
        return result = RESET_DONE;
    } catch (...) {
        return result;
    }
}
