// The file checks of the wizard's pages. Paths are Linux paths: "the same file" is the same
// file on disk, and a program file is an executable ELF file rather than a name ending ".exe".
#pragma once

#include <string>

// A regular file (after following links) that exists.
bool regular_file_exists(const std::string& path);
// True when both names lead to one file: the same canonical path, or, when both exist, the
// same device and inode (hard links).
bool same_file(const std::string& a, const std::string& b);
// A regular file with the ELF magic that its owner, group or others may execute.
bool is_executable_file(const std::string& path);
// A file to read a brand from as a module: an ELF file, or a name ending ".so" or ".dll"
// (any case).
bool is_module_file(const std::string& path);
