/*
 * Holds the installed prompter in an atomic pointer that is never null, so prompter() dereferences
 * it unchecked.
 */
#include "engine/prompter.h"

#include <atomic>

namespace {
C_SILENT_PROMPTER g_silent;
std::atomic<C_PROMPTER*> g_prompter{&g_silent};
}  // namespace

C_PROMPTER& prompter() { return *g_prompter.load(); }

void set_prompter(C_PROMPTER* p) { g_prompter = p ? p : &g_silent; }
