// A small supervisor for the system's daemons: starts one detached with a pid file in the
// runtime folder, tells whether it runs, stops it.
//
// A daemon that keeps its keys from other processes (not dumpable) closes its /proc entries
// to its own user: its owner cannot tell from there what it runs. Such a daemon says that it
// runs by holding its lock file, <runtime folder>/<name>.lock, for its whole life; the lock is
// seen without taking it and names its holder.
#pragma once

#include <string>
#include <vector>

class ServiceSupervisor {
public:
    // name: letters, digits, '.', '_' and '-' (it names the pid file); program_file: path.
    ServiceSupervisor(std::string name, std::string program_file, std::vector<std::string> args = {});

    // Starts the program in a session of its own, standard streams on /dev/null, writes its
    // pid file, and waits a moment until it is found running (or has ended), so that a start
    // right after it finds it. 0 when started, EALREADY when it already runs, else an errno
    // value.
    int start();
    // True while a process holds the service's lock file (pid: the holder), or else when
    // the pid file names a live process of this user running this very program.
    bool running(int* pid = nullptr) const;
    // Asks the program to end (SIGTERM) and waits up to timeout_ms. 0 when it has ended (or
    // was not running) and let its lock go, ETIMEDOUT when it still runs; it is never killed
    // outright, since a daemon may hold open volumes.
    int stop(int timeout_ms);

    // EINVAL for a name that cannot name a file; else the result of runtime_dir.
    int pid_file(std::string* out) const;
    // The lock file a daemon of this service holds while it runs; results as pid_file.
    int lock_file(std::string* out) const;

private:
    int read_pid() const;
    // Waits (up to five seconds) until a daemon just started is found running, or has ended.
    void settle(int pid) const;
    std::string name_;
    std::string program_;
    std::vector<std::string> args_;
};

// Stops this user's daemon of that name as it is known by what it holds: its single-instance
// lock (<runtime folder>/<name>.lock; a record lock names its holder, a whole-file lock
// leaves that to the pid file beside it), whose process must be named name (its command
// name, as the kernel cuts it). SIGTERM, then up to timeout_ms for
// the lock to be let go. Plain system calls only, so that a child that has become the
// daemon's user (which cannot look at a daemon that made itself undumpable) may run it.
// 0 when none runs or it has ended; ETIMEDOUT when it still runs; ESRCH when the lock is
// held but the pid file names no such daemon. With programs given, only a daemon started
// from one of those program files is stopped (process_started_from); one started from
// another (another installation's) is left running, and the answer is 0 then too.
int stop_daemon_by_lock(const std::string& name, int timeout_ms, const std::vector<std::string>& programs = {});

// Whether the process was started from program_file, compared by real paths: its executable
// where this process may look at it, else the first word of its command line, which every
// user may read (a daemon that made itself undumpable hides the first from its own user).
bool process_started_from(int pid, const std::string& program_file);

// The real path of the program file a process was started as: the first word of its
// command line, when that is a full path (as the system's starters give it) and the kernel
// named the process after that file. Known from what every process shows every user, never
// from its executable link, which a process that is not dumpable closes even to its own
// user. A program whose file was deleted or replaced since it started keeps its path. Empty
// for a zombie or a process started by a bare or relative name.
std::string program_started_as(int pid);

// True for a process of this user that is not a zombie and was started as program_file
// (program_started_as).
bool process_runs_program(int pid, const std::string& program_file);

// True while any process, of any user, was started as program_file (given by its real path;
// program_started_as).
bool program_file_running(const std::string& program_file);

// The lock a daemon holds for its life: an exclusive lock on the file (made 0600 when
// missing, never through a link), seen by others with program_lock_holder. The descriptor,
// or -1 when another process holds it or the file cannot be opened (errno says which).
int take_program_lock(const std::string& lock_file);
// The process that holds a lock file taken with take_program_lock: its pid, 0 when the holder
// is a process this one cannot name (another pid namespace), -1 when nobody holds it. Takes
// no lock, so it never stands in the way of a daemon that is starting.
int program_lock_holder(const std::string& lock_file);
