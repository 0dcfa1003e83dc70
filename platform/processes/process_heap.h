// The allocator of the system's programs: memory comes back or the process ends. When
// memory runs out, a prompt asks "Out of memory.  Close some applications." with Retry
// and Cancel; Retry tries again, Cancel ends the process at once with exit code 1.
//
// The prompt is a hook, so that the dialog layer can ask a person where there is a
// display. Without a hook (unattended runs, no display) the text goes to the error
// output and the answer is Cancel. A hook runs while memory is short: it must not
// allocate much, and it may free reserves before answering Retry.
#pragma once

#include <cstddef>
#include <string_view>

inline constexpr char k_out_of_memory_text[] = "Out of memory.  Close some applications.";
inline constexpr char k_out_of_memory_caption[] = "OUT OF MEMORY";

enum OUT_OF_MEMORY_ANSWER { OOM_RETRY = 1, OOM_CANCEL = 2 };
using OUT_OF_MEMORY_PROMPT = OUT_OF_MEMORY_ANSWER (*)();

// Installs the prompt (null restores the unattended one); returns the previous one.
OUT_OF_MEMORY_PROMPT set_out_of_memory_prompt(OUT_OF_MEMORY_PROMPT prompt);

// size bytes (at least one); never null.
void* heap_alloc_or_exit(size_t size);
// Null is ignored.
void heap_free(void* block);

// Texts handed to a caller across a module border are zero-terminated copies made here, and
// the caller frees them with heap_free, whichever allocator the caller's own code uses.
char* heap_text(std::string_view text);
