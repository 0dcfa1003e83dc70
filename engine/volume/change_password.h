// The change-password jobs: a volume file that is not open gets a new password in one
// call, either with its old password or through the administrator's recovery data (the
// administrator is asked for the passphrase). Each opens its own header and writes it back.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/common/result_codes.h"

class C_HEADER;

// 110 no file name, 113 no such file, 140 a password missing, 142 an old password that is
// not valid or not the volume's, 141 a new one that is not valid, 2 (after a message) one
// outside the volume's length limits, 145 the same password again; else the header's.
// A header that could not be written is put back as it was, so a failure leaves the old
// password in force. Only when that fails as well and the disk now answers to the new
// password is the change a success: disk_warning (when given) is then set, and
// NEW_PASSWORD_DISK_WARNING is shown to the person.
VOLUME_ERROR attempt_change_password(const char* file, const char* old_password, const char* new_password,
                                     bool* disk_warning = nullptr);

// The volume's first password chunk gets the new password under the volume key the
// administrator unlocks; neither the length limits nor the old password apply.
VOLUME_ERROR attempt_backdoor_change_password(const char* file, const char* new_password,
                                              bool* disk_warning = nullptr);

// Writes a header whose password was just changed, as the jobs above do; old_image is the
// header as it was on disk before the change.
VOLUME_ERROR write_password_change(C_HEADER& header, const std::vector<uint8_t>& old_image,
                                   const char* new_password, bool* disk_warning);

constexpr char NEW_PASSWORD_DISK_WARNING[] =
    "The new password is in force, but the disk reported an error while the volume header was "
    "written. Check the disk, and keep a backup of this volume.";
constexpr char NEW_PASSWORD_LENGTH_MESSAGE[] = "The new password must be between %u and %u characters.";
