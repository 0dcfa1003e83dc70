#include "platform/processes/open_files.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <unistd.h>

#include "platform/disks/mount_table.h"

namespace {

std::string read_link(const std::string& path) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    return std::string(target, static_cast<size_t>(n));
}

bool lies_under(const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

// The controlling terminal of a process (field 7 of its stat line), 0 when it has none
// or the line cannot be read.
long controlling_terminal(const std::string& proc) {
    std::ifstream in(proc + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    // The command name may hold blanks and parentheses: the fields follow the last ')'.
    const size_t end = line.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(line.substr(end + 1));
    std::string state;
    long ppid = 0, group = 0, session = 0, tty = 0;
    if (!(fields >> state >> ppid >> group >> session >> tty)) return 0;
    return tty;
}

// Whether one of the process's descriptors lies on the mount, by the mount id its fdinfo
// gives; nothing of the file itself is touched.
bool holds_descriptor_on(const std::string& proc, int mount_id) {
    const std::string folder = proc + "/fdinfo";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return false;
    while (const dirent* e = ::readdir(dir.get())) {
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        std::ifstream in(folder + "/" + e->d_name);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("mnt_id:", 0) == 0) {
                if (std::atoi(line.c_str() + 7) == mount_id) return true;
                break;
            }
    }
    return false;
}

}  // namespace

bool files_in_use_on_mount(const std::string& folder, const std::vector<std::string>& shell_programs) {
    S_MOUNT mount;
    bool mounted = false;
    for (S_MOUNT& m : read_mount_table())
        if (m.mount_point == folder) {
            mount = std::move(m);
            mounted = true;
        }
    if (!mounted || mount.id < 0) return true;

    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return true;
    bool seen_any = false;
    while (const dirent* e = ::readdir(proc.get())) {
        if (!std::all_of(e->d_name, e->d_name + std::char_traits<char>::length(e->d_name),
                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            continue;
        const std::string base = std::string("/proc/") + e->d_name;
        const std::string exe = read_link(base + "/exe");
        if (exe.empty()) continue;  // gone, a kernel thread, or not ours to look at
        seen_any = true;
        if (lies_under(exe, folder)) return true;
        if (std::find(shell_programs.begin(), shell_programs.end(), exe) != shell_programs.end()) continue;
        if (controlling_terminal(base) == 0) continue;
        if (lies_under(read_link(base + "/cwd"), folder)) return true;
        if (holds_descriptor_on(base, mount.id)) return true;
    }
    // Not even this process could be looked at: nothing is known.
    return !seen_any;
}
