/*
 * Starts programs and collects their ends, and splits command lines into arguments. start uses
 * posix_spawn, or forks through start_as_person when a person is set; either way success leaves
 * the pid and a pidfd behind. wait and kill then reap the child and hand its status to collect,
 * whose ended_ flag keeps the pid from being waited for or signalled again. If neither has seen
 * the end, the destructor leaves the reaping to a thread.
 */
#include "platform/processes/program_runner.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <grp.h>

#include "platform/processes/person.h"
#include "platform/processes/program_names.h"

extern char** environ;

namespace {

int open_pidfd(int pid) {
    // A pidfd becomes readable when its process ends, which lets poll wait for a child with a time
    // limit.
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Signals the parent ignores or blocks would otherwise stay ignored in the child.
int prepare_attributes(posix_spawnattr_t* attr) {
    int rc = posix_spawnattr_init(attr);
    if (rc) return rc;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The system does not let anyone change the handling of these two signals.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(attr, &none);
    posix_spawnattr_setsigdefault(attr, &all);
    return posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace

// posix_spawn cannot change the user, so this start forks. Everything the child needs is
// made before the fork; the child only makes system calls, and reports a failure before
// exec through a pipe that exec closes.
int ProgramRunner::start_as_person(const std::string& program_file, char* const* argv, char* const* envp,
                                   const std::string& folder) {
    if (geteuid() != 0) return EPERM;
    std::vector<gid_t> groups(person_->groups.begin(), person_->groups.end());
    if (groups.empty()) groups.push_back(person_->gid);
    int report[2];
    // Close-on-exec makes a successful execve close the child's writing end, which the parent
    // reads as end of file.
    if (pipe2(report, O_CLOEXEC) != 0) return errno;
    sigset_t all, old;
    sigfillset(&all);
    // Signals stay blocked across the fork, so that none of the parent's handlers runs in the
    // child before the defaults are restored.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(report[0]);
        int e = 0;
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
        if (quiet_) {
            const int in = ::open("/dev/null", O_RDONLY), out = ::open("/dev/null", O_WRONLY);
            if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) e = errno;
        }
        // Groups and gid change while the child is still root. The folder is entered only
        // afterwards, so the person's own rights decide whether that works.
        if (!e && (setgroups(groups.size(), groups.data()) != 0 || setgid(person_->gid) != 0 ||
                   setuid(person_->uid) != 0))
            e = errno;
        if (!e && !folder.empty() && chdir(folder.c_str()) != 0) e = errno;
        if (!e) {
            const int keep = report[1];
            // All descriptors from 3 up are closed except the report pipe, which must stay open to
            // carry an execve failure.
            for (int fd = 3; fd < keep; ++fd) ::close(fd);
            closefrom(keep + 1);
            sigset_t none;
            sigemptyset(&none);
            // The signal mask survives exec, so without this the program would start with its
            // signals blocked.
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execve(program_file.c_str(), argv, envp);
            e = errno;
        }
        (void)!::write(report[1], &e, sizeof e);
        _exit(127);
    }
    const int fork_error = pid < 0 ? errno : 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(report[1]);
    if (fork_error) {
        ::close(report[0]);
        return fork_error;
    }
    int child_error = 0;
    ssize_t n;
    // This waits until the child reports an error number or exec closes the pipe. The parent had
    // to close its own writing end first, or end of file would never come.
    do n = ::read(report[0], &child_error, sizeof child_error);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == sizeof child_error) {
        int status = 0;
        // The failed child is reaped here and pid_ stays unset, so start may be called again.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        return child_error ? child_error : ECHILD;
    }
    pid_ = pid;
    ended_ = false;
    exit_code_ = -1;
    end_fd_ = open_pidfd(pid);
    return 0;
}

