// Whether anything is in use on a mounted drive, learnt from /proc alone: nothing looks
// into the drive's own file system, so a drive whose server hangs cannot stall the check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// True when nothing is mounted at folder (an absolute path without symbolic links), when
// a process runs a program from there, or when an interactive process (one with a
// controlling terminal, one started with a display in its environment, or one in a log-in
// session's scope) holds a file on that mount or works in a folder there. Processes
// that cannot be looked at are passed over; the programs in shell_programs (full paths)
// never count as holders. True as well when /proc cannot be read.
bool files_in_use_on_mount(const std::string& folder, const std::vector<std::string>& shell_programs);

// True when a process holds a file on the mount at folder open with write access, or has
// one of its files mapped shared and writable: what an unforced close must not take away.
// Readers and processes working in a folder there do not count. True as well when nothing
// is mounted there or /proc cannot be read.
bool writers_on_mount(const std::string& folder);

// True when a process holds the file of inode ino on the mount at folder open with write
// access, or has it mapped shared and writable (a disk file a formatter or a repair tool
// writes). False when nothing is mounted there: no file of it can be held. True as well
// when /proc cannot be read.
bool writers_of_file(const std::string& folder, uint64_t ino);

// The programs (their file names, each once, in the order found) of the processes that
// writers_on_mount counts on the mount at folder: what keeps an unforced close from
// going through, as the person knows them. Empty when none can be named.
std::vector<std::string> programs_writing_on_mount(const std::string& folder);
