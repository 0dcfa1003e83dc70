#include "drivers/common/daemon_folders.h"

#include "platform/files/atomic_file.h"
#include "platform/files/file_names.h"
#include "platform/processes/process_privacy.h"
#include "platform/processes/service_supervisor.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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

void keep_daemon_private() { keep_secrets_private(); }

bool take_daemon_lock(const std::string& runtime, const std::string& name) {
    // The descriptor stays open for the life of the process: the lock is how the driver
    // client knows that the daemon runs.
    if (take_program_lock(runtime + "/" + name + ".lock") < 0) return false;
    // The pid file names the holder of the lock, whoever started it: a person stops the
    // daemon by it, and a starter that raced another names only the one that won.
    const int e = replace_file(runtime + "/" + name + ".pid", std::to_string(::getpid()) + "\n", 0600);
    if (e) std::fprintf(stderr, "%s: cannot write its pid file: %s\n", name.c_str(), std::strerror(e));
    return true;
}

sigset_t block_stop_signals() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return stop_signals;
}

int answer_daemon_arguments(int argc, char** argv, const char* name, const char* usage) {
    if (argc <= 1) return -1;
    const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
    std::fputs(usage, help ? stdout : stderr);
    if (!help) std::fprintf(stderr, "%s: unknown argument %s (result 2)\n", name, argv[1]);
    return help ? 0 : 2;
}