ProgramRunner::~ProgramRunner() {
    if (end_fd_ >= 0) close(end_fd_);
    if (pid_ > 0 && !ended_) {
        const int pid = pid_;
        // The thread gets a copy of the pid because the object is gone by the time the program
        // ends. Without the wait the ended child would remain a zombie.
        std::thread([pid] {
            int status;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
}

int ProgramRunner::start(const std::string& program_file, const std::vector<std::string>& args,
                         const std::string& folder, const std::vector<std::string>* environment) {
    // pid_ is kept after the program ends, so one object starts at most one program successfully.
    if (pid_ > 0) return EBUSY;
    if (program_file.empty()) return ENOENT;

    std::vector<char*> argv;
    // The pointers borrow the callers' strings, which outlive the start; the casts only satisfy
    // the char* interface.
    argv.push_back(const_cast<char*>(program_file.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (environment) {
        for (const std::string& e : *environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }

    if (person_)
        return start_as_person(program_file, argv.data(), environment ? envp.data() : environ, folder);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc) return rc;
    rc = prepare_attributes(&attr);
    if (rc) {
        posix_spawn_file_actions_destroy(&actions);
        return rc;
    }
    if (quiet_) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // The actions run in the order added: the standard descriptors are redirected first, then
    // everything from 3 up is closed.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The folder changes before the exec, so a relative program_file is looked up from the new
    // folder.
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());

    pid_t pid = -1;
    rc = posix_spawn(&pid, program_file.c_str(), &actions, &attr, argv.data(),
                     environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc) return rc;

    pid_ = pid;
    ended_ = false;
    exit_code_ = -1;
    end_fd_ = open_pidfd(pid);
    return 0;
}

void ProgramRunner::collect(int status) {
    ended_ = true;
    // A program that exits with 3 gives 3; one ended by SIGKILL gives 128 + 9 = 137.
    if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) exit_code_ = 128 + WTERMSIG(status);
    else exit_code_ = -1;
}

void ProgramRunner::kill() {
    // Until the child is reaped its pid cannot be given to another process, so the signal reaches
    // the right one; after ended_ that no longer holds.
    if (pid_ <= 0 || ended_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r == pid_) collect(status);
}

std::string find_system_program(const std::string& name) {
    // Fixed folders only: what runs must not depend on the caller's search path.
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

bool ProgramRunner::wait(int timeout_ms) {
    if (pid_ <= 0) return false;
    if (ended_) return true;
    if (end_fd_ >= 0 && timeout_ms >= 0) {
        pollfd p{end_fd_, POLLIN, 0};
        int n;
        while ((n = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
        }
        if (n == 0) return false;
    }
    int status = 0;
    pid_t r;
    // Without a time limit this call blocks until the end; once poll has reported the end, it
    // returns at once.
    while ((r = waitpid(pid_, &status, timeout_ms < 0 || end_fd_ >= 0 ? 0 : WNOHANG)) < 0 &&
           errno == EINTR) {
    }
    if (r != pid_) return false;
    collect(status);
    return true;
}

std::vector<std::string> split_command_line(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    const size_t n = line.size();
    while (true) {
        while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= n) break;
        // A word starts at any character that is not a blank, so a bare pair of quotes yields an
        // empty argument.
        std::string word;
        bool quoted = false;
        while (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            if (line[i] == '\\') {
                size_t count = 0;
                while (i < n && line[i] == '\\') ++count, ++i;
                // Three backslashes and a quote give one backslash and a literal quote. Two give
                // one backslash and leave the quote for the next turn, where it opens or closes a
                // group.
                if (i < n && line[i] == '"') {
                    word.append(count / 2, '\\');
                    if (count % 2) {
                        word += '"';
                        ++i;
                    }
                } else {
                    // Backslashes not followed by a quote are kept as they are, so C:\dir comes
                    // through unchanged.
                    word.append(count, '\\');
                }
                continue;
            }
            if (line[i] == '"') {
                // Inside quotes, "a""b" gives a"b and the group stays open.
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    word += '"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            word += line[i++];
        }
        words.push_back(std::move(word));
    }
    return words;
}
