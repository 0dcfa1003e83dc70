/*
 * Parses /proc/self/mountinfo into S_MOUNT records and follows device numbers into sysfs. Nothing
 * is cached: find_mount reads the table afresh and depends on its order to find the topmost mount.
 * block_device_is_removable chains the sysfs helpers, from number to device folder, to the USB
 * test on that path, to the disk's removable attribute. Failed lookups there come back as empty
 * strings, which end as false.
 */
#include "platform/disks/mount_table.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Fields of mountinfo escape blanks and backslashes as octal.
std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Three characters must follow the backslash, so substr gets a full escape: "\040" is
        // octal 40, that is 32, a blank.
        if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
            // Skips the three digits; the loop's own step passes the backslash.
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The mount table names points by their real path.
// Only the parent is resolved: a mount point whose server hangs must not be touched.
std::string real_folder(const std::string& folder) {
    const size_t slash = folder.find_last_of('/');
    if (slash == std::string::npos) return folder;
    char* parent = ::realpath(slash == 0 ? "/" : folder.substr(0, slash).c_str(), nullptr);
    if (!parent) return folder;
    std::string out = parent;
    std::free(parent);
    // A parent of "/" is dropped because the rest already starts with a slash: "/mnt" stays "/mnt"
    // and does not become "//mnt", which would match no entry.
    return (out == "/" ? "" : out) + folder.substr(slash);
}

}  // namespace

std::vector<S_MOUNT> read_mount_table() {
    std::vector<S_MOUNT> mounts;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, field;
        if (!(fields >> id >> parent >> device >> root >> point)) continue;
        // Optional fields end at "-", then the type and the source.
        while (fields >> field && field != "-") {
        }
        S_MOUNT m;
        std::string source;
        fields >> m.type >> source;
        // A line without a readable device number is left out, so the records returned carry a
        // parsed pair.
        if (std::sscanf(device.c_str(), "%u:%u", &m.major, &m.minor) != 2) continue;
        m.id = std::atoi(id.c_str());
        m.mount_point = unescape(point);
        m.raw_mount_point = point;
        m.source = unescape(source);
        mounts.push_back(std::move(m));
    }
    return mounts;
}

bool find_mount(const std::string& folder, S_MOUNT* out) {
    const std::string point = real_folder(folder);
    bool found = false;
    for (S_MOUNT& m : read_mount_table())
        if (m.mount_point == point) {
            *out = std::move(m);
            // No early exit: each later match replaces the one before, which leaves the topmost
            // mount in *out. Without a match *out is untouched.
            found = true;
        }
    return found;
}

std::string sysfs_root() {
    const char* root = std::getenv("VELLUMARK_SYSFS_ROOT");
    // An empty or relative value is ignored.
    return (root && *root == '/') ? root : "/sys";
}

std::string block_device_folder(unsigned major, unsigned minor) {
    // For 8:17 the link is /sys/dev/block/8:17; resolving it gives the real device path, whose
    // parent folders the callers examine.
    const std::string link = sysfs_root() + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
    char* real = ::realpath(link.c_str(), nullptr);
    if (!real) return "";
    std::string out = real;
    std::free(real);
    return out;
}

std::string block_disk_folder(const std::string& device_folder) {
    // A partition's folder lies inside its disk's and says so.
    struct stat st {};
    // Only partitions have this attribute: .../block/sdb/sdb1 becomes .../block/sdb, while
    // .../block/sdb is returned as it is.
    if (::stat((device_folder + "/partition").c_str(), &st) == 0) {
        const size_t slash = device_folder.find_last_of('/');
        if (slash != std::string::npos && slash > 0) return device_folder.substr(0, slash);
    }
    return device_folder;
}

bool block_device_on_usb(const std::string& device_folder) {
    const size_t devices = device_folder.find("/devices/");
    // The search for "/usb" starts at "/devices/", so a sysfs root with "/usb" in its own path
    // does not count as the bus.
    return devices != std::string::npos && device_folder.find("/usb", devices) != std::string::npos;
}

bool block_device_is_removable(unsigned major, unsigned minor) {
    const std::string dev = block_device_folder(major, minor);
    if (dev.empty()) return false;  // not a block device (tmpfs, FUSE ...)
    // Asked first because USB hard disks commonly report 0 in their removable attribute.
    if (block_device_on_usb(dev)) return true;
    // The attribute belongs to the whole disk, so a partition's folder has to be mapped to its
    // disk first.
    return read_sysfs_line(block_disk_folder(dev) + "/removable") == "1";
}

std::string read_sysfs_line(const std::string& path) {
    std::ifstream in(path);
    char buffer[4096] = {};
    in.read(buffer, sizeof buffer - 1);
    // A file shorter than the buffer sets the stream's fail state, yet gcount still tells how many
    // bytes came; for a file that did not open it is 0, giving an empty line.
    std::string line(buffer, static_cast<size_t>(in.gcount()));
    const size_t end = line.find('\n');
    if (end != std::string::npos) line.resize(end);
    return line;
}
