// The system's own program names (as they stand in command lines and texts) and the
// Linux files that carry them.
#pragma once

#include <string>

struct PROGRAM_NAME {
    const char* system_name;  // upper case, without ".EXE" or ".DLL"
    const char* linux_file;
};

// The whole table, ended by an entry with a null system name.
extern const PROGRAM_NAME k_program_names[];

// The Linux file of a system name ("VMKWATCH", "vmkwatch.exe", "VMKCORE.DLL"); null when
// the name is not one of the system's programs.
const char* linux_program_file(const std::string& system_name);

// The folder of the running program: programs, libvmkcore.so and the files beside them.
std::string installation_directory();

// What a command line's program name means on this system: a system name becomes its Linux
// file in the installation folder (or in the folder the name gives); a name with a folder
// is taken as it stands; any other bare name is looked up along PATH. Empty when nothing
// fits.
std::string resolve_program_file(const std::string& name);
std::string resolve_program_file(const std::string& name, const std::string& install_dir);
