// Kept apart from the wizard's test: the header's names and the progress protocol's clash.
#include "engine/header/header.h"

#include <string>

// The group of a volume's administrator chunk; empty when it has none or cannot be read.
std::string volume_admin_group(const std::string& path) {
    C_HEADER header;
    if (header.open(path.c_str(), 1) != VE_SUCCESS || header.has_backdoor() != 1) return "";
    return header.backdoor_groupname();
}
