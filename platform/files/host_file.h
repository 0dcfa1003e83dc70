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

// Who holds a file against a writer, as the SHARE_READ locks say, found without taking a
// lock: HOST_HELD_BY::none, readers only, or a writer; unknown when the file cannot be read.
enum class HOST_HELD_BY { none, readers, writer, unknown };
HOST_HELD_BY host_file_held_by(const std::string& path);

class HostFile {
public:
    HostFile() = default;
    ~HostFile();
    HostFile(const HostFile&) = delete;
    HostFile& operator=(const HostFile&) = delete;
    HostFile(HostFile&& other) noexcept;
    HostFile& operator=(HostFile&& other) noexcept;

    // How a file is opened (flags may be combined).
    enum : unsigned {
        // Take an open-file-description lock as Windows share modes would: a read lock for
        // a read-only open, a write lock for a writable one, so a second writer, or a writer
        // beside readers, is refused with HOST_SHARING_VIOLATION.
        SHARE_READ = 1,
        // Bypass the page cache where the host file system allows it (silently buffered where
        // it does not); transfers that are not whole, aligned pages still work, buffered.
        UNBUFFERED = 2,
        // Every write is durable when it returns (O_DSYNC).
        WRITE_THROUGH = 4,
    };

    // Opens an existing regular file for reading, or for reading and writing; a FIFO, a
    // device or a folder is refused without blocking.
    int open_existing(const std::string& path, bool writable, unsigned flags = 0);
    // Creates a new file for reading and writing, readable by its owner only; EEXIST when
    // the name is taken (an existing file is never touched).
    int create_new(const std::string& path, unsigned flags = 0);
    // Keeps the file out of the host file system's compression (btrfs and the like):
    // volume data is random and must be written where it says. False where the host has
    // no such switch, which is no failure.
    bool keep_uncompressed();
    bool is_open() const { return fd_ >= 0; }
    bool writable() const { return writable_; }
    bool unbuffered() const { return direct_; }
    // Switches the page-cache bypass on or off for the open file; where the host file
    // system refuses it the file stays buffered (and the answer is still 0).
    int set_unbuffered(bool on);
    void close();

    // Reads up to length bytes at offset; *done gets the count read (short at the end).
    int read_at(uint64_t offset, void* buffer, size_t length, size_t* done);
    // Writes all length bytes at offset, or fails.
    int write_at(uint64_t offset, const void* buffer, size_t length);
    // Makes written data durable (fdatasync).
    int sync_data();
    int size(uint64_t* out) const;
    // Sets the file's length; bytes added read as zeros.
    int set_size(uint64_t size);
    // Reserves disk space for [offset, offset + length), growing the file to cover it, so
    // later writes there cannot fail for want of space. ENOSPC when the space is not there.
    int allocate(uint64_t offset, uint64_t length);

    int fd() const { return fd_; }

private:
    int read_at_cached(uint64_t offset, void* buffer, size_t length, size_t* done);
    int write_at_cached(uint64_t offset, const void* buffer, size_t length);
    int open_flags(const std::string& path, int mode, unsigned flags);
    bool direct_aligned(uint64_t offset, const void* buffer, size_t length) const;
    int set_direct(bool on);

    int fd_ = -1;
    bool writable_ = false;
    bool direct_ = false;
};
