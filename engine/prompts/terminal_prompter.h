// The prompter of a run that has no display but may ask: the password dialogs become a
// question on the terminal with echo off, or one line read from standard input when that
// is not a terminal. Messages go to standard error as "program: text"; every other
// question takes its safe answer, as in a silent run, so nothing waits for a person who
// may not be there.
#pragma once

#include <string>
#include <vector>

#include "engine/prompts/prompter.h"

class C_TERMINAL_PROMPTER : public C_PROMPTER {
public:
    explicit C_TERMINAL_PROMPTER(std::string program);
    ~C_TERMINAL_PROMPTER() override;

    // At a terminal the repair is asked there, with what the window says, and only "yes"
    // repairs; a file whose repair was declined is not asked about again in this run. From
    // a pipe nobody weighs the warning: No.
    int confirm_header_repair(const std::string& volume_file) override;
    void message(const std::string& text, const std::string& caption, PROMPT_ICON icon) override;
    // The program's last line names the failure with its code; a wrong password that is
    // asked for again at the terminal is said before the prompt comes back.
    void failure(int code, const std::string&, const std::string&, PROMPT_ICON) override;
    int password(const S_PASSWORD_PROMPT& request, const std::string& caption) override;
    // The administrator's recovery: the passphrase (mode 0 takes an empty line for the
    // remote unlock) and the response to a challenge, each read as a password is.
    // Trailing blanks and tabs of a passphrase are cut, as the dialog cuts them.
    int passphrase(char* buffer, size_t size, int mode, const std::string& caption) override;
    int coded_unlock(char* response, size_t size, const std::string& challenge, const std::string& caption) override;

private:
    int password_from_terminal(const S_PASSWORD_PROMPT& request);
    int password_from_stdin(const S_PASSWORD_PROMPT& request);
    // Up to three tries at the terminal; too long a line is named with what (a prefix of
    // "at most N characters") and asked again.
    int from_terminal(const std::string& prompt, char* buffer, size_t size, int empty_answer, const char* what);
    // One secret: up to three tries at a terminal (an empty line is no answer unless
    // empty_answer says what it stands for), one line from a pipe.
    int secret_line(const std::string& prompt, char* buffer, size_t size, int empty_answer);
    void forget_piped();

    std::string program_;
    // The last password read from a pipe, kept for the request that asks for the same one
    // again: a pipe gives a password once, as a script writes it. A new password is
    // confirmed by it once; the password of a volume is given again to each retry of the
    // same volume (so a wrong one ends as "wrong password", not as "missing").
    std::string piped_;
    std::string piped_path_;
    bool piped_new_ = false;
    // A stop signal came at a terminal prompt: every later question on the terminal is cancelled.
    bool interrupted_ = false;
    // The last attempt failed for a wrong password, not yet said.
    bool wrong_password_ = false;
    std::vector<std::string> repair_declined_;
};
