#include "platform/processes/service_supervisor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/close_range.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/files/atomic_file.h"
#include "platform/files/file_io.h"
#include "platform/processes/program_runner.h"
#include "platform/processes/runtime_dir.h"

extern char** environ;

namespace {

bool valid_name(const std::string& name) {
    if (name.empty() || name.size() > 64 || name[0] == '.' || name[0] == '-') return false;
    for (char c : name)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
    return true;
}

std::string real_path(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (!real) return {};
    std::string out = real;
    free(real);
    return out;
}

// Double fork, so the daemon belongs to no one here and leaves no zombie behind. Only
// async-signal-safe calls run between fork and exec.
int spawn_detached(const std::string& program, const std::vector<std::string>& args, int* out_pid) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int pid_pipe[2], exec_pipe[2];
    if (pipe2(pid_pipe, O_CLOEXEC) != 0) return errno;
    if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
        const int err = errno;
        close(pid_pipe[0]);
        close(pid_pipe[1]);
        return err;
    }
    const pid_t child = fork();
    if (child < 0) {
        const int err = errno;
        for (int fd : {pid_pipe[0], pid_pipe[1], exec_pipe[0], exec_pipe[1]}) close(fd);
        return err;
    }
    if (child == 0) {
        setsid();
        const pid_t daemon = fork();
        if (daemon == 0) {
            const int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
            }
            if (chdir("/") != 0) _exit(127);
            syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC);
            // A daemon ends on its stop signals: none may stay ignored because the
            // starter ignored it (nohup, say).
            struct sigaction default_action {};
            default_action.sa_handler = SIG_DFL;
            for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &default_action, nullptr);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execve(program.c_str(), argv.data(), environ);
            const int err = errno;
            (void)!write(exec_pipe[1], &err, sizeof err);
            _exit(127);
        }
        const int reported = daemon;
        (void)!write(pid_pipe[1], &reported, sizeof reported);
        _exit(daemon < 0 ? 1 : 0);
    }
    close(pid_pipe[1]);
    close(exec_pipe[1]);
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int pid = -1, err = 0;
    const bool got_pid = read_all(pid_pipe[0], &pid, sizeof pid);
    const bool exec_failed = read_all(exec_pipe[0], &err, sizeof err);
    close(pid_pipe[0]);
    close(exec_pipe[0]);
    if (!got_pid || pid <= 0) return EAGAIN;
    if (exec_failed) return err ? err : ENOEXEC;
    *out_pid = pid;
    return 0;
}

}  // namespace

