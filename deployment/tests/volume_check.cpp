#include "deployment/tests/volume_check.h"

#include "engine/header/header.h"

std::string volume_admin_group(const std::string& volume) {
    C_HEADER h;
    if (h.open(volume.c_str(), 1) != VE_SUCCESS || !h.has_backdoor()) return {};
    return h.backdoor_groupname();
}

bool volume_opens_with(const std::string& volume, const std::string& password) {
    C_HEADER h;
    return h.open(volume.c_str(), 1) == VE_SUCCESS && h.decrypt_by_password(nullptr, password.c_str()) == VE_SUCCESS;
}
