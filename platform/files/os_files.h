// Files and disks as the system's helpers see them. A drive letter names a drive folder:
// C is the system drive "/", any other letter <DrivesRoot>/<letter>.
#pragma once

#include "platform/files/file_names.h"

#include <cstdint>
#include <string>

// DrivesRoot (default ~/Vellumark/Drives); the settings layer sets it from its value.

// The host file system kind of a path, named as the system knows kinds: vfat, msdos and exFAT
// count as "FAT32", ntfs and ntfs3 as "NTFS", anything else is its Linux name in upper case.
// False when it cannot be told.
bool host_file_system_name(const std::string& path, std::string* name);

// True when the name exists (also a folder), or, for a name whose last part holds '*' or
// '?', when something in its folder matches.
int os_file_exists(const char* path);
// Free kilobytes available to this user on the file system of the path (or of the current
// folder for null); a path that does not exist yet is asked through its nearest existing
// folder. 0 on failure.
uint64_t os_get_free_space_kb(const char* path);
// No host file system here is a compressed-volume host.
int os_is_dblspace_host(char drive_letter);
int os_is_dblspace_host_path(const char* path);
// On the NT profile: true when the drive's file system cannot be told or is FAT32; false on
// the 9x profile.
int os_is_host_slow_write(char drive_letter);
// The same for the file system that holds path, or will hold it: a path not made yet is
// asked through its nearest existing folder. A new file's host is seldom a drive folder.
int os_is_host_slow_write_path(const char* path);
// Replaces *text (a process-heap text: heap_text) by a process-heap text of its full path,
// without following links; the old text is freed with heap_free. Left as it is on failure.
void os_make_fully_pathed(char** text);
// The full path of text, without following links; text itself when none can be made.
std::string os_fully_pathed(const std::string& text);
// True when the path's file system has more free 512-byte sectors than size / 512 + 10000,
// and whenever the free space cannot be told.
int has_room_for_file(uint64_t size, const char* path);
// Renames from to to without ever replacing an existing to. 0 or an errno value; names
// longer than 259 characters give ENAMETOOLONG.
int rename_file(void* owner_window, const char* from, const char* to);
