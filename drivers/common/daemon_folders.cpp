#include "drivers/common/daemon_folders.h"

#include "platform/files/file_names.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

bool make_private_dir(const std::string& path) {
    if (path.empty()) return false;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::string drive_folders_root() { return drives_root(); }

C_RUNTIME_TRACES::~C_RUNTIME_TRACES() {
    // The supervisor names the pid file after the service; a newer daemon's file stays.
    const std::string pid_file = runtime_ + "/" + service_ + ".pid";
    long pid = 0;
    if (std::ifstream in(pid_file); in >> pid && pid == static_cast<long>(::getpid())) ::unlink(pid_file.c_str());
    ::rmdir((runtime_ + "/dev").c_str());
    ::rmdir((runtime_ + "/" + disk_folder_).c_str());
}
