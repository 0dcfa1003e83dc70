// Volume files on the host file system.
//
// Results are errno values (0 on success); callers turn them into result codes, since
// the same failure means different things to different operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class HostFile {
public:
    HostFile() = default;
    ~HostFile();
    HostFile(const HostFile&) = delete;
    HostFile& operator=(const HostFile&) = delete;
    HostFile(HostFile&& other) noexcept;
    HostFile& operator=(HostFile&& other) noexcept;

    // Opens an existing file for reading, or for reading and writing.
    int open_existing(const std::string& path, bool writable);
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