namespace {

std::string read_small_file(const std::string& path, size_t limit) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out(limit, '\0');
    size_t got = 0;
    while (got < limit) {
        const ssize_t n = read(fd, out.data() + got, limit - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    out.resize(got);
    return out;
}

// program_started_as for a process's /proc folder. The first word of a command line is only
// what the starter claimed; the command name is what the kernel took from the file it ran.
std::string started_program(const std::string& proc) {
    std::string first = read_small_file(proc + "/cmdline", PATH_MAX + 1);
    first.resize(std::min(first.find('\0'), first.size()));
    if (first.empty() || first[0] != '/' || first.size() > PATH_MAX) return {};
    const size_t slash = first.rfind('/');
    const std::string base = first.substr(slash + 1);
    std::string command = read_small_file(proc + "/comm", 64);
    while (!command.empty() && command.back() == '\n') command.pop_back();
    // The kernel keeps the first 15 bytes of the name of the file run.
    if (base.empty() || command != base.substr(0, 15)) return {};
    if (std::string real = real_path(first); !real.empty()) return real;
    const std::string folder = real_path(slash == 0 ? "/" : first.substr(0, slash));
    return folder.empty() ? first : (folder == "/" ? "" : folder) + "/" + base;
}

// The effective uid of a process from its status file, which stays readable when the process
// is not dumpable (its other /proc entries then belong to root); -1 when unknown.
long process_uid(const std::string& proc) {
    const std::string status = read_small_file(proc + "/status", 4096);
    const size_t at = status.find("\nUid:");
    if (at == std::string::npos) return -1;
    long real = -1, effective = -1;
    if (std::sscanf(status.c_str() + at + 5, "%ld %ld", &real, &effective) != 2) return -1;
    return effective;
}

bool zombie_or_gone(const std::string& proc) {
    const std::string line = read_small_file(proc + "/stat", 1024);
    const size_t paren = line.rfind(')');
    return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'Z' ||
           line[paren + 2] == 'X';
}

}  // namespace

std::string program_started_as(int pid) {
    return pid > 0 ? started_program("/proc/" + std::to_string(pid)) : std::string();
}

bool program_file_running(const std::string& program_file) {
    if (program_file.empty() || program_file[0] != '/') return false;
    DIR* proc = opendir("/proc");
    if (!proc) return false;
    bool found = false;
    while (const dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        if (started_program(std::string("/proc/") + entry->d_name) == program_file) {
            found = true;
            break;
        }
    }
    closedir(proc);
    return found;
}

bool process_runs_program(int pid, const std::string& program_file) {
    if (pid <= 0) return false;
    const std::string proc = "/proc/" + std::to_string(pid);
    if (process_uid(proc) != static_cast<long>(geteuid()) || zombie_or_gone(proc)) return false;
    const std::string started = started_program(proc);
    if (started.empty()) return false;
    const std::string wanted = real_path(program_file);
    return !wanted.empty() && started == wanted;
}

ServiceSupervisor::ServiceSupervisor(std::string name, std::string program_file, std::vector<std::string> args)
    : name_(std::move(name)), program_(std::move(program_file)), args_(std::move(args)) {}

int ServiceSupervisor::pid_file(std::string* out) const {
    if (!valid_name(name_)) return EINVAL;
    std::string dir;
    const int rc = runtime_dir(&dir);
    if (rc) return rc;
    *out = dir + "/" + name_ + ".pid";
    return 0;
}

int ServiceSupervisor::lock_file(std::string* out) const {
    std::string pid;
    const int rc = pid_file(&pid);
    if (rc) return rc;
    *out = pid.substr(0, pid.size() - 4) + ".lock";
    return 0;
}

int take_program_lock(const std::string& lock_file) {
    const int fd = open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    // flock keeps out a second daemon of an earlier build, which knows only that lock; the
    // record lock is the one others can see and ask for its holder.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fcntl(fd, F_SETLK, &whole) == 0) return fd;
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
}

int program_lock_holder(const std::string& lock_file) {
    const int fd = open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    const int rc = fcntl(fd, F_GETLK, &probe);
    close(fd);
    if (rc != 0 || probe.l_type == F_UNLCK) return -1;
    return probe.l_pid > 0 ? static_cast<int>(probe.l_pid) : 0;
}

int ServiceSupervisor::read_pid() const {
    std::string path;
    if (pid_file(&path) != 0) return -1;
    std::ifstream in(path);
    long pid = -1;
    if (!(in >> pid) || pid <= 0 || pid > INT_MAX) return -1;
    return static_cast<int>(pid);
}

bool ServiceSupervisor::running(int* pid) const {
    std::string lock;
    if (lock_file(&lock) == 0) {
        if (const int holder = program_lock_holder(lock); holder >= 0) {
            if (pid) *pid = holder > 0 ? holder : read_pid();
            return true;
        }
    }
    // A program that holds no lock file is known by its pid file and what it runs.
    const int p = read_pid();
    if (!process_runs_program(p, program_)) return false;
    if (pid) *pid = p;
    return true;
}

int ServiceSupervisor::start() {
    std::string path;
    int rc = pid_file(&path);
    if (rc) return rc;
    if (program_.empty() || program_[0] != '/') return EINVAL;
    // One starter at a time, so two quick starts never make two daemons. The name is the
    // supervisor's own: a daemon's single-instance lock (<name>.lock) must not be held by
    // the starter while the daemon it starts tries to take it.
    const std::string lock_path = path.substr(0, path.size() - 4) + ".starting";
    const int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) return errno;
    while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    rc = 0;
    int pid = -1;
    if (running()) {
        rc = EALREADY;
    } else if ((rc = spawn_detached(program_, args_, &pid)) == 0) {
        rc = replace_file(path, std::to_string(pid) + "\n", 0600);
        // A daemon nobody can find again must not be left running.
        if (rc) {
            kill(pid, SIGTERM);
        } else {
            settle(pid);
            // One that found another holding its lock has ended; the file names the holder.
            int holder = 0;
            if (running(&holder) && holder > 0 && holder != pid)
                rc = replace_file(path, std::to_string(holder) + "\n", 0600);
        }
    }
    close(lock);
    return rc;
}

