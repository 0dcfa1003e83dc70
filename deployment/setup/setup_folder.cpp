#include "deployment/setup/setup_folder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
