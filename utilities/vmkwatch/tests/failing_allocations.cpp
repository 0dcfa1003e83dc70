// Memory that runs out on cue, for a program under test (loaded with LD_PRELOAD): in the
// program named by VMK_FAIL_ALLOCATIONS_OF, every malloc of more than
// VMK_FAIL_ALLOCATIONS_OVER bytes fails while the file VMK_FAIL_ALLOCATIONS_WHILE exists.
// Removing the file is memory freed elsewhere. Other programs it is loaded into (what the
// program starts) allocate as always.
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

extern "C" void* __libc_malloc(size_t size);

namespace {

// Nothing here allocates: getenv, strtoull and access need no memory of their own.
bool failing(size_t size) {
    const char* program = std::getenv("VMK_FAIL_ALLOCATIONS_OF");
    const char* over = std::getenv("VMK_FAIL_ALLOCATIONS_OVER");
    const char* gate = std::getenv("VMK_FAIL_ALLOCATIONS_WHILE");
    if (!program || !over || !gate || std::strcmp(program, program_invocation_short_name) != 0) return false;
    return size > std::strtoull(over, nullptr, 10) && ::access(gate, F_OK) == 0;
}

}  // namespace

extern "C" void* malloc(size_t size) {
    if (failing(size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}
