// Optional plug-in libraries, loaded by absolute path only: a library found through the
// search path could be anyone's.
#pragma once

#include "platform/processes/program_names.h"  // installation_directory

#include <string>

class C_SHARED_LIBRARY {
public:
    C_SHARED_LIBRARY() = default;
    ~C_SHARED_LIBRARY();
    C_SHARED_LIBRARY(const C_SHARED_LIBRARY&) = delete;
    C_SHARED_LIBRARY& operator=(const C_SHARED_LIBRARY&) = delete;

    // False when the path is not absolute or the library does not load.
    bool open(const std::string& absolute_path);
    void close();
    bool is_open() const { return handle_ != nullptr; }
    // The address of an entry, or null.
    void* entry(const char* name) const;

private:
    void* handle_ = nullptr;
};


