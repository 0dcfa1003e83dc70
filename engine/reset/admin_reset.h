// The administrator's password reset of a volume file that is not open: unlock the volume
// key with the administrator's data (the passphrase, the administrator's secret from a card,
// or the volume's shared secret from a remote reset answer), then give the volume's first
// password chunk the new password and write the header back. Which step stopped it is
// reported, since each has its own message for the person.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/brand/recovery_unlock.h"
#include "engine/common/result_codes.h"

enum ADMIN_RESET_STEP : int {
    ADMIN_RESET_OPEN,          // the file could not be opened for writing
    ADMIN_RESET_UNLOCK,        // the administrator's data did not unlock it (142: not this volume's)
    ADMIN_RESET_NEW_PASSWORD,  // the new password failed the header's password check (result 5)
    ADMIN_RESET_CHANGE,        // the password chunk could not take the new password
    ADMIN_RESET_WRITE,         // written: result is write_changes' answer (0 success)
};

struct S_ADMIN_RESET {
    ADMIN_RESET_STEP step = ADMIN_RESET_OPEN;
    VOLUME_ERROR result = VE_FAILED;
};

// admin_data as C_HEADER::decrypt_by_backdoor takes it (a passphrase, or an ADMIN_DATA_SIZE
// form). Every copy of the volume key is wiped before returning.
S_ADMIN_RESET reset_password_with_admin_data(const char* file, const void* admin_data, const char* new_password);

// The form that hands 512 bytes of administrator data to the unlock: 0, kind
// (ADMIN_DATA_SECRET or ADMIN_DATA_SHARED), then the value. The caller wipes it.
void make_admin_data_form(uint8_t form[ADMIN_DATA_SIZE], uint8_t kind, const uint8_t* value);
