// The activity monitor's side of the drivers: how many volumes are open, how long they
// have been idle, and locking and unlocking all of them under the lock key of a password.
#pragma once

#include <cstdint>

#include "engine/common/result_codes.h"

// The open volumes (locked ones included); -1 when no driver answers.
int count_open_volumes();
// Minutes since the drivers last served a request; 0 without a driver.
uint32_t driver_idle_minutes();

// Locks every volume (password null) or unlocks those whose lock key is the password's.
// *refused: how many volumes refused the key. VE_SUCCESS, or VE_DRIVER_NOT_INSTALLED when
// the 9x driver cannot be reached.
VOLUME_ERROR lock_unlock_volumes(const char* password, int* refused);
// The volumes still locked: every locked volume refuses the key of the empty text (no
// key at all would lock them instead).
VOLUME_ERROR count_locked_volumes(int* locked);
