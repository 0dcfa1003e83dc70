// Calls into a PKCS #11 module. A vendor's module is code we cannot vouch for: each call
// runs inside a fault scope, so a module that faults makes that call answer a device
// error and the server goes on serving.
#pragma once

#include <p11-kit/pkcs11.h>

#include "platform/processes/se_translator.h"

template <typename FUNCTION, typename... ARGS>
CK_RV module_call(FUNCTION function, ARGS... args) noexcept {
    if (!function) return CKR_FUNCTION_NOT_SUPPORTED;
    try {
        C_SE_SCOPE scope;
        return function(args...);
    } catch (...) {
        // A fault, or an exception the module let escape: neither is the module's answer.
        return CKR_DEVICE_ERROR;
    }
}
