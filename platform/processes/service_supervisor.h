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

    // Starts the program in a session of its own, standard streams on /dev/null, and writes
    // its pid file. 0 when started, EALREADY when it already runs, else an errno value.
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
    std::string name_;
    std::string program_;
    std::vector<std::string> args_;
};

// True for a process of this user that is not a zombie and runs program_file (an ELF file;
// compared by the real path of its executable).
bool process_runs_program(int pid, const std::string& program_file);

// True while any process, of any user this process may look at, runs program_file (given
// by its real path; a program whose file was deleted since it started still counts).
bool program_file_running(const std::string& program_file);

// The lock a daemon holds for its life: an exclusive lock on the file (made 0600 when
// missing, never through a link), seen by others with program_lock_holder. The descriptor,
// or -1 when another process holds it or the file cannot be opened (errno says which).
int take_program_lock(const std::string& lock_file);
// The process that holds a lock file taken with take_program_lock: its pid, 0 when the holder
// is a process this one cannot name (another pid namespace), -1 when nobody holds it. Takes
// no lock, so it never stands in the way of a daemon that is starting.
int program_lock_holder(const std::string& lock_file);
