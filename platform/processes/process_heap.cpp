/*
 * Allocates with malloc and, on each failure, lets one process-wide, replaceable prompt choose
 * between another try and ending the process.
 */
#include "platform/processes/process_heap.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

OUT_OF_MEMORY_ANSWER unattended_prompt() {
    // write(2) needs no memory of its own.
    static const char line[] = "OUT OF MEMORY: Out of memory.  Close some applications.\n";
    ssize_t ignored = ::write(STDERR_FILENO, line, sizeof line - 1);
    (void)ignored;
    return OOM_CANCEL;
}

std::atomic<OUT_OF_MEMORY_PROMPT> g_prompt{unattended_prompt};

}  // namespace

OUT_OF_MEMORY_PROMPT set_out_of_memory_prompt(OUT_OF_MEMORY_PROMPT prompt) {
    // Null is swapped for the default here, so g_prompt never holds null and can be called
    // unchecked.
    return g_prompt.exchange(prompt ? prompt : unattended_prompt);
}

void* heap_alloc_or_exit(size_t size) {
    for (;;) {
        // malloc(0) may return null, which would look like exhausted memory.
        if (void* block = std::malloc(size ? size : 1)) return block;
        if (g_prompt.load()() != OOM_RETRY) ::_exit(1);
    }
}

void heap_free(void* block) { std::free(block); }

char* heap_text(std::string_view text) {
    char* copy = static_cast<char*>(heap_alloc_or_exit(text.size() + 1));
    if (!text.empty()) std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}
