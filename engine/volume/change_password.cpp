/*
 * Changes the password of a closed volume file, either with the old password or through the
 * administrator's recovery data. Both jobs check the file, open and unlock the header, keep a copy
 * of its image, change the password in memory and leave the disk write to write_password_change.
 * That function decides what a failed write means by trying to restore the copy and, if that
 * fails, by reading the disk again.
 */
#include "engine/volume/change_password.h"

#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>

#include "engine/header/header.h"
#include "engine/header/header_image.h"
#include "engine/header/password_chunks.h"
#include "engine/keys/password_quality.h"
#include "engine/prompts/user_interface.h"
#include "platform/files/os_files.h"

namespace {

VOLUME_ERROR check_file(const char* file) {
    if (file == nullptr || file[0] == '\0') return VE_FILENAME_MISSING;
    if (!os_file_exists(file)) return VE_FILE_NOT_FOUND;
    return VE_SUCCESS;
}

// Whether the header the file now gives back opens with the password. It is read through
// the open handle: the file is ours alone while the header is open for writing.
bool disk_opens_with(C_HEADER& header, const char* password) {
    std::vector<uint8_t> bytes(header.header_size());
    size_t done = 0;
    // A short read counts as a failure too: a partly read header must not be judged.
    if (bytes.empty() || header.file().read_at(0, bytes.data(), bytes.size(), &done) != 0 || done != bytes.size())
        return false;
    C_HEADER_IMAGE image;
    if (image.load(std::move(bytes)) != VE_SUCCESS) return false;
    C_PASSWORD_KEYS keys;
    for (size_t i = image.chunk_total(); i-- > 0;) {
        C_CHUNK* chunk = image.chunk(i);
        // The role is tested first because the cast to C_CHUNK_PASS is valid only for password
        // chunks. One chunk that unlocks is enough.
        if (chunk->role() == CHUNK_ROLE_PASSWORD &&
            static_cast<C_CHUNK_PASS*>(chunk)->unlock(password, &keys) == VE_SUCCESS)
            return true;
    }
    return false;
}

}  // namespace

VOLUME_ERROR write_password_change(C_HEADER& header, const std::vector<uint8_t>& old_image,
                                   const char* new_password, bool* disk_warning) {
    if (disk_warning) *disk_warning = false;
    const VOLUME_ERROR result = header.write_changes();
    if (result == VE_SUCCESS) return VE_SUCCESS;
    // The new header may be on disk in part or whole even though the write or its sync
    // failed: put the old one back so that "failed" stays true.
    HostFile& file = header.file();
    // The restore counts only once it is synced as well. The caller still gets the first write's
    // error, since the change itself did not happen. With an empty old_image there is nothing to
    // restore and the disk is tested directly.
    if (!old_image.empty() && file.write_at(0, old_image.data(), old_image.size()) == 0 && file.sync_data() == 0)
        return result;
    if (!disk_opens_with(header, new_password)) return result;
    if (disk_warning) *disk_warning = true;
    C_UI ui;
    ui.message(NEW_PASSWORD_DISK_WARNING);
    return VE_SUCCESS;
}

VOLUME_ERROR attempt_change_password(const char* file, const char* old_password, const char* new_password,
                                     bool* disk_warning) {
    if (disk_warning) *disk_warning = false;
    if (const VOLUME_ERROR e = check_file(file)) return e;
    if (old_password == nullptr || new_password == nullptr) return VE_PASSWORD_MISSING;
    if (!password_valid(old_password)) return VE_WRONG_PASSWORD;

    C_HEADER header;
    if (const VOLUME_ERROR e = header.open(file, 0)) return e;
    if (const VOLUME_ERROR e = header.decrypt_by_password(nullptr, old_password)) return e;
    // Faults in the new password are reported only after the old one has unlocked the header.
    if (!password_valid(new_password)) return VE_PASSWORD_INVALID;

    const size_t length = std::strlen(new_password);
    const unsigned minimum = header.min_password_length();
    const unsigned maximum = header.max_password_length();
    if (length < minimum || length > maximum) {
        // Each two-character %u can grow to ten digits, eight more than it takes up in the text,
        // so two of them need 16 extra bytes.
        char text[sizeof NEW_PASSWORD_LENGTH_MESSAGE + 16];
        std::snprintf(text, sizeof text, NEW_PASSWORD_LENGTH_MESSAGE, minimum, maximum);
        C_UI ui;
        ui.message(text);
        return VE_CANCELLED;
    }
    if (std::strcmp(new_password, old_password) == 0) return VE_PASSWORD_NOT_DIFFERENT;
    // This must be a copy taken before change_password, as it is what a failed write puts back.
    const std::vector<uint8_t> old_image = header.image().image();
    if (const VOLUME_ERROR e = header.change_password(new_password)) return e;
    return write_password_change(header, old_image, new_password, disk_warning);
}

VOLUME_ERROR attempt_backdoor_change_password(const char* file, const char* new_password, bool* disk_warning) {
    if (disk_warning) *disk_warning = false;
    if (const VOLUME_ERROR e = check_file(file)) return e;

    C_HEADER header;
    if (const VOLUME_ERROR e = header.open(file, 0)) return e;
    uint8_t key[HEADER_KEY_MAX] = {};
    uint32_t key_length = sizeof key;
    // From here on the steps chain through result instead of returning early, so that every
    // outcome reaches the cleanse of the key below.
    VOLUME_ERROR result = header.decrypt_by_backdoor(key, &key_length, nullptr);
    if (result == VE_SUCCESS && new_password == nullptr) result = VE_INTERNAL;
    const std::vector<uint8_t> old_image = header.image().image();
    if (result == VE_SUCCESS) result = header.change_password(new_password, key, key_length);
    if (result == VE_SUCCESS) result = write_password_change(header, old_image, new_password, disk_warning);
    OPENSSL_cleanse(key, sizeof key);
    return result;
}
