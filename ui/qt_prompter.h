// The prompter of programs with a display: every prompt and message as a Qt dialog owned
// by the window given to C_UI::set (a QWidget*). Without a QApplication it answers as
// the silent prompter does, so it never creates one and never waits.
#pragma once

#include "engine/prompts/prompter.h"

class C_QT_PROMPTER : public C_PROMPTER {
public:
    int confirm_header_repair(const std::string& volume_file) override;
    void message(const std::string& text, const std::string& caption, PROMPT_ICON icon) override;
    int question(const std::string& text, const std::string& caption, PROMPT_ICON icon) override;
    int question_with_default(const std::string& text, const std::string& caption, PROMPT_ICON icon,
                              PROMPT_ANSWER default_answer) override;
    int script_consent(const std::string& name, const std::string& text, const std::string& caption) override;
    int password(const S_PASSWORD_PROMPT& request, const std::string& caption) override;
    int activcard_response(const std::string& challenge_display, char* response, size_t size,
                           const std::string& caption) override;
    int passphrase(char* buffer, size_t size, int mode, const std::string& caption) override;
    int coded_unlock(char* response, size_t size, const std::string& challenge, const std::string& caption) override;
    int ok_cancel(const std::string& text, const std::string& caption, PROMPT_ICON icon) override;
    int yes_no_cancel(const std::string& text, const std::string& caption, PROMPT_ICON icon) override;
    int retry_cancel(const std::string& text, const std::string& caption, PROMPT_ICON icon) override;
    int choose_save_file(const std::string& title, const std::string& filter_name, const std::string& pattern,
                         std::string* path) override;
    // Qt's own file dialog, not the desktop's, so it behaves alike everywhere and off-screen.
    int choose_file(const std::string& title, const std::string& filter_name, const std::string& pattern,
                    std::string* path) override;
};

// Message-box text: the carriage returns the system's texts break lines with become
// line breaks.
std::string message_lines(const std::string& text);
