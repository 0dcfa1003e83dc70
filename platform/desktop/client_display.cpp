/*
 * Checks the display words a client hands over, by form first and, for the cookie file, on disk as
 * well. valid_client_display joins the three checks and lets an empty word pass as not given,
 * while the single checks refuse an empty string.
 */
#include "platform/desktop/client_display.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace {

constexpr size_t k_host_limit = 253;
constexpr size_t k_wayland_limit = 100;
constexpr size_t k_path_limit = 1024;

// Takes the half-open range [from, to) and wants between one and most digits, so an empty number
// fails too.
bool digits(const std::string& text, size_t from, size_t to, size_t most) {
    if (to <= from || to - from > most) return false;
    for (size_t i = from; i < to; ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

bool host_character(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'; }

}  // namespace

bool valid_x11_display(const std::string& name) {
    const size_t colon = name.rfind(':');
    if (colon == std::string::npos || colon > k_host_limit) return false;
    for (size_t i = 0; i < colon; ++i)
        if (!host_character(name[i])) return false;
    // Searched from the colon on, so dots in the host do not count. In "localhost:10.0" the colon
    // is at 9 and the dot at 12, leaving "10" and "0" to check; a second dot would fail as a
    // non-digit.
    const size_t dot = name.find('.', colon);
    if (dot == std::string::npos) return digits(name, colon + 1, name.size(), 5);
    return digits(name, colon + 1, dot, 5) && digits(name, dot + 1, name.size(), 3);
}

bool valid_wayland_display(const std::string& name) {
    if (name.empty() || name.size() > k_wayland_limit || name[0] == '.' || name[0] == '-') return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

bool valid_xauthority(const std::string& path) {
    if (path.size() < 2 || path.size() > k_path_limit || path[0] != '/' || path.back() == '/') return false;
    for (size_t start = 1; start <= path.size();) {
        // For the last part find gives npos, which min turns into the path's length; start then
        // passes the end and the loop stops. A double slash yields an empty part and is refused.
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    for (char c : path)
        if (static_cast<unsigned char>(c) < 0x20) return false;
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid();
}

bool valid_client_display(const S_CLIENT_DISPLAY& display) {
    return (display.x11.empty() || valid_x11_display(display.x11)) &&
           (display.wayland.empty() || valid_wayland_display(display.wayland)) &&
           (display.xauthority.empty() || valid_xauthority(display.xauthority));
}
