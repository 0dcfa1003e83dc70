// Whole writes and reads on descriptors. Files replaced in one step: platform/atomic_file.h.
#pragma once

#include <cstddef>
#include <cstdint>

// False on any error or a premature end; EINTR is retried.
bool write_all(int fd, const void* data, size_t size);
bool read_all(int fd, void* data, size_t size);
bool pread_all(int fd, uint64_t offset, void* data, size_t size);