namespace {

// Whether a process has ended: gone, or a zombie nobody reaped yet. Its stat file is open to
// every user, whatever the process allows of the rest.
bool process_ended(int pid) {
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat_file, line)) return true;
    const size_t paren = line.rfind(')');
    return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'Z' ||
           line[paren + 2] == 'X';
}

}  // namespace

void ServiceSupervisor::settle(int pid) const {
    // A daemon that closes its /proc entries at once is known to run only once it holds its
    // lock. Until then the next starter, who waits for this one, would take it for not
    // running and start a second.
    // A loaded machine (or a sanitized build) may take far longer than usual to get there;
    // the wait ends as soon as it does, so a long limit costs nothing otherwise.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!running() && !process_ended(pid) && std::chrono::steady_clock::now() < deadline)
        wait_with_messages(10, -1);
}

int ServiceSupervisor::stop(int timeout_ms) {
    std::string path;
    int rc = pid_file(&path);
    if (rc) return rc;
    int pid;
    if (!running(&pid)) {
        unlink(path.c_str());
        return 0;
    }
    if (pid <= 0) return ETIMEDOUT;  // held by a process that cannot be named here
    if (kill(pid, SIGTERM) != 0 && errno != ESRCH) return errno;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Ended is: its lock let go (a daemon's volumes are free from then on), or the process gone.
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return ETIMEDOUT;
        wait_with_messages(20, -1);  // a waiting window stays painted
    }
    unlink(path.c_str());
    return 0;
}

namespace {

// The process holding a record lock on the file (seen without taking it), -1 when none does.
int record_lock_holder(int fd) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return -1;
    return probe.l_pid > 0 ? probe.l_pid : 0;
}

// True while someone holds the whole-file lock (a daemon that takes only that one); a free
// lock is let go again at once.
bool file_lock_held(int fd) {
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
        flock(fd, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

bool lock_held(int fd) { return record_lock_holder(fd) >= 0 || file_lock_held(fd); }

// The command name of a process, as /proc shows it (readable for every process).
std::string command_name(long pid) {
    char buf[64] = {};
    const int fd = open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    std::string name(buf, n > 0 ? static_cast<size_t>(n) : 0);
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

}  // namespace

bool process_started_from(int pid, const std::string& program_file) {
    if (pid <= 0 || program_file.empty()) return false;
    const std::string started = started_program("/proc/" + std::to_string(pid));
    if (started.empty()) return false;
    const std::string wanted = real_path(program_file);
    return started == (wanted.empty() ? program_file : wanted);
}

int stop_daemon_by_lock(const std::string& name, int timeout_ms, const std::vector<std::string>& programs) {
    if (!valid_name(name)) return EINVAL;
    std::string dir;
    if (runtime_dir(&dir) != 0) return 0;  // no folder of this user's: nothing of theirs runs
    const int lock = open((dir + "/" + name + ".lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (lock < 0) return 0;
    int rc = 0;
    if (lock_held(lock)) {
        // The holder of the record lock names itself; else the pid file says who it is.
        long pid = record_lock_holder(lock);
        if (pid <= 0) {
            std::ifstream in(dir + "/" + name + ".pid");
            if (!(in >> pid)) pid = -1;
        }
        bool of_ours = programs.empty();
        for (const std::string& program : programs) of_ours = of_ours || process_started_from(static_cast<int>(pid), program);
        // The kernel keeps 15 bytes of a command name.
        if (pid <= 0 || pid > INT_MAX || command_name(pid) != name.substr(0, 15)) {
            rc = ESRCH;
        } else if (!of_ours) {
            rc = 0;  // another installation's daemon: not this caller's to stop
        } else if (kill(static_cast<pid_t>(pid), SIGTERM) != 0 && errno != ESRCH) {
            rc = errno;
        } else {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
            while (lock_held(lock)) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    rc = ETIMEDOUT;
                    break;
                }
                usleep(20000);
            }
        }
    }
    close(lock);
    return rc;
}
