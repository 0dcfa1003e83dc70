// The system's formatter for a mounted volume's disk: mkntfs or mkfs.fat run on the
// disk file.
#pragma once

#include <functional>
#include <string>

enum class DiskFileSystem { ntfs, fat };

// Whether the formatter of the file system is installed.
bool disk_formatter_available(DiskFileSystem fs);

// Formats disk (the decrypted image of one volume) quickly with label; each_second runs
// about once a second while the formatter works. 0 on success, else the formatter's exit
// code, or 127 when it is missing or could not be started.
int format_disk(const std::string& disk, DiskFileSystem fs, const std::string& label,
                const std::function<void()>& each_second);
