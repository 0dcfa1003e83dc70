/*
 * Turns a numeric result code into its message. The messages are listed as code and text pairs in
 * any order, and the compiler spreads them into an array indexed by code, so a lookup is one range
 * check and one read with no set-up at run time. A slot without a message stays null inside the
 * table, and error_descrip replaces it with the text of code 6 before it can reach a caller. Texts
 * are returned as written: the one for code 50 still holds its %i and %s placeholders, which the
 * caller has to fill.
 */
#include "engine/common/result_codes.h"

#include <array>

namespace {

// One line of the list. Pairing each text with its number lets the list have gaps and stand out of
// order, as codes 0 and 3 at its head do.
struct CODE_TEXT {
    int code;
    const char* text;
};

// Codes 0 and 3 carry an empty text; every code not listed has an empty slot.
constexpr CODE_TEXT k_texts[] = {
    {0, ""},
    {3, ""},
    {1, "Failed."},
    {2, "Cancelled."},
    {4, "Unknown error."},
    {5, "Internal error."},
    {6, "Invalid error code."},
    {7, "Bad function parameter."},
    {20, "Disk error.  You may be out of disk space or you may not be able to read or write this file or folder."},
    {21, "Disk error.  This volume size might be too large for this host drive."},
    {50, "Your password has expired.  You have %i day%s left to change it."},
    {100, "Initialization failure."},
    {101, "Out of memory."},
    {102, "The Vellumark driver is not installed. Try restarting your PC."},
    {103, "The Vellumark driver is not the right version."},
    {104, "Communication with Vellumark driver failed."},
    {106, "Invalid parameter in call to Vellumark driver."},
    {110, "Volume filename missing."},
    {111, "Volume filename formatted incorrectly."},
    {112, "Volume cannot reside on map drive."},
    {113, "Volume file not found."},
    {114, "Cannot open volume file, you may need to close it first or it may not be at the specified location.\r\rThis operation may not be performed on an open volume. If the volume is already open,\rplease close it and try again."},
    {115, "Cannot write to volume file."},
    {116, "Volume is not a Vellumark volume file."},
    {117, "The volume is already open."},
    {118, "Volume is an incompatible version."},
    {119, "Volume uses an unsupported encryption algorithm.  If you just upgraded Vellumark, you may need to reboot."},
    {120, "Volume file resides on an incompatible drive."},
    {121, "Volume file has been damaged and cannot be opened."},
    {122, "Unable to lock volume file for opening it."},
    {123, "Unable to lock host drive for opening volume."},
    {124, "Unable to lock Vellumark drive for mapping."},
    {125, "Insufficient permission for requested volume operation."},
    {126, "Cannot create new volume file.  Check the name and host folder."},
    {127, "Cannot perform requested volume operation because header is full."},
    {128, "Volume file is too fragmented.  Defragment the host drive."},
    {129, "Cannot open volume file. It may be marked read-only or in a write-protected folder."},
    {130, "Target drive missing."},
    {131, "Target drive is not a Vellumark drive."},
    {132, "Target drive is already in use."},
    {133, "No drive is available for use by Vellumark."},
    {134, "There are files open on the Vellumark drive.  You must close all files and Explorer windows before closing this volume."},
    {135, "Cannot close drive - drives must be opened and closed in the same VM."},
    {136, "Cannot open Vellumark volume."},
    {137, "Cannot close Vellumark volume."},
    {138, "Volume is not currently open."},
    {139, "Unable to create device for opening volume."},
    {140, "Password missing."},
    {141, "Password is invalid length or contains invalid characters."},
    {142, "Incorrect Vellumark volume password."},
    {143, "Password has expired, please change it before mapping this host file."},
    {144, "Verify password does not match original."},
    {145, "New password is not different from the original."},
    {150, "Incorrect ActivCard response."},
    {170, "Filename is missing."},
    {171, "File already exists."},
    {172, "Size is missing."},
    {173, "Size is too large.  Not enough space to create file."},
    {174, "Size is larger than supported by the file system."},
    {175, "Size is too small, or expand limit is too large."},
    {176, "Size exceeds expand limit."},
    {180, "Cannot change drive letters, invalid starting drive letter."},
    {181, "Cannot change drive letters, a Vellumark drive is open."},
    {182, "Cannot change drive letters, Windows is running."},
    {183, "Cannot change drive letters, the LASTDRIVE statement doesn't allow room."},
    {184, "Cannot change drive letters, a requested drive letter is in use."},
    {190, "Invalid size for drive expansion."},
    {191, "Cannot brand file - branding area not found."},
    {192, "Volume has been reformatted to NTFS can therefore cannot be resized."},
    {200, "Volume file resides on a drive using real-mode mapping. This is not a usual driver configuration and usually indicates that your hard drive is not correctly configured. Vellumark requires that your system be configured to use the standard 32-bit hard disk device drivers.\n\nPlease check your Control Panel System applet for details."},
    {201, "Unable to use volume file (security failure)."},
    {202, "Vellumark driver is locked."},
    {203, "Unable to open volume file in Vellumark driver.  Some network shares do not allow access from drivers.  Some older versions of Windows do not allow drivers to use files over 2047 megabytes."},
};

// Runs at compile time, because its result initialises a constexpr table. A code below 0 or not
// below ERROR_TEXT_SLOTS would index outside the array, which is not allowed in a constant
// expression, so such an entry stops the build instead of damaging memory. To add a higher code,
// raise ERROR_TEXT_SLOTS first.
constexpr std::array<const char*, ERROR_TEXT_SLOTS> make_table() {
    // The empty braces set every slot to null, and that null is how the lookup recognises a code
    // without a text.
    std::array<const char*, ERROR_TEXT_SLOTS> table{};
    // If a code were listed twice, the later entry would silently replace the earlier one.
    for (const CODE_TEXT& entry : k_texts) table[entry.code] = entry.text;
    return table;
}

// Holds pointers to string literals, which live as long as the program, so callers may keep a
// returned text and must not free it.
constexpr std::array<const char*, ERROR_TEXT_SLOTS> k_table = make_table();

}  // namespace

const char* error_descrip(int code) {
    // The range is tested before the table is read, so no code can index outside it. Code 105 has
    // an empty slot and 210 lies past the end; both give "Invalid error code." Code 0 has a slot
    // with an empty text, which is not null, so it returns "". The entry for code 6 must stay in
    // the list, or this fallback would itself be null.
    if (code < 0 || code >= ERROR_TEXT_SLOTS || k_table[code] == nullptr) return k_table[VE_INVALID_ERROR_CODE];
    return k_table[code];
}
