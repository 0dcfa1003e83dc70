// How the agent starts and ends: the words of its command line, the single instance on
// the instance bus, and the restart after an unexpected error.
#pragma once

#include <QApplication>

#include <cstdint>
#include <string>

#include "agent/command_window.h"

struct S_AGENT_WORDS {
    bool stop = false;
    bool restart = false;
    bool winstart = false;
};

// The words anywhere in the upper-cased line (its first 259 characters).
S_AGENT_WORDS read_agent_words(const std::string& command_line);
// The arguments that hold none of the words (which count wherever they stand), each
// named on standard error as ignored, up to any "=" in it. Returns how many.
int name_unknown_agent_words(int argc, const char* const* argv);

inline constexpr char UNEXPECTED_ERROR_TEXT[] =
    "The Vellumark system tray utility has encountered an unexpected error\r"
    "which has caused the program to be restarted.";
inline constexpr char RESTART_LINE[] = " /RESTART";
inline constexpr uint64_t RESTART_GUARD_MS = 60000;

// After an unexpected error: the message, then the agent started again with /RESTART.
// A run that was itself such a restart and fails again within a minute only says so on
// standard error, so a fault met at every start cannot restart the agent for ever.
// True when a new run was started.
bool restart_after_error(bool restarted_run, uint64_t run_ms, const std::string& own_program,
                         const AGENT_PROGRAM_RUNNER& runner);

// The application of the agent: an exception that leaves an event handler ends in the
// restart instead of ending the program.
class C_AGENT_APPLICATION : public QApplication {
public:
    C_AGENT_APPLICATION(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
    // Set by the program: what happens after an unexpected error in an event handler.
    void (*on_unexpected_error)() = nullptr;
};
