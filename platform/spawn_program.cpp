/*
 * Runs one child process at a time and tracks it through pid_, which is non-negative only while a
 * child is still to be reaped. Both wait_for and kill reset it to -1 after reaping, so a signal
 * cannot reach an unrelated process that was later given the same number.
 */
#include "platform/spawn_program.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

SpawnedProgram::~SpawnedProgram() { kill(); }

int SpawnedProgram::start(const std::string& program, const std::vector<std::string>& args) {
    kill();
    std::vector<char*> argv;
    // The array borrows the strings' buffers, which outlive the posix_spawn call, and must end
    // with a null pointer.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int e = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (e != 0) return e;
    pid_ = pid;
    exit_code_ = -1;
    return 0;
}

bool SpawnedProgram::wait_for(int timeout_ms) {
    if (pid_ < 0) return true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        // WNOHANG keeps this from blocking, and the deadline is tested after it, so a timeout of 0
        // still checks once.
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // A child ended by SIGTERM (15) gives 143.
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid_ = -1;
            return true;
        }
        // Without a status to collect, the child counts as ended with 127; EINTR just leads to
        // another try.
        if (r < 0 && errno != EINTR) {
            exit_code_ = 127;
            pid_ = -1;
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void SpawnedProgram::kill() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // SIGKILL cannot be caught, so this blocking wait collects the child and leaves no zombie.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exit_code_ = 128 + SIGKILL;
    pid_ = -1;
}

std::string find_system_program(const std::string& name) {
    // Fixed folders only: what runs must not depend on the caller's search path.
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        std::string path = std::string(dir) + "/" + name;
        // The first folder with an executable match wins.
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}
