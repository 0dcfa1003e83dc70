// A stand-in password provider. (ELF takes "@" in a symbol name for a version, so a
// provider here exports the plain names.)
#include <cstdio>
#include <cstring>

namespace {

// Another maker's library is not built with our checks: the fault must reach the caller as
// a fault.
__attribute__((noinline, no_sanitize("address", "undefined"))) void fault() {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int GetVolumePassword(const char* path, const char* serial,
                                                            const char* description, char* buffer, int size) {
    if (std::strcmp(path, "cancel") == 0)
        return -1;
    if (std::strcmp(path, "unknown") == 0)
        return 0;
    // A provider with a fault in it.
    const char* name = std::strrchr(path, '/');
    if (std::strcmp(name ? name + 1 : path, "fault.vmkv") == 0) {
        std::snprintf(buffer, static_cast<size_t>(size), "half");
        fault();
    }
    if (std::strcmp(path, "unterminated") == 0) {
        std::memset(buffer, 'x', static_cast<size_t>(size));
        return 1;
    }
    int n = std::snprintf(buffer, static_cast<size_t>(size), "%s|%s", serial, description);
    return n;
}

__attribute__((visibility("default"))) int GetNewVolumePassword(char* buffer, int size) {
    std::snprintf(buffer, static_cast<size_t>(size), "new-secret");
    return 1;
}
}
