// Host and user names from the system's own records (uname and the password database),
// never from the environment, which a caller can set to anything.
#include "platform/processes/session_names.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <vector>

std::string computer_name() {
    utsname names{};
    if (uname(&names) != 0) return {};
    return names.nodename;
}

std::string user_name() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) size = 16384;
    std::vector<char> buffer(static_cast<size_t>(size));
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_name == nullptr)
        return {};
    return found->pw_name;
}
