// CONFIG.INI and the other profile files, read and written with the profile rules the
// system was built on: section and key names compare without case, the first section and
// the first key of a name win, blanks around names and values are dropped, lines that
// begin with ";" are comments, and a value in one pair of quotation marks loses them.
#pragma once

#include <string>
#include <string_view>

// The value as it stands in the file (blanks around it dropped, quotation marks kept).
// 1 when the key is there.
int get_profile_raw(const std::string& path, std::string_view section, std::string_view key, std::string* value);

// The value with one enclosing pair of matching quotation marks removed; fallback when
// the file, the section or the key is missing.
std::string get_profile_string(const std::string& path, std::string_view section, std::string_view key,
                               std::string_view fallback);

// The decimal number at the start of the value; fallback when the key is missing.
int get_profile_int(const std::string& path, std::string_view section, std::string_view key, int fallback);

// Sets the key in the section (both created when missing, the file too); a null value
// removes the key. The file is replaced whole (temp file and rename) and keeps its line
// ends. Returns an errno value.
int write_profile_string(const std::string& path, std::string_view section, std::string_view key,
                         const char* value);
