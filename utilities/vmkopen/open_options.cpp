/*
 * Turns a command line, the saved defaults and the state of the drive letters into one settled
 * S_OPEN_OPTIONS record, and words the notes for a drive that differs from the one asked for.
 * settle_open_options leads: it seeds the last-used volume, lets parse_open_options write the
 * keywords over it, then sorts out the target of a close, or gets a password and a drive for an
 * open. asked_drive keeps the request while drive holds the current choice, so choose_open_drive
 * can run again and the notes can compare the two.
 */
#include "utilities/vmkopen/open_options.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "engine/common/keywords.h"
#include "engine/header/header.h"
#include "engine/prompts/password_provider.h"
#include "engine/devices/security_device.h"
#include "engine/common/settings.h"
#include "platform/files/file_names.h"

void S_OPEN_OPTIONS::clear() {
    forget_password();
    // The pointer is nulled after the release, so a second clear(), such as the destructor's, does
    // not give the same reference back twice.
    if (device) {
        device->release();
        device = nullptr;
    }
}

void S_OPEN_OPTIONS::set_password(const char* text) {
    forget_password();
    // Null text still leaves a password that is set but empty; settle_open_options counts that as
    // given and does not call the provider.
    password = std::string(text ? text : "");
}

void S_OPEN_OPTIONS::forget_password() {
    // reset() gives the text up without overwriting it, so the bytes are wiped while the string
    // still owns them.
    if (password && !password->empty()) OPENSSL_cleanse(password->data(), password->size());
    password.reset();
}

char S_OPEN_OPTIONS::drive_letter() const {
    if (!has_drive()) return 0;
    // Only the first character is read: "m:" gives 'M', but a word such as "all" gives 'A', so a
    // letter here does not prove that the text names a drive.
    return static_cast<char>(std::toupper(static_cast<unsigned char>((*drive)[0])));
}

bool is_drive_text(const std::string& text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0])) ||
        static_cast<unsigned char>(text[0]) >= 0x80)
        return false;
    return text.size() == 1 || (text.size() == 2 && text[1] == ':');
}

bool is_usable_drive_text(const std::string& text) {
    return is_drive_text(text) && std::toupper(static_cast<unsigned char>(text[0])) >= 'D';
}

std::string unusable_drive_note(const S_OPEN_OPTIONS& o) {
    if (!o.open_mode || !o.asked_drive || o.asked_drive->empty() || is_usable_drive_text(*o.asked_drive)) return {};
    return "drive '" + *o.asked_drive + "' is not a drive letter from D to Z; the next free letter is used";
}

namespace {

std::string open_on(char letter, const std::string& folder) {
    return "open on " + std::string(1, letter) + ": at " + folder;
}

}  // namespace

std::string where_drive_is(char letter, const std::string& folder) { return "The volume is " + open_on(letter, folder); }

std::string moved_drive_note(const S_OPEN_OPTIONS& o, const std::string& folder) {
    if (!o.open_mode || !o.asked_drive || o.asked_drive->empty() || !o.has_drive()) return {};
    const char used = o.drive_letter();
    const std::string where = "the volume is " + open_on(used, folder);
    if (!is_usable_drive_text(*o.asked_drive))
        return "Drive '" + *o.asked_drive + "' is not a drive letter from D to Z; " + where;
    const char asked = static_cast<char>(std::toupper(static_cast<unsigned char>((*o.asked_drive)[0])));
    // Case and colon make no difference: "m" asked for and "M:" used both come down to 'M', and no
    // note is due.
    if (asked == used) return {};
    return "Drive " + std::string(1, asked) + ": is in use; " + where;
}

bool is_all_drives(const std::string& text) {
    return text.size() == 3 && std::toupper(static_cast<unsigned char>(text[0])) == 'A' &&
           std::toupper(static_cast<unsigned char>(text[1])) == 'L' &&
           std::toupper(static_cast<unsigned char>(text[2])) == 'L';
}

namespace {

constexpr KEYWORD_FLAG<S_OPEN_OPTIONS> k_flags[] = {
    {"SOUND", 5, &S_OPEN_OPTIONS::sound},
    {"SILENT", 6, &S_OPEN_OPTIONS::silent},
    {"GO", 2, &S_OPEN_OPTIONS::go},
    {"SHELL", 5, &S_OPEN_OPTIONS::shell},
    {"READONLY", 8, &S_OPEN_OPTIONS::read_only},
    {"REMOVABLE", 9, &S_OPEN_OPTIONS::removable},
    {"USEPASSWORDDLL", 14, &S_OPEN_OPTIONS::use_password_dll},
    {"EXPLORE", 7, &S_OPEN_OPTIONS::explore},
};

// The serial text and description of a volume, both empty when its header does not open.
bool read_volume_ids(const std::string& file, std::string* serial, size_t serial_max, std::string* description,
                     size_t description_max) {
    C_HEADER header;
    if (header.open(file.c_str(), 1) != VE_SUCCESS) return false;
    char text[100] = {};
    // With serial_max 99 the size passed is 100, the whole of text; a larger limit is still held
    // to the array.
    header.GetSerialNumberString(text, std::min(sizeof text, serial_max + 1));
    if (serial) *serial = text;
    if (description) *description = header.description().substr(0, description_max);
    return true;
}

bool letter_text_free(const std::string& text, const std::function<bool(int)>& letter_free) {
    // Checking the text first keeps the index given to letter_free between 0 and 25.
    if (!is_drive_text(text)) return false;
    return letter_free(std::toupper(static_cast<unsigned char>(text[0])) - 'A');
}

}  // namespace

