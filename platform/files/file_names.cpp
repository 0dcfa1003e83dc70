#include "platform/files/file_names.h"
#include "platform/processes/program_names.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <climits>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/settings/settings_store.h"

namespace {

// "\040" and the other octal escapes of /proc/self/mountinfo.
std::string unescape_mount_field(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool is_mount_point(const std::string& folder) {
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    while (std::getline(info, line)) {
        // id parent major:minor root mount-point ...
        size_t pos = 0;
        for (int field = 0; field < 4 && pos != std::string::npos; ++field) pos = line.find(' ', pos + 1);
        if (pos == std::string::npos) continue;
        const size_t end = line.find(' ', pos + 1);
        if (unescape_mount_field(line.substr(pos + 1, end - pos - 1)) == folder) return true;
    }
    return false;
}

}  // namespace

bool split_inside_name(const std::string& name, std::vector<std::string>* parts) {
    parts->clear();
    if (name.empty() || name.front() == '/') return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        parts->push_back(std::move(part));
        start = end + 1;
    }
    return true;
}

std::string canonical_file_name(const std::string& path) {
    if (path.empty()) return path;
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved)) return resolved;
    // The part that exists is resolved on disk (a folder reached through a link is the
    // same folder); only the rest is cleaned up as text.
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    if (ec) p = path;
    std::filesystem::path weak = std::filesystem::weakly_canonical(p, ec);
    if (ec) weak = p;
    std::string out = weak.lexically_normal().string();
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

std::string program_directory() { return installation_directory(); }

std::string home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir == '/') return pw->pw_dir;
    return "/";
}

std::string in_home_folder(const std::string& path) {
    if (path != "~" && path.rfind("~/", 0) != 0) return path;
    const std::string home = home_folder();
    return (home == "/" ? "" : home) + path.substr(1);
}

std::string config_home() {
    // The base folder variables only count when absolute.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return xdg;
    const std::string home = home_folder();
    return (home == "/" ? "" : home) + "/.config";
}

namespace {
std::mutex g_drives_lock;
std::string g_drives_root;  // set by set_drives_root (tests), else the setting
}  // namespace

void set_drives_root(const std::string& folder) {
    std::lock_guard<std::mutex> guard(g_drives_lock);
    g_drives_root = folder;
}

std::string drives_root() {
    {
        std::lock_guard<std::mutex> guard(g_drives_lock);
        if (!g_drives_root.empty()) return g_drives_root;
    }
    std::string root;
    SettingsStore store(SettingsHive::user);
    if (store.read_text(k_settings_root, "DrivesRoot", &root) == 0 && !root.empty() && root[0] == '/') return root;
    // Without a setting, tests and the daemons they start share one scratch folder.
    if (const char* moved = std::getenv("VELLUMARK_DRIVES_ROOT"); moved && *moved == '/') return moved;
    const std::string home = home_folder();
    return (home == "/" ? "" : home) + "/Vellumark/Drives";
}

std::string drive_folder(char letter) {
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z') return {};
    if (letter == 'C') return "/";  // the system drive
    return drives_root() + "/" + letter;
}

bool drive_letter_exists(int index) {
    if (index < 0 || index > 25) return false;
    if (index <= 2) return true;
    const std::string folder = drive_folder(static_cast<char>('A' + index));
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
    if (is_mount_point(canonical_file_name(folder))) return true;
    // Anything of the person's at the drive's path (a file, a folder with something in
    // it) keeps the letter from being used: no drive is mounted over it. An empty folder
    // is one a drive left behind.
    return !empty_folder(folder);
}

bool empty_folder(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return false;
    bool empty = true;
    while (const dirent* e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    ::closedir(dir);
    return empty;
}
