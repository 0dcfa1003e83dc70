// Starts a program with an argument list (never through a shell) and waits for it.
#pragma once

#include <string>
#include <vector>

class SpawnedProgram {
public:
    SpawnedProgram() = default;
    ~SpawnedProgram();  // a program still running is killed and reaped
    SpawnedProgram(const SpawnedProgram&) = delete;
    SpawnedProgram& operator=(const SpawnedProgram&) = delete;

    // Starts program (an absolute path) with args as argv[1..]; its standard input and
    // output are /dev/null. 0 or an errno value.
    int start(const std::string& program, const std::vector<std::string>& args);
    // Waits up to timeout_ms; true once the program has ended (exit_code() is then set).
    bool wait_for(int timeout_ms);
    // The exit status, or 128 + signal number; -1 while running or never started.
    int exit_code() const { return exit_code_; }
    void kill();

private:
    int pid_ = -1;
    int exit_code_ = -1;
};

// The absolute path of a system program from the system's program folders, or empty.
std::string find_system_program(const std::string& name);
