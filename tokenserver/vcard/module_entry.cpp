// The one symbol libvmkvcard.so exports.
#include "tokenserver/vcard/vcard_provider.h"

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    return vcard_get_function_list(list);
}
