// Files beside the programs that change what every later run does (a brand that puts a
// recovery key into every new volume): read only when no one but root or the owner of
// the installation can have written them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Reads at most limit bytes from the start of a regular file that is writable by neither
// group nor others and owned by root or by the owner of reference (a file of the
// installation). 0, EPERM when the file is not trusted so, or the errno of the failure.
// The checks are made on the open file, so a file swapped in meanwhile is not read.
int read_trusted_file_start(const std::string& path, const std::string& reference, size_t limit,
                            std::vector<uint8_t>* out);
