#include "engine/prompts/prompter.h"

#include <atomic>
#include <cstdio>

namespace {
C_SILENT_PROMPTER g_silent;
std::atomic<C_PROMPTER*> g_prompter{&g_silent};
std::atomic<bool> g_prompts_silent{false};
}  // namespace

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
