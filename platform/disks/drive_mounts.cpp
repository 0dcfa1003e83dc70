#include "platform/disks/drive_mounts.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "platform/disks/vdisk_channel.h"
#include "platform/files/file_names.h"

namespace {

// Fields of mountinfo escape blanks and backslashes as octal.
std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The mount table names points by their real path.
std::string real_folder(const std::string& folder) {
    const size_t slash = folder.find_last_of('/');
    if (slash == std::string::npos) return folder;
    char* parent = ::realpath(slash == 0 ? "/" : folder.substr(0, slash).c_str(), nullptr);
    if (!parent) return folder;
    std::string out = parent;
    std::free(parent);
    return (out == "/" ? "" : out) + folder.substr(slash);
}

}  // namespace

bool drive_shows_disk(char letter, const std::string& disk_name) {
    const std::string folder = drive_folder(letter);
    const std::string disk = vdisk_disk_path(disk_name);
    if (folder.empty() || disk.empty()) return false;
    const std::string point = real_folder(folder);
    std::ifstream in("/proc/self/mountinfo");
    std::string line, source;
    bool mounted = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, raw_point, field;
        fields >> id >> parent >> device >> root >> raw_point;
        if (unescape(raw_point) != point) continue;
        // Optional fields end at "-", then the type and the source.
        while (fields >> field && field != "-") {
        }
        std::string type, raw_source;
        fields >> type >> raw_source;
        // Later lines stack on earlier ones: the last mount at the point is the one seen.
        mounted = true;
        source = unescape(raw_source);
    }
    if (!mounted || source != disk) return false;
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0;
}
