// The administrator's password reset on a closed volume file.
#include "engine/reset/admin_reset.h"

#include <openssl/crypto.h>

#include <cstring>

#include "engine/header/header.h"
#include "engine/keys/password_quality.h"
#include "engine/volume/change_password.h"

// Resets the password of a closed volume as a chain in which each stage runs only if the one
// before it succeeded: open the header, unlock the volume key, change the password, write the
// header. The step is set ahead of each stage's outcome, so an early failure returns naming the
// stage that stopped it. The form builder packs binary administrator data for that unlock.
S_ADMIN_RESET reset_password_with_admin_data(const char* file, const void* admin_data, const char* new_password) {
    S_ADMIN_RESET out;
    C_HEADER header;
    out.result = file ? header.open(file, 0) : VE_FILENAME_MISSING;
    if (out.result != VE_SUCCESS) return out;

    out.step = ADMIN_RESET_UNLOCK;
    uint8_t key[HEADER_KEY_MAX] = {};
    uint32_t key_length = sizeof key;
    // Null administrator data would make the unlock ask for the passphrase itself.
    out.result = admin_data ? header.decrypt_by_backdoor(key, &key_length, admin_data) : VE_PASSWORD_MISSING;
    if (out.result == VE_SUCCESS) {
        if (new_password == nullptr || !password_valid(new_password)) {
            out.step = ADMIN_RESET_NEW_PASSWORD;
            out.result = VE_INTERNAL;
        } else {
            out.step = ADMIN_RESET_CHANGE;
            // Copied before change_password alters the header, because the write below needs the
            // earlier image too.
            const std::vector<uint8_t> old_image = header.image().image();
            out.result = header.change_password(new_password, key, key_length);
            if (out.result == VE_SUCCESS) {
                out.step = ADMIN_RESET_WRITE;
                out.result = write_password_change(header, old_image, new_password, nullptr);
            }
        }
    }
    OPENSSL_cleanse(key, sizeof key);
    return out;
}

void make_admin_data_form(uint8_t form[ADMIN_DATA_SIZE], uint8_t kind, const uint8_t* value) {
    form[0] = 0;
    form[1] = kind;
    std::memcpy(form + 2, value, BRAND_SECRET_SIZE);
}
