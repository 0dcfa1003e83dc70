#include "platform/processes/open_files.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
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

// A display in the process's environment (as the process was started): it was started
// in the person's graphical session.
bool has_display(const std::string& proc) {
    std::ifstream in(proc + "/environ", std::ios::binary);
    for (std::string entry; std::getline(in, entry, '\0');)
        if ((entry.rfind("DISPLAY=", 0) == 0 && entry.size() > 8) ||
            (entry.rfind("WAYLAND_DISPLAY=", 0) == 0 && entry.size() > 16))
            return true;
    return false;
}

// Whether the process lies in a log-in session's scope of the service manager
// (".../session-<id>.scope"), where the person's own programs run.
bool in_session_scope(const std::string& proc) {
    std::ifstream in(proc + "/cgroup");
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(':', line.find(':') + 1);
        if (colon == std::string::npos) continue;
        const std::string path = line.substr(colon + 1);
        for (size_t at = path.find("/session-"); at != std::string::npos; at = path.find("/session-", at + 1)) {
            const size_t end = path.find('/', at + 1);
            const std::string part = path.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
            if (part.size() > 14 && part.compare(part.size() - 6, 6, ".scope") == 0) return true;
        }
    }
    return false;
}

// A process a person works with: one on a terminal, or one of the graphical session.
bool interactive(const std::string& proc) {
    return controlling_terminal(proc) != 0 || has_display(proc) || in_session_scope(proc);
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

// Whether the process has a file on the mount open with write access (by the mount id
// and access mode its fdinfo gives), or a file of the mount's device mapped shared and
// writable, which it may change after closing its descriptor.
bool writes_on(const std::string& proc, int mount_id, unsigned major, unsigned minor) {
    const std::string folder = proc + "/fdinfo";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return false;
    while (const dirent* e = ::readdir(dir.get())) {
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        std::ifstream in(folder + "/" + e->d_name);
        long flags = -1;
        int mount = -1;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("flags:", 0) == 0) flags = std::strtol(line.c_str() + 6, nullptr, 8);
            else if (line.rfind("mnt_id:", 0) == 0) mount = std::atoi(line.c_str() + 7);
        }
        if (mount == mount_id && flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) return true;
    }
    std::ifstream maps(proc + "/maps");
    char device[32];
    std::snprintf(device, sizeof device, "%02x:%02x", major, minor);
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, mode, offset, dev;
        if (!(fields >> range >> mode >> offset >> dev)) continue;
        if (mode.size() >= 4 && mode[1] == 'w' && mode[3] == 's' && dev == device) return true;
    }
    return false;
}

// Whether the process has the file of inode ino on the mount open with write access, or
// mapped shared and writable. A kernel whose fdinfo names no inode shows the file by its
// path alone: then every file of the mount opened for writing counts.
bool writes_file(const std::string& proc, int mount_id, unsigned major, unsigned minor, uint64_t ino) {
    const std::string folder = proc + "/fdinfo";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return false;
    while (const dirent* e = ::readdir(dir.get())) {
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        std::ifstream in(folder + "/" + e->d_name);
        long flags = -1;
        int mount = -1;
        bool other_file = false;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("flags:", 0) == 0) flags = std::strtol(line.c_str() + 6, nullptr, 8);
            else if (line.rfind("mnt_id:", 0) == 0) mount = std::atoi(line.c_str() + 7);
            else if (line.rfind("ino:", 0) == 0) other_file = std::strtoull(line.c_str() + 4, nullptr, 10) != ino;
        }
        if (mount == mount_id && !other_file && flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) return true;
    }
    std::ifstream maps(proc + "/maps");
    char device[32];
    std::snprintf(device, sizeof device, "%02x:%02x", major, minor);
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, mode, offset, dev;
        uint64_t inode = 0;
        if (!(fields >> range >> mode >> offset >> dev >> inode)) continue;
        if (mode.size() >= 4 && mode[1] == 'w' && mode[3] == 's' && dev == device && inode == ino) return true;
    }
    return false;
}

// Asks `holds(base, exe)` of every process whose program can be read (base is its /proc
// folder) until one answers true. Also true when no process at all could be looked at, not
// even this one: then nothing is known.
template <class HOLDS>
bool any_process_or_unknown(HOLDS holds) {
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
        if (holds(base, exe)) return true;
    }
    return !seen_any;
}

}  // namespace

bool writers_on_mount(const std::string& folder) {
    S_MOUNT mount;
    if (!find_mount(folder, &mount) || mount.id < 0) return true;
    return any_process_or_unknown([&](const std::string& base, const std::string&) {
        return writes_on(base, mount.id, mount.major, mount.minor);
    });
}

bool writers_of_file(const std::string& folder, uint64_t ino) {
    S_MOUNT mount;
    if (!find_mount(folder, &mount)) return false;
    if (mount.id < 0) return true;
    return any_process_or_unknown([&](const std::string& base, const std::string&) {
        return writes_file(base, mount.id, mount.major, mount.minor, ino);
    });
}

bool files_in_use_on_mount(const std::string& folder, const std::vector<std::string>& shell_programs) {
    S_MOUNT mount;
    bool mounted = false;
    for (S_MOUNT& m : read_mount_table())
        if (m.mount_point == folder) {
            mount = std::move(m);
            mounted = true;
        }
    if (!mounted || mount.id < 0) return true;
    return any_process_or_unknown([&](const std::string& base, const std::string& exe) {
        if (lies_under(exe, folder)) return true;
        if (std::find(shell_programs.begin(), shell_programs.end(), exe) != shell_programs.end()) return false;
        if (!interactive(base)) return false;
        return lies_under(read_link(base + "/cwd"), folder) || holds_descriptor_on(base, mount.id);
    });
}

std::vector<std::string> programs_writing_on_mount(const std::string& folder) {
    std::vector<std::string> programs;
    S_MOUNT mount;
    if (!find_mount(folder, &mount) || mount.id < 0) return programs;
    any_process_or_unknown([&](const std::string& base, const std::string& exe) {
        if (!writes_on(base, mount.id, mount.major, mount.minor)) return false;
        // A program whose file was replaced or removed while it ran shows " (deleted)".
        std::string name = exe.substr(exe.find_last_of('/') + 1);
        if (const size_t mark = name.find(" (deleted)"); mark != std::string::npos) name.resize(mark);
        if (!name.empty() && std::find(programs.begin(), programs.end(), name) == programs.end())
            programs.push_back(name);
        return false;  // every process is looked at
    });
    return programs;
}
