// The change-password jobs: a volume file that is not open gets a new password in one
// call, either with its old password or through the administrator's recovery data (the
// administrator is asked for the passphrase). Each opens its own header and writes it back.
#pragma once

#include "engine/common/result_codes.h"

// 110 no file name, 113 no such file, 140 a password missing, 142 an old password that is
// not valid or not the volume's, 141 a new one that is not valid, 2 (after a message) one
// outside the volume's length limits, 145 the same password again; else the header's.
VOLUME_ERROR attempt_change_password(const char* file, const char* old_password, const char* new_password);

// The volume's first password chunk gets the new password under the volume key the
// administrator unlocks; neither the length limits nor the old password apply.
VOLUME_ERROR attempt_backdoor_change_password(const char* file, const char* new_password);

constexpr char NEW_PASSWORD_LENGTH_MESSAGE[] = "The new password must be between %u and %u characters.";
