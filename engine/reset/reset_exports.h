// The library's password-reset and description calls for the automation objects, which
// load libvmkcore.so by path and bind these plain names. None needs a window, none
// throws; each answers one of the codes below. Texts handed out are heap texts the caller
// frees with free() (heap_free).
#pragma once

#include <cstdint>

enum RESET_EXPORT_RESULT : uint32_t {
    RESET_DONE = 0,
    RESET_FAILED = 1,
    RESET_CANNOT_OPEN = 2,          // cannot be opened (for writing), or header older than 0x300
    RESET_NO_RECOVERY = 3,          // the volume has no administrator recovery data
    RESET_NO_BRAND = 4,             // the header's brand data cannot be loaded
    RESET_BAD_INPUT = 5,            // response unreadable / new password refused by the profile
    RESET_NOT_APPLIED = 6,          // response for another volume, or unlock, change or write failed
    RESET_WRONG_ADMIN_PASSWORD = 8,
};

extern "C" {
// Applies an administrator's answer to a request made by GetPasswordResetRequest: the
// exchange key text is the one that call handed out.
uint32_t PerformPasswordReset(const char* volume, const char* response, const char* exchange_key,
                              const char* new_password);
// A remote reset request for the volume, made here without the token server. Both outputs
// are null unless the answer is 0.
uint32_t GetPasswordResetRequest(const char* volume, char** request, char** exchange_key);
uint32_t PerformLocalPasswordReset(const char* volume, const char* admin_password, const char* new_password);
// The volume properties document; null unless the answer is 0.
uint32_t GetVolumeProperties(const char* volume, char** properties);
}
