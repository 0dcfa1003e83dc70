// What a 9x slot does on the host: open, read, write and close its volume file, and write
// out the host file system that holds it. The daemon uses real files; tests put a
// recording layer in its place to see and break each call.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct HOST_IDENTITY {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const HOST_IDENTITY&) const = default;
};

class C_SLOT_HOST {
public:
    virtual ~C_SLOT_HOST() = default;
    // Opens an existing volume file, uncached where the host allows and with every write
    // durable, under an open-file lock (a write lock when writable) against other writers.
    // 0 or an errno value.
    virtual int open(const std::string& path, bool read_only) = 0;
    virtual void close() = 0;
    virtual bool is_open() const = 0;
    // The whole length or an errno value; a short read is EIO.
    virtual int read(uint64_t offset, void* buffer, size_t length) = 0;
    virtual int write(uint64_t offset, const void* buffer, size_t length) = 0;
    virtual bool identity(HOST_IDENTITY* id) const = 0;
};

// The host file of one slot on the real file system.
std::unique_ptr<C_SLOT_HOST> make_slot_host_file();

// Writes out the file system that holds a path (syncfs); false when it cannot be reached.
bool sync_host_file_system(const std::string& path);
