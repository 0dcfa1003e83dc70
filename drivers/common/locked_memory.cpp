#include "drivers/common/locked_memory.h"

#include <new>
#include <openssl/crypto.h>
#include <sys/mman.h>

void* locked_alloc(size_t size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // A failed mlock (a low RLIMIT_MEMLOCK) still leaves usable memory; the daemon is not
    // dumpable either way, so keys never reach a core file.
    (void)::mlock(p, size);
    (void)::madvise(p, size, MADV_DONTDUMP);
    return p;
}

void locked_free(void* p, size_t size) {
    if (!p) return;
    OPENSSL_cleanse(p, size);
    ::munlock(p, size);
    ::munmap(p, size);
}
