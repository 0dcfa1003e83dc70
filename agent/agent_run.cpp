/*
 * Turns the command line into three flags by plain substring search, names the arguments that set
 * none of them, and decides after an error whether a new run is started. The application class
 * catches what event handlers throw and passes control to on_unexpected_error, so the exception
 * does not unwind through the event loop.
 */
#include "agent/agent_run.h"

#include <cstdio>

#include "engine/prompts/prompter.h"

S_AGENT_WORDS read_agent_words(const std::string& command_line) {
    std::string line = command_line.substr(0, 259);
    // Folding by hand touches only a to z, whatever the locale, so "/winstart" is found as
    // "/WINSTART".
    for (char& c : line)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    S_AGENT_WORDS words;
    words.stop = line.find("/STOP") != std::string::npos;
    words.restart = line.find("/RESTART") != std::string::npos;
    words.winstart = line.find("/WINSTART") != std::string::npos;
    return words;
}

int name_unknown_agent_words(int argc, const char* const* argv) {
    int named = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i] ? argv[i] : "";
        const S_AGENT_WORDS found = read_agent_words(word);
        // A null argument became an empty word above and is passed over without a message.
        if (found.stop || found.restart || found.winstart || word.empty()) continue;
        std::fprintf(stderr, "vmkagent: unknown keyword '%s'; it is ignored\n", word.substr(0, word.find('=')).c_str());
        ++named;
    }
    return named;
}

bool restart_after_error(bool restarted_run, uint64_t run_ms, const std::string& own_program,
                         const AGENT_PROGRAM_RUNNER& runner) {
    if (restarted_run && run_ms < RESTART_GUARD_MS) {
        std::fputs("vmkagent: an unexpected error again within a minute of a restart; the agent ends\n", stderr);
        return false;
    }
    prompter().message(UNEXPECTED_ERROR_TEXT, AGENT_CAPTION, PROMPT_ICON::none);
    runner(own_program, RESTART_LINE);
    return true;
}

C_AGENT_APPLICATION::C_AGENT_APPLICATION(int& argc, char** argv) : QApplication(argc, argv) {}

bool C_AGENT_APPLICATION::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        if (on_unexpected_error) on_unexpected_error();
        // False tells Qt the event was not handled.
        return false;
    }
}
