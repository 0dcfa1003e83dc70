// Folders of the driver daemon below the runtime folder, and the drive folders' root.
#pragma once

#include <csignal>
#include <string>

// The root of the drive folders <root>/L (the DrivesRoot setting; see drives_root()).
std::string drive_folders_root();

// Makes a private folder (0700) if missing; false unless it is a real folder of this
// user that no one else may enter.
bool make_private_dir(const std::string& path);

// At an orderly exit, removes what a daemon keeps in its runtime folder: the pid file
// <service>.pid when it names this process, and the device folder and its own disk folder
// once they are empty (the device folder is shared by both drivers' daemons).
class C_RUNTIME_TRACES {
public:
    C_RUNTIME_TRACES(std::string runtime, std::string service, std::string disk_folder)
        : runtime_(std::move(runtime)), service_(std::move(service)), disk_folder_(std::move(disk_folder)) {}
    ~C_RUNTIME_TRACES();
    C_RUNTIME_TRACES(const C_RUNTIME_TRACES&) = delete;
    C_RUNTIME_TRACES& operator=(const C_RUNTIME_TRACES&) = delete;

private:
    std::string runtime_;
    std::string service_;
    std::string disk_folder_;
};

// What every driver daemon does first. Keys live in the process: no core dumps, no ptrace
// by other processes of the user.
void keep_daemon_private();

// A daemon takes no arguments: "--help" or "-h" prints the usage and gives 0, anything else
// prints it on standard error with the word named and gives 2; -1 without an argument, to
// go on and start. Nothing is started before this answers.
int answer_daemon_arguments(int argc, char** argv, const char* name, const char* usage);
// One daemon of a kind per user: an exclusive lock on <runtime>/<name>.lock, held for the
// life of the process (the supervisor's sign that the daemon runs); <runtime>/<name>.pid
// then names this process. False when another process holds it.
bool take_daemon_lock(const std::string& runtime, const std::string& name);
// SIGTERM, SIGINT and SIGHUP blocked in every thread made from here on, for sigwait; SIGPIPE
// ignored.
sigset_t block_stop_signals();
