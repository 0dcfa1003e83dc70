// Whole writes and reads on descriptors, and files replaced in one step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// False on any error or a premature end; EINTR is retried.
bool write_all(int fd, const void* data, size_t size);
bool read_all(int fd, void* data, size_t size);
bool pread_all(int fd, uint64_t offset, void* data, size_t size);

// Writes text to a temp file beside path (mode given), syncs it and renames it over path,
// so a reader sees the old or the new file, never a part. 0 or an errno value.
int replace_file(const std::string& path, const std::string& text, unsigned mode);
