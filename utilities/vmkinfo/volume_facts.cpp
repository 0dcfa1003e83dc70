/*
 * Turns an opened volume header and the driver's answer into one block of text, and opens that
 * header in the first place. The text grows in a fixed order: facts readable while locked, then
 * those that need a decrypted header, then the driver line, which ends every text. Opening tries
 * for write access first and falls back to reading alone, and the header remembers which it got,
 * so the text can say so. Nothing is kept between calls; the caller owns the header and unlocks
 * it.
 */
#include "utilities/vmkinfo/volume_facts.h"

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "engine/common/stamp.h"
#include "engine/driver/driver_client.h"
#include "engine/header/header.h"
#include "engine/keys/encryption_types.h"

namespace {

// Formats into a fixed buffer, so one call adds at most 1023 characters and cuts the rest. The
// attribute lets the compiler check the arguments against the format.
__attribute__((format(printf, 2, 3))) void add(std::string& text, const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    text += line;
}

// Whole kilobytes, rounded down: 2097152 bytes become 2048. Larger counts than 32 bits hold are
// capped before the cast, which would otherwise wrap them to a small size.
std::string size_text(uint64_t bytes) {
    char text[64];
    display_size_kb(text, sizeof text, static_cast<uint32_t>(std::min<uint64_t>(bytes / 1024, UINT32_MAX)), 0);
    return text;
}

}  // namespace

S_DRIVER_VERSION query_driver_version() {
    S_DRIVER_VERSION v;
    v.loaded = ask_driver_version(v.words) != 0;
    return v;
}

std::string volume_facts_text(C_HEADER* h, bool file_chosen, const S_DRIVER_VERSION& driver) {
    std::string t;
    if (h) {
        if (h->read_only()) t += "VOLUME IS READ-ONLY\n\n";
        add(t, "Volume Description: %s\n", h->description().c_str());
        // The high byte is the major version and the low byte the minor one, so 0x300 prints as
        // 3.00.
        add(t, "Header version: %u.%02u\n", unsigned{h->header_version()} >> 8, unsigned{h->header_version()} & 0xFF);
        add(t, "Header size: %u bytes\n", unsigned{h->header_size()});
        add(t, "Encryption type: %s\n", encryption_descrip(h->encryption_type()));
        char serial[64] = {};
        h->GetSerialNumberString(serial, sizeof serial);
        add(t, "Serial Number: %.8s\n", serial);
        if (h->header_version() >= 0x300) add(t, "Group: %s\n", h->backdoor_groupname().c_str());
        if (h->is_decrypted()) {
            t += "Header is decrypted.\n\n";
            char created[STAMP_TEXT_BYTES];
            stamp_to_str(created, sizeof created, h->check_words()[0]);
            add(t, "File created: %s\n", created);
            add(t, "Creator: %s\n", h->creator_title().c_str());
            const uint32_t v = h->creator_version();
            // Packed as 8, 8 and 16 bits: 0x01020003 prints as 1.02.003.
            add(t, "Creator version: %u.%02u.%03u\n", v >> 24, (v >> 16) & 0xFF, v & 0xFFFF);
            S_TIME when{};
            stamp_to_time(&when, h->creator_stamp());
            // Months count from 0, so 1 is added; the date reads month/day/year.
            add(t, "Creator timestamp: %02u:%02u on %u/%u/%u\n", unsigned{when.hour}, unsigned{when.minute},
                unsigned{when.month} + 1, unsigned{when.day}, unsigned{when.year});
            if (h->auto_expand_percent()) add(t, "\nAuto-expand maximum percent full: %u%%\n", unsigned{h->auto_expand_percent()});
            else t += "\nAuto-expand not enabled.\n";
            add(t, "Auto-size notification: %s\n", h->auto_size_notify() ? "enabled" : "disabled");
            uint64_t current = 0, minimum = 0, maximum = 0;
            // The three sizes appear together or not at all; a failure here leaves the rest of the
            // facts in place.
            if (h->get_resize_specs(&current, &minimum, &maximum) == VE_SUCCESS) {
                t += "\nCurrent volume size: " + size_text(current) + "\n";
                t += "Minimum volume size: " + size_text(minimum) + "\n";
                t += "Maximum volume size: " + size_text(maximum) + "\n";
            }
            // Zero days stands for no expiry, and then the grace period is not shown either.
            if (h->password_change_days())
                add(t, "\nPassword change required every %u day(s).\nGrace period: %u day(s).\n",
                    unsigned{h->password_change_days()}, unsigned{h->password_grace_days()});
            else
                t += "\nPassword change not required.\n";
            add(t, "Minimum password length: %u\n", unsigned{h->min_password_length()});
            add(t, "Maximum password length: %u\n", unsigned{h->max_password_length()});
            const std::string contact = h->backdoor_contact();
            // Appended directly, so a long contact is not cut by the buffer in add().
            if (!contact.empty()) t += "\nAdministrative contact:\n" + contact + "\n";
        } else {
            t += "Header is not decrypted.\n";
        }
    } else if (file_chosen) {
        t += "Cannot open file.  It may not be a valid Vellumark file, or it may be opened or in use by another "
             "Vellumark program.\n";
    }
    if (driver.loaded)
        add(t, "\nDriver Loaded, Version: %u.%02u.%03u\n", unsigned{driver.words[3]}, unsigned{driver.words[2]},
            unsigned{driver.words[0]});
    else
        t += "\nDriver Not Loaded.\n";
    return t;
}

VOLUME_ERROR open_volume_header(const std::string& file, std::unique_ptr<C_HEADER>* out) {
    // Drops the caller's earlier header before the new open, so that it cannot hold the same file,
    // and leaves null behind on each failure.
    out->reset();
    if (file.empty()) return VE_FILENAME_MISSING;
    auto header = std::make_unique<C_HEADER>();
    VOLUME_ERROR result = header->open(file.c_str(), 0);
    // Only this result earns a second try; other errors go back as they are. The retry uses a new
    // header object, not the one whose open failed, and its result replaces the first.
    if (result == VE_READ_ONLY_FILE) {
        header = std::make_unique<C_HEADER>();
        result = header->open(file.c_str(), 1);
    }
    if (result == VE_SUCCESS) *out = std::move(header);
    return result;
}
