#include "deployment/setup/setup_folder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "deployment/install_record.h"
#include "deployment/setup/setup_install.h"
#include "platform/files/file_names.h"
#include "platform/files/folder_removal.h"
#include "platform/settings/settings_store.h"

namespace {

int refuse(const std::string& dir, const std::string& why, std::string* message) {
    *message = "the installation folder " + dir + " " + why + "; install into a new or empty folder";
    return SETUP_FOLDER_REFUSED;
}

bool folder_is_empty(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    bool empty = true;
    while (const dirent* entry = ::readdir(d))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) empty = false;
    ::closedir(d);
    return empty;
}

// Who may change a folder, or "" when only root and the installing user can: owned by one
// of them, and writable by no one else, unless it is root's and sticky (as /tmp is), where
// others may add their own entries but never rename or remove anyone else's.
std::string others_may_change(const struct stat& st) {
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return {};
    if (st.st_uid == 0 && (st.st_mode & S_ISVTX)) return {};
    return st.st_mode & S_IWOTH ? "may be changed by every user" : "may be changed by the users of its group (gid " +
                                                                          std::to_string(st.st_gid) + ")";
}

// Every folder above the installation folder, as written and as it is on disk once links
// are followed: whoever may rename or replace one of them may put programs of their own
// where root later runs the installation's (the uninstaller, the log-on starts of every
// user). "" when none of them can be changed by anyone but root or the installing user.
std::string folder_above_refusal(const std::string& dir, std::string* which) {
    std::vector<std::string> folders;
    auto add_parents = [&](const std::string& path) {
        folders.push_back("/");
        for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
            folders.push_back(path.substr(0, slash));
    };
    add_parents(dir);
    add_parents(canonical_file_name(dir));
    for (const std::string& folder : folders) {
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;  // to be made by the setup, as the installing user
            *which = folder;
            return std::string("cannot be looked at: ") + std::strerror(errno);
        }
        if (S_ISLNK(st.st_mode)) continue;  // its folder counts, and where it leads
        if (const std::string why = others_may_change(st); !why.empty()) {
            *which = folder;
            return why;
        }
    }
    return {};
}

// The installation record names this folder.
bool recorded_installation(const std::string& dir) {
    std::string recorded;
    if (SettingsStore(SettingsHive::machine).read_text(k_settings_root, "Directory", &recorded) != 0) return false;
    while (recorded.size() > 1 && recorded.back() == '/') recorded.pop_back();
    return !recorded.empty() && canonical_file_name(recorded) == canonical_file_name(dir);
}

}  // namespace

int check_installation_folder(const std::string& dir, S_INSTALL_FOLDER* folder, std::string* message) {
    *folder = S_INSTALL_FOLDER();
    std::string above;
    if (const std::string why = folder_above_refusal(dir, &above); !why.empty()) {
        *message = "the folder " + above + ", which holds the installation folder " + dir + ", " + why +
                   "; whoever can change it can replace the installed programs with their own. Install below folders "
                   "that only root" + (::geteuid() == 0 ? "" : " and you") + " can change";
        return SETUP_FOLDER_REFUSED;
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) return refuse(dir, std::string("cannot be looked at: ") + std::strerror(errno), message);
        // A new folder: where it would be once its parents' links are followed.
        const std::string real = canonical_file_name(dir);
        if (real.find('/', 1) == std::string::npos) return refuse(dir, "would be a top-level folder", message);
        folder->own = true;
        return 0;
    }
    if (S_ISLNK(st.st_mode)) return refuse(dir, "is a symbolic link", message);
    if (!S_ISDIR(st.st_mode)) return refuse(dir, "is not a folder", message);
    if (const std::string refusal = folder_removal_refusal(dir); !refusal.empty())
        return refuse(dir, refusal.rfind("holds", 0) == 0 ? refusal : "is " + refusal, message);
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return refuse(dir, "belongs to another user (uid " + std::to_string(st.st_uid) + ")", message);
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return refuse(dir, "may be changed by other users", message);
    if (folder_is_empty(dir)) {
        folder->own = true;
        return 0;
    }
    const bool marked = folder_holds_marker(dir);
    if (marked || recorded_installation(dir)) {
        folder->earlier_installation = true;
        folder->own = marked;
        return 0;
    }
    return refuse(dir, "holds other files and no earlier installation of Vellumark", message);
}
