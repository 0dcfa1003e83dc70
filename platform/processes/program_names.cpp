/*
 * Translates the system's program names into Linux files and finds where those files lie.
 * resolve_program_file tries the name table first, so a system name wins over a program of the
 * same name on PATH; only bare names missing from the table are searched for.
 */
#include "platform/processes/program_names.h"

#include <cstdlib>
#include <climits>
#include <strings.h>
#include <unistd.h>

// Several names may share a file, as VMKLIVERY and BRAND do. The lookup runs until the null name,
// so that entry must stay last.
const PROGRAM_NAME k_program_names[] = {
    {"VMKCORE", "libvmkcore.so"},
    {"BRNOCKNT", "brnocknt"},
    {"BRNOCK95", "brnock95"},
    {"VMKOPEN", "vmkopen"},
    {"VMKMAKE", "vmkmake"},
    {"VMKREKEY", "vmkrekey"},
    {"VMKRESIZE", "vmkresize"},
    {"VMKINFO", "vmkinfo"},
    {"VMKWATCH", "vmkwatch"},
    {"VMKAGENT", "vmkagent"},
    {"VMKCARDSRV", "vmkcardsrv"},
    {"VELLUMARKCOM", "libvellumarkcom.so"},
    {"VMKLIVERY", "vmklivery"},
    {"BRAND", "vmklivery"},
    {"ROLLOUTAID", "rolloutaid"},
    {"REMOVE", "vmkremove"},
    {nullptr, nullptr},
};

namespace {

bool ends_with_nocase(const std::string& text, const char* tail) {
    const size_t n = std::char_traits<char>::length(tail);
    return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, tail) == 0;
}

bool is_executable_file(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

}  // namespace

const char* linux_program_file(const std::string& system_name) {
    std::string name = system_name;
    // Both endings are four characters long, so "vmkwatch.exe" becomes "vmkwatch", which matches
    // VMKWATCH because case is ignored.
    if (ends_with_nocase(name, ".EXE") || ends_with_nocase(name, ".DLL")) name.resize(name.size() - 4);
    for (const PROGRAM_NAME* p = k_program_names; p->system_name; ++p)
        if (strcasecmp(p->system_name, name.c_str()) == 0) return p->linux_file;
    return nullptr;
}

std::string installation_directory() {
    char buf[PATH_MAX];
    // readlink adds no terminating zero; the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    // For a program directly in the root folder, cutting at slash 0 would leave an empty string.
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string resolve_program_file(const std::string& name) {
    return resolve_program_file(name, installation_directory());
}

std::string resolve_program_file(const std::string& name, const std::string& install_dir) {
    if (name.empty()) return {};
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) {
        // "<folder>/VMKWATCH.EXE" names the Linux file in that folder.
        if (const char* file = linux_program_file(name.substr(slash + 1)))
            return name.substr(0, slash + 1) + file;
        // The file is not checked here; a wrong path shows only when the program is started.
        return name;
    }
    if (const char* file = linux_program_file(name)) return install_dir + "/" + file;
    const char* path = getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = dirs.substr(start, end - start);
        // An empty entry would mean the current folder; a program is never taken from there.
        if (!dir.empty() && dir[0] == '/') {
            const std::string candidate = dir + "/" + name;
            if (is_executable_file(candidate)) return candidate;
        }
        // After the last entry end is dirs.size(), so start passes it and the loop stops.
        start = end + 1;
    }
    return {};
}
