// Files that must never be seen half-written (settings, CONFIG.INI, backup streams, pid
// files, shortcuts): the new contents go to a temp file beside the old one, are synced and
// renamed over it, so a reader or a crash sees the old file or the new one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// Replaces the file's contents as described above; the file gets the given mode. A writer
// that holds the FolderLock of the file's folder passes it: its temp file then has one
// fixed name ("<file>.new"), which the next writer overwrites after a crash. Without the
// lock every writer gets a temp name of its own, so two writers never share one. Returns
// an errno value (0 success); on failure the old file stands and no temp file is left.
int replace_file(const std::string& path, std::string_view contents, unsigned mode,
                 const FolderLock* held = nullptr);

// Reads a whole file of at most max_size bytes. ENOENT when it does not exist, EFBIG when
// it is larger.
int read_small_file(const std::string& path, size_t max_size, std::string* contents);

// Creates the folder and its missing parents; new folders get the given mode. made, when
// given, gets each folder this call created, parents first.
int make_folders(const std::string& path, unsigned mode, std::vector<std::string>* made = nullptr);

// The folder part of a path ("." for a bare name, "/" for a name in the root).
std::string parent_folder(const std::string& path);
