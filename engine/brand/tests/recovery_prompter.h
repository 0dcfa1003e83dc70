// A prompter for recovery tests: answers the passphrase and coded-unlock dialogs and the
// retry question from a script, and records what it was shown.
#pragma once

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "engine/prompts/prompter.h"

namespace vmk_test {

// Plays the user in recovery tests. Each dialog first records what it was shown, then takes the
// next scripted answer and copies its text into the caller's buffer. When the script has run out,
// or no coded function is set, the dialogs cancel and the question is answered no, so an
// unexpected extra prompt ends the unlock instead of hanging the test.
class C_RECOVERY_PROMPTER : public C_PROMPTER {
public:
    struct ANSWER {
        // What the dialog returns. The text is copied to the caller whatever the code is, a cancel
        // included.
        int code;
        std::string text;
    };
    std::deque<ANSWER> passphrases;
    // Given the challenge shown, the answer typed.
    std::function<ANSWER(const std::string& challenge)> coded;
    std::deque<int> questions;  // ANSWER_YES / ANSWER_NO
    std::vector<int> passphrase_modes;
    std::vector<std::string> challenges, asked, messages;

    int confirm_header_repair(const std::string&) override { return ANSWER_CANCEL; }
    void message(const std::string& text, const std::string&, PROMPT_ICON) override { messages.push_back(text); }
    int question(const std::string& text, const std::string&, PROMPT_ICON) override {
        asked.push_back(text);
        if (questions.empty()) return ANSWER_NO;
        const int a = questions.front();
        questions.pop_front();
        return a;
    }
    int passphrase(char* buffer, size_t size, int mode, const std::string&) override {
        passphrase_modes.push_back(mode);
        if (passphrases.empty()) return PROMPT_CANCELLED;
        const ANSWER a = passphrases.front();
        passphrases.pop_front();
        copy(buffer, size, a.text);
        return a.code;
    }
    int coded_unlock(char* response, size_t size, const std::string& challenge, const std::string&) override {
        challenges.push_back(challenge);
        if (!coded) return PROMPT_CANCELLED;
        const ANSWER a = coded(challenge);
        copy(response, size, a.text);
        return a.code;
    }

private:
    static void copy(char* out, size_t size, const std::string& text) {
        // size must be at least 1, as one byte is kept for the terminator. With size 4, "abcde"
        // arrives as "abc".
        const size_t n = std::min(size - 1, text.size());
        std::memcpy(out, text.data(), n);
        out[n] = '\0';
    }
};

}  // namespace vmk_test
