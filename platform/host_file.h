// Volume files on the host file system.
//
// Results are errno values (0 on success); callers turn them into result codes, since
// the same failure means different things to different operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Result of an open refused because another open holds a conflicting lock.
constexpr int HOST_SHARING_VIOLATION = -1;

// Kinds of failure the volume engine tells apart.
enum class HOST_ERROR_KIND { none, not_found, access_denied, sharing_violation, other };
HOST_ERROR_KIND host_error_kind(int error);

class HostFile {
public:
    HostFile() = default;
    ~HostFile();
    HostFile(const HostFile&) = delete;
    HostFile& operator=(const HostFile&) = delete;
    HostFile(HostFile&& other) noexcept;
    HostFile& operator=(HostFile&& other) noexcept;

    // Opens an existing regular file for reading, or for reading and writing. With
    // share_read, the open also takes an open-file-description lock (a read lock for a
    // read-only open, a write lock for a writable one), so a second writer, or a writer
    // beside readers, is refused with HOST_SHARING_VIOLATION as Windows share modes would.
    int open_existing(const std::string& path, bool writable, bool share_read = false);
    bool is_open() const { return fd_ >= 0; }
    bool writable() const { return writable_; }
    void close();

    // Reads up to length bytes at offset; *done gets the count read (short at the end).
    int read_at(uint64_t offset, void* buffer, size_t length, size_t* done);
    // Writes all length bytes at offset, or fails.
    int write_at(uint64_t offset, const void* buffer, size_t length);
    // Makes written data durable (fdatasync).
    int sync_data();
    int size(uint64_t* out) const;

    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool writable_ = false;
};
