// Our FAT server (vmkfatdrive) serving a FAT image on a folder for one test, for tests that
// need a real FAT host file system where the kernel has no FAT of its own. Header only: the
// tests that use it cannot link the FAT library, they start the program.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vmk_test {

class FatDriveServer {
public:
    explicit FatDriveServer(std::string program) : program_(std::move(program)) {}
    // Whatever is still served is unmounted and the server ended, also when a test stops
    // early: nothing outlives the test.
    ~FatDriveServer() { stop(); }
    FatDriveServer(const FatDriveServer&) = delete;
    FatDriveServer& operator=(const FatDriveServer&) = delete;

    // Serves image on folder; true once the folder shows the image's file system. False when
    // the server gave up or never got there (it is ended then).
    bool start(const std::string& image, const std::string& folder) {
        folder_ = folder;
        struct stat before {};
        if (::stat(folder.c_str(), &before) != 0) return false;
        pid_ = ::fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            ::execl(program_.c_str(), "vmkfatdrive", image.c_str(), folder.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The mount shows as a new device at the folder. Bounded so that a server that
        // never mounts fails the test instead of stalling it.
        for (int i = 0; i < 3000; ++i) {
            struct stat now {};
            if (::stat(folder.c_str(), &now) == 0 && now.st_dev != before.st_dev) return true;
            if (reap(0)) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop();
        return false;
    }

    // Unmounts the folder, which ends the server, and waits for it. The server's exit code;
    // -1 when it was not running or did not end by itself.
    int stop() {
        if (pid_ <= 0) return -1;
        // As root the mount is undone directly, otherwise through fusermount3; failing both,
        // SIGTERM makes the server unmount on its way out.
        if (::umount2(folder_.c_str(), 0) != 0 && !fusermount_unmount()) ::kill(pid_, SIGTERM);
        if (reap(3000)) return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        ::umount2(folder_.c_str(), MNT_DETACH);  // a killed server leaves a dead mount
        return -1;
    }

private:
    // Collects the server's end within ticks of 10 ms; true once it has ended.
    bool reap(int ticks) {
        for (int i = 0;; ++i) {
            const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
            if (r == pid_ || (r < 0 && errno != EINTR)) {
                if (r < 0) status_ = -1;  // reads as not exited
                pid_ = -1;
                return true;
            }
            if (i >= ticks) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    bool fusermount_unmount() const {
        const pid_t pid = ::fork();
        if (pid < 0) return false;
        if (pid == 0) {
            ::execlp("fusermount3", "fusermount3", "-u", folder_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    std::string program_;
    std::string folder_;
    pid_t pid_ = -1;
    int status_ = 0;
};

}  // namespace vmk_test
