// Small whole-file operations for side files (backup copies, records, settings).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Reads a whole file; 0 or an errno value.
int read_whole_file(const std::string& path, std::vector<uint8_t>* out, size_t limit = 64u << 20);

// What stands at the name of a file that only its owner should write (the side files of
// a volume): in a shared folder anyone may have put something there.
enum class OWN_FILE : int {
    missing,
    own,             // a regular file no one but its owner may write, the owner being the
                     // caller, root, or the owner of the file it belongs to
    link,            // a symbolic link, whatever it points to
    special,         // a pipe, socket or device
    folder,
    foreign,         // someone else's file
    open_to_others,  // an owner's as above, but group or others may write it
    unreadable,      // an owner's as above that the caller cannot read (errno beside)
};

// Reads the whole file when it is an own file (OWN_FILE::own) of the caller, of root or of
// the owner of reference (the file it belongs to), never following a link and never
// waiting on a pipe; the checks are made on the open file. 0 with *state set (out filled
// only for own), or an errno value with state unreadable.
int read_own_file(const std::string& path, const std::string& reference, std::vector<uint8_t>* out, size_t limit,
                  OWN_FILE* state);

// Words for what stands at a name that is not the caller's own file ("a symbolic link").
const char* own_file_words(OWN_FILE state);

// Whether the caller may put a file of its own in place of what stands at the name: the
// folder lets it write, and when it is sticky, what stands there is the caller's, or the
// folder is.
bool can_replace_in_folder(const std::string& path);

// replace_file (platform/atomic_file.h) for a side file: always a fresh file of the
// caller's, so a link, pipe or someone else's file at the name is replaced, never
// followed or written through. 0 or an errno value.
int write_file_atomically(const std::string& path, const void* data, size_t length, unsigned mode = 0600);

// Removes a file; a missing file is no error.
int remove_file(const std::string& path);

// Last-write time of a file as 100-nanosecond ticks since 1601 (the unit volume records
// keep); 0 when it cannot be read.
uint64_t file_write_time(const std::string& path);

// True when the file system holding the path keeps side streams of files: every host
// but FAT and exFAT.
bool host_has_named_streams(const std::string& path);
