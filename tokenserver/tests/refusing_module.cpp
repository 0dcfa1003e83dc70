// A PKCS #11 module for tests: SoftHSM2's functions, except what VMK_SHIM_REFUSE names
// ("keygen": CKM_DES3_KEY_GEN, "encrypt": C_Encrypt) is refused as a module without it
// would refuse it. Read at each call, so a test can change it between calls.
//
// SoftHSM2 reports no slot events; this module does, from the control file VMK_SHIM_EVENTS
// names: each non-blocking C_WaitForSlotEvent takes its first line, "remove <slot>" or
// "insert <slot>", and from then on C_GetSlotInfo shows that slot without or with its
// token. "wait" in VMK_SHIM_REFUSE makes C_WaitForSlotEvent fail; "crash-login" makes
// C_Login fault on a bad memory access, as a broken vendor module does.
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

CK_FUNCTION_LIST* g_real = nullptr;
CK_FUNCTION_LIST g_list;

bool refused(const char* what) {
    const char* setting = std::getenv("VMK_SHIM_REFUSE");
    return setting && std::strstr(setting, what);
}

CK_RV generate_key(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR t, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR key) {
    if (refused("keygen") && mechanism && mechanism->mechanism == CKM_DES3_KEY_GEN) return CKR_MECHANISM_INVALID;
    return g_real->C_GenerateKey(session, mechanism, t, count, key);
}

CK_RV encrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG in_length, CK_BYTE_PTR out, CK_ULONG_PTR out_length) {
    if (refused("encrypt")) {
        // A failed C_Encrypt ends the operation, as the standard has it.
        std::vector<CK_BYTE> scratch(in_length + 64);
        CK_ULONG scratch_length = scratch.size();
        g_real->C_Encrypt(session, in, in_length, scratch.data(), &scratch_length);
        return CKR_FUNCTION_FAILED;
    }
    return g_real->C_Encrypt(session, in, in_length, out, out_length);
}

// A real fault, not a sanitizer's report of one: the caller's fault scope is what is tested.
__attribute__((no_sanitize_undefined, no_sanitize_address)) CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE user,
                                                                        CK_UTF8CHAR_PTR pin, CK_ULONG pin_length) {
    if (refused("crash-login")) {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    }
    return g_real->C_Login(session, user, pin, pin_length);
}

std::mutex g_events_lock;
std::set<CK_SLOT_ID> g_pulled;

CK_RV wait_for_slot_event(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR) {
    if (refused("wait")) return CKR_FUNCTION_FAILED;
    if (!(flags & CKF_DONT_BLOCK)) return CKR_FUNCTION_NOT_SUPPORTED;
    const char* file = std::getenv("VMK_SHIM_EVENTS");
    if (!file || !slot) return CKR_NO_EVENT;
    std::lock_guard<std::mutex> hold(g_events_lock);
    std::ifstream in(file);
    std::string first, rest, line;
    // Only a whole line counts: one still being written is taken at a later call.
    if (!std::getline(in, first) || in.eof()) return CKR_NO_EVENT;
    while (std::getline(in, line)) rest += line + "\n";
    in.close();
    std::ofstream(file, std::ios::trunc) << rest;
    std::istringstream words(first);
    std::string what;
    unsigned long id = 0;
    if (!(words >> what >> id)) return CKR_NO_EVENT;
    if (what == "remove") g_pulled.insert(id);
    else g_pulled.erase(id);
    *slot = id;
    return CKR_OK;
}

CK_RV get_slot_info(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    const CK_RV rv = g_real->C_GetSlotInfo(slot, info);
    std::lock_guard<std::mutex> hold(g_events_lock);
    if (rv == CKR_OK && g_pulled.count(slot)) info->flags &= ~static_cast<CK_FLAGS>(CKF_TOKEN_PRESENT);
    return rv;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (!list) return CKR_ARGUMENTS_BAD;
    if (!g_real) {
        void* module = ::dlopen(SOFTHSM_PATH, RTLD_NOW | RTLD_LOCAL);
        auto get = module ? reinterpret_cast<CK_C_GetFunctionList>(::dlsym(module, "C_GetFunctionList")) : nullptr;
        if (!get || get(&g_real) != CKR_OK) return CKR_GENERAL_ERROR;
        g_list = *g_real;
        g_list.C_GenerateKey = generate_key;
        g_list.C_Encrypt = encrypt;
        g_list.C_Login = login;
        g_list.C_WaitForSlotEvent = wait_for_slot_event;
        g_list.C_GetSlotInfo = get_slot_info;
    }
    *list = &g_list;
    return CKR_OK;
}
