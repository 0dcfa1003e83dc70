#include "engine/volume/change_password.h"

#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>

#include "engine/header/header.h"
#include "engine/keys/password_quality.h"
#include "engine/prompts/user_interface.h"
#include "platform/files/os_files.h"

namespace {

VOLUME_ERROR check_file(const char* file) {
    if (file == nullptr || file[0] == '\0') return VE_FILENAME_MISSING;
    if (!os_file_exists(file)) return VE_FILE_NOT_FOUND;
    return VE_SUCCESS;
}

}  // namespace

VOLUME_ERROR attempt_change_password(const char* file, const char* old_password, const char* new_password) {
    if (const VOLUME_ERROR e = check_file(file)) return e;
    if (old_password == nullptr || new_password == nullptr) return VE_PASSWORD_MISSING;
    if (!password_valid(old_password)) return VE_WRONG_PASSWORD;

    C_HEADER header;
    if (const VOLUME_ERROR e = header.open(file, 0)) return e;
    if (const VOLUME_ERROR e = header.decrypt_by_password(nullptr, old_password)) return e;
    if (!password_valid(new_password)) return VE_PASSWORD_INVALID;

    const size_t length = std::strlen(new_password);
    const unsigned minimum = header.min_password_length();
    const unsigned maximum = header.max_password_length();
    if (length < minimum || length > maximum) {
        char text[sizeof NEW_PASSWORD_LENGTH_MESSAGE + 16];
        std::snprintf(text, sizeof text, NEW_PASSWORD_LENGTH_MESSAGE, minimum, maximum);
        C_UI ui;
        ui.message(text);
        return VE_CANCELLED;
    }
    if (std::strcmp(new_password, old_password) == 0) return VE_PASSWORD_NOT_DIFFERENT;
    if (const VOLUME_ERROR e = header.change_password(new_password)) return e;
    return header.write_changes();
}

VOLUME_ERROR attempt_backdoor_change_password(const char* file, const char* new_password) {
    if (const VOLUME_ERROR e = check_file(file)) return e;

    C_HEADER header;
    if (const VOLUME_ERROR e = header.open(file, 0)) return e;
    uint8_t key[HEADER_KEY_MAX] = {};
    uint32_t key_length = sizeof key;
    VOLUME_ERROR result = header.decrypt_by_backdoor(key, &key_length, nullptr);
    if (result == VE_SUCCESS && new_password == nullptr) result = VE_INTERNAL;
    if (result == VE_SUCCESS) result = header.change_password(new_password, key, key_length);
    if (result == VE_SUCCESS) result = header.write_changes();
    OPENSSL_cleanse(key, sizeof key);
    return result;
}
