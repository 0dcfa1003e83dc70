// How a token device reports each token-server result: its last result and the message
// shown (none for the person's cancel and for a missing entry).
#pragma once

#include "engine/devices/security_device.h"
#include "engine/devices/token_result.h"

namespace vmk_test {

struct TOKEN_RESULT_CASE {
    int token_result;
    int last_result;
    const char* message;  // null: none
};

inline const TOKEN_RESULT_CASE TOKEN_RESULT_CASES[] = {
    {TOKEN_SUCCESS, DEVRESULT_SUCCESS, nullptr},
    {TOKEN_CANCELLED, DEVRESULT_CANCELLED, nullptr},
    {TOKEN_GENERAL_ERROR, DEVRESULT_ERROR, "A general error occurred while attempting to access your card reader."},
    {TOKEN_LIBRARY_NOT_LOADED, DEVRESULT_ERROR, "Unable to load and initialize the PKCS #11 smartcard driver."},
    {TOKEN_NOT_FOUND, DEVRESULT_NOT_FOUND, nullptr},
    {TOKEN_INCORRECT_PIN, DEVRESULT_UNKNOWN, "Unknown error returned from card reader."},
    {99, DEVRESULT_UNKNOWN, "Unknown error returned from card reader."},
};

}  // namespace vmk_test
