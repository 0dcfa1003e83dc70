/*
 * Decides which prompter answers the process's questions and shapes text for display. The
 * installed prompter and the silent switch are separate atomics: prompter() looks at the switch
 * first, so an installed prompter is kept through a silent spell and answers again afterwards.
 */
#include "engine/prompts/prompter.h"

#include <atomic>
#include <cstdio>

namespace {
C_SILENT_PROMPTER g_silent;
std::atomic<C_PROMPTER*> g_prompter{&g_silent};
std::atomic<bool> g_prompts_silent{false};
}  // namespace

std::string script_consent_question(const std::string& name) {
    return "The drive of this volume holds the script \"" + name +
           "\". It runs with your rights, and whoever made the volume wrote it. Run it now, and "
           "whenever this volume carries this same script?";
}

// Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable, while an escape byte comes
// out as the four characters \x1B and a carriage return as \x0D.
std::string script_text_shown(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (c == '\n' || c == '\t' || (c >= 0x20 && c != 0x7F)) {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    return out;
}

// A blank is added only after a non-blank, so "a\r\n b" becomes "a b" and at most one blank is
// left to trim.
std::string text_on_one_line(const std::string& text) {
    std::string line;
    for (const char c : text) {
        const bool space = c == '\r' || c == '\n' || c == ' ' || c == '\t';
        if (!space)
            line += c;
        else if (!line.empty() && line.back() != ' ')
            line += ' ';
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

void C_PROMPTER::message(const std::string& text, const std::string& caption, PROMPT_ICON) {
    const std::string line = text_on_one_line(text);
    if (caption.empty())
        std::fprintf(stderr, "%s\n", line.c_str());
    else
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), line.c_str());
}

C_PROMPTER& prompter() { return g_prompts_silent ? g_silent : *g_prompter.load(); }

void set_prompts_silent(bool silent) { g_prompts_silent = silent; }

C_PROMPTER& silent_prompter() { return g_silent; }

void set_prompter(C_PROMPTER* p) { g_prompter = p ? p : &g_silent; }
