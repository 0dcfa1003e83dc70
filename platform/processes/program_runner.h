// Starting other programs: posix_spawn with an argument list, never through a shell, so
// nothing in an argument can change what runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PERSON;

class ProgramRunner {
public:
    ProgramRunner() = default;
    // A program still running is left to run; a background reaper collects its end.
    ~ProgramRunner();
    ProgramRunner(const ProgramRunner&) = delete;
    ProgramRunner& operator=(const ProgramRunner&) = delete;

    // Starts program_file (a path) with the arguments that follow its name, in folder (empty:
    // this process's folder). environment, when given, replaces the environment ("NAME=value").
    // Only standard input, output and error are inherited. Result: 0 or an errno value.
    int start(const std::string& program_file, const std::vector<std::string>& args,
              const std::string& folder = {}, const std::vector<std::string>* environment = nullptr);

    // Standard input, output and error of the next start go to /dev/null instead of being
    // inherited.
    void set_quiet(bool quiet) { quiet_ = quiet; }
    // Kills a program still running and collects its end (exit_code() is then 128 + 9).
    void kill();

    bool started() const { return pid_ > 0; }
    int pid() const { return pid_; }
    // A descriptor that becomes readable when the program ends (-1 before start).
    int end_fd() const { return end_fd_; }

    // Waits up to timeout_ms (negative: without limit) for the end; true once it has ended.
    // A plain wait: use wait_with_messages on end_fd() where an event loop must keep turning.
    bool wait(int timeout_ms);
    // True once wait() has seen the end; exit_code() then holds the exit status, or 128 plus
    // the signal number for a program killed by a signal.
    bool ended() const { return ended_; }
    int exit_code() const { return exit_code_; }

    // start, then wait without limit while the event loop keeps turning. Result as start;
    // *exit_code gets the program's code.
    static int run_and_wait(const std::string& program_file, const std::vector<std::string>& args,
                            const std::string& folder, int* exit_code);

    // The next start runs the program as that person (their uid, gid and groups); null
    // runs it as this process. Only root can do so; others get EPERM from start.
    void set_person(const PERSON* person) { person_ = person; }

private:
    void collect(int status);
    int start_as_person(const std::string& program_file, char* const* argv, char* const* envp,
                        const std::string& folder);
    int pid_ = -1;
    int end_fd_ = -1;
    bool ended_ = false;
    int exit_code_ = -1;
    bool quiet_ = false;
    const PERSON* person_ = nullptr;
};

// The absolute path of a system program from the system's program folders, or empty.
std::string find_system_program(const std::string& name);

// Splits a command line into arguments the way the system's programs read theirs: blanks
// and tabs separate, double quotes group (and are dropped), a backslash escapes a quote
// (2n backslashes before a quote give n, 2n+1 give n and a literal quote), two quotes inside
// a quoted stretch give one quote.
std::vector<std::string> split_command_line(const std::string& line);

constexpr unsigned k_wait_forever = 0xFFFFFFFFu;

// Waits up to milliseconds for end_fd to become readable while a Qt event loop of this
// thread keeps turning (when the program runs one). 0 when the descriptor is ready or the
// application was told to quit meanwhile (the quit stands for the outer loop); 1 on time-out.
// With end_fd -1 it is a pause that keeps the event loop turning.
int wait_with_messages(unsigned milliseconds, int end_fd);

// Starts a program from the system's own names and command line: program (or, when null or
// empty, the first word of the command line) is resolved through the program-name table;
// the words of the command line are its arguments. Nothing reaches a shell. Without wait the
// result is 0 at once; with it, the program's exit code. A program that cannot start gives
// the errno value.
// With a person the program runs as that person, in the person's environment.
int run_program(const char* program, const char* command_line, bool wait, const char* folder,
                const PERSON* person = nullptr);