void parse_open_options(const std::string& raw, S_OPEN_OPTIONS* o) {
    KEYWORD_LINE line(raw, "vmkopen");
    line.set_flags(k_flags, o);
    int flag = 0;
    // UNMAP is tried first and shuts out the other branch, so a close reads no MAP, PASSWORD or
    // DRIVE value and does not touch asked_drive.
    if (line.find("UNMAP", 1, &flag)) {
        o->open_mode = 0;
        o->command_given = 1;
        // The value may be a letter, "all" or a file name; settle_open_options later moves a file
        // name to volume_file.
        if (line.value()) o->drive = *line.value();
        line.find_flag("FORCE", 5, &o->force);
    } else {
        if (line.find("MAP", 1, &flag)) {
            o->open_mode = 1;
            o->command_given = 1;
            if (line.value()) {
                o->map_value_given = 1;
                o->volume_file = *line.value();
            }
        }
        if (const std::string* password = line.value_of("PASSWORD", 1)) o->set_password(password->c_str());
        if (const std::string* drive = line.value_of("DRIVE", 1)) o->drive = *drive;
        o->asked_drive = o->drive;
    }
}

std::string first_free_drive(const std::function<bool(int)>& letter_free) {
    for (int index = 2; index < 26; ++index)
        if (letter_free(index)) return std::string(1, static_cast<char>('A' + index)) + ":";
    return {};
}

S_SETTLE_HOOKS default_settle_hooks() {
    S_SETTLE_HOOKS hooks;
    hooks.letter_free = [](int index) { return !drive_letter_exists(index); };
    hooks.provider = [](const char* volume, const char* serial, const char* description, char* buffer, int size) {
        return PasswordProviderGetVolumePassword(volume, serial, description, buffer, size);
    };
    hooks.make_device = []() -> C_SECURITY_DEVICE* {
        C_DEVICE_HOLDER holder;
        return holder.device();
    };
    return hooks;
}

void choose_open_drive(S_OPEN_OPTIONS* o, const S_SETTLE_HOOKS& hooks) {
    // Starting from the request rather than the last choice lets a repeated call pick the asked
    // letter once it has become free.
    o->drive = o->asked_drive;
    if (o->has_drive() && !letter_text_free(*o->drive, hooks.letter_free)) o->drive.reset();

    if (!o->has_drive() && o->has_volume()) {
        std::string serial;
        if (read_volume_ids(*o->volume_file, &serial, 99, nullptr, 0)) {
            const int sticky = GetVolumeStickyDriveLetter(serial.c_str());
            // The range test comes before the hook, so a volume without a remembered letter never
            // reaches letter_free with a bad index.
            if (sticky >= 0 && sticky < 26 && hooks.letter_free(sticky))
                o->drive = std::string(1, static_cast<char>('A' + sticky)) + ":";
        }
    }

    if (!o->has_drive()) {
        std::string last_volume, last_drive;
        read_defaults(&last_volume, &last_drive);
        // A last-used drive that is taken or malformed gives way to the first free letter; when no
        // letter is free either, drive stays unset.
        if (letter_text_free(last_drive, hooks.letter_free))
            o->drive = last_drive;
        else if (std::string free = first_free_drive(hooks.letter_free); !free.empty())
            o->drive = free;
    }
}

void settle_open_options(const std::string& line, S_OPEN_OPTIONS* o, const S_SETTLE_HOOKS& hooks) {
    std::string last_volume, last_drive;
    read_defaults(&last_volume, &last_drive);
    // This must come before parsing, so that a volume named on the line replaces the remembered
    // one.
    if (!last_volume.empty()) o->volume_file = last_volume;

    parse_open_options(line, o);

    if (!o->open_mode && o->command_given) {
        // The remembered volume is dropped, or a close that names nothing would appear to name
        // that file as its target.
        o->volume_file.reset();
        if (o->has_drive() && !is_all_drives(*o->drive) && !is_drive_text(*o->drive)) {
            o->volume_file = *o->drive;
            o->drive.reset();
        }
    } else {
        if (o->use_password_dll && !o->password) {
            std::string serial, description;
            if (o->has_volume()) read_volume_ids(*o->volume_file, &serial, 99, &description, 99);
            char buffer[256] = {};
            const int got = hooks.provider ? hooks.provider(o->has_volume() ? o->volume_file->c_str() : "",
                                                            serial.c_str(), description.c_str(), buffer, sizeof buffer)
                                           : 0;
            // The provider may fill all 256 bytes, and set_password reads up to a terminator.
            buffer[sizeof buffer - 1] = '\0';
            if (got > 0)
                o->set_password(buffer);
            else if (got < 0)
                o->provider_cancelled = 1;
            OPENSSL_cleanse(buffer, sizeof buffer);
        }
        choose_open_drive(o, hooks);
    }
    if (hooks.make_device) o->device = hooks.make_device();
}
