/*
 * Forks a child that syncs the folder's file system and reports through its exit status, 0 or 1,
 * which the parent collects.
 */
#include "platform/processes/child_sync.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

bool sync_file_system_in_child(const std::string& folder) {
    const char* path = folder.c_str();
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // Only system calls from here on: the parent has other threads.
        syscall(SYS_close_range, 0, ~0U, 0);
        const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) _exit(1);
        _exit(syncfs(fd) == 0 ? 0 : 1);
    }
    int status = 0;
    // A signal in the parent interrupts only this wait, not the child, so waiting starts again.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
