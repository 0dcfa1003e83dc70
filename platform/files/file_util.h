// Small whole-file operations for side files (backup copies, records, settings).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Reads a whole file; 0 or an errno value.
int read_whole_file(const std::string& path, std::vector<uint8_t>* out, size_t limit = 64u << 20);

// replace_file (platform/atomic_file.h) for a side file: mode applies to a new file, an
// existing one keeps its own. 0 or an errno value.
int write_file_atomically(const std::string& path, const void* data, size_t length, unsigned mode = 0600);

// Removes a file; a missing file is no error.
int remove_file(const std::string& path);

// Last-write time of a file as 100-nanosecond ticks since 1601 (the unit volume records
// keep); 0 when it cannot be read.
uint64_t file_write_time(const std::string& path);

// True when the file system holding the path keeps side streams of files: every host
// but FAT and exFAT.
bool host_has_named_streams(const std::string& path);
