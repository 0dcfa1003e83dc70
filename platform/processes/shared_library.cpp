/*
 * Holds one dlopen handle at a time: open closes the previous library first, so treat pointers got
 * from entry as valid only until the next open or close.
 */
#include "platform/processes/shared_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

C_SHARED_LIBRARY::~C_SHARED_LIBRARY() { close(); }

bool C_SHARED_LIBRARY::open(const std::string& absolute_path) {
    close();
    if (absolute_path.empty() || absolute_path[0] != '/')
        return false;
    // RTLD_NOW makes unresolved functions fail here instead of at their first call.
    handle_ = dlopen(absolute_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    return handle_ != nullptr;
}

void C_SHARED_LIBRARY::close() {
    if (handle_)
        dlclose(handle_);
    handle_ = nullptr;
}

void* C_SHARED_LIBRARY::entry(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

