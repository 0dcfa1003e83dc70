// Files that must never be seen half-written (settings, CONFIG.INI): the new contents go
// to a temp file beside the old one, are synced and renamed over it, so a reader or a
// crash sees the old file or the new one.
#pragma once

#include <string>
#include <string_view>

// Holds an exclusive lock on a folder (flock) for as long as it lives, serialising the
// writers of the files in it across processes.
class FolderLock {
public:
    FolderLock() = default;
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // errno value, 0 when the lock is held.
    int lock(const std::string& folder);

private:
    int fd_ = -1;
};

// Replaces the file's contents as described above; the file gets the given mode. The
// caller holds the FolderLock of the file's folder. Returns an errno value (0 success).
int replace_file(const std::string& path, std::string_view contents, unsigned mode);

// Reads a whole file of at most max_size bytes. ENOENT when it does not exist, EFBIG when
// it is larger.
int read_small_file(const std::string& path, size_t max_size, std::string* contents);

// Creates the folder and its missing parents; new folders get the given mode.
int make_folders(const std::string& path, unsigned mode);

// The folder part of a path ("." for a bare name).
std::string folder_of(const std::string& path);
