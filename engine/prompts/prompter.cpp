#include "engine/prompts/prompter.h"

#include <atomic>
#include <cstdio>

namespace {
C_SILENT_PROMPTER g_silent;
std::atomic<C_PROMPTER*> g_prompter{&g_silent};
std::atomic<bool> g_prompts_silent{false};
}  // namespace

void C_PROMPTER::message(const std::string& text, const std::string& caption, PROMPT_ICON) {
    if (caption.empty())
        std::fprintf(stderr, "%s\n", text.c_str());
    else
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
}

C_PROMPTER& prompter() { return g_prompts_silent ? g_silent : *g_prompter.load(); }

void set_prompts_silent(bool silent) { g_prompts_silent = silent; }

C_PROMPTER& silent_prompter() { return g_silent; }

void set_prompter(C_PROMPTER* p) { g_prompter = p ? p : &g_silent; }
