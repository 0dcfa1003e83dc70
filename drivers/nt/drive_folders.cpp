/*
 * Mounts a unit's disk file at a drive folder by running a FUSE file-system program as a child
 * process, and takes it down again. link starts the child, polls until the folder is a live mount
 * and records the pid under the letter; unlink and the destructor unmount first and then wait for
 * that child to end. The kernel's mountinfo table tells what is mounted, both for that poll and
 * for clearing leftovers. link and unlink hold lock_ throughout, so a slow drive holds up the
 * others.
 */
#include "drivers/nt/drive_folders.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Mount points in mountinfo escape blanks and backslashes as octal.
std::string unescape_mount_path(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
            // Three octal digits make one character: \040 becomes a blank, 040 octal being 32. The
            // 3 added here and the loop's own step pass all four characters.
            out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawnp searches PATH for the program and returns its error number instead of setting
    // errno.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits for a child to end; false when it is still running after the time.
bool wait_child(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        const pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) {
            if (status) *status = st;
            return true;
        }
        // The deadline is tested after waitpid, so a limit of zero still asks once.
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
    }
}

// Unmounts as root directly, else through the FUSE helper a user may run.
int unmount_folder(const std::string& folder, bool detach) {
    if (::umount2(folder.c_str(), detach ? MNT_DETACH : 0) == 0) return 0;
    const int err = errno;
    // Only a lack of rights leads on to fusermount; other errors go back as they are, since unlink
    // has to recognise EBUSY.
    if (err != EPERM) return err;
    std::vector<std::string> args = {"fusermount", "-u", "-q"};
    if (detach) args.push_back("-z");
    args.push_back(folder);
    const pid_t pid = spawn(args);
    int st = 0;
    if (pid < 0 || !wait_child(pid, 10s, &st)) return EIO;
    // The helper's exit code carries no errno, so every failed exit counts as a busy folder.
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : EBUSY;
}

}  // namespace

// Reads up to s[511], so the caller must pass at least 512 bytes. FAT12 and FAT16 keep their type
// name at offset 54, FAT32 at 82.
DISK_FS detect_disk_fs(const unsigned char* s) {
    if (std::memcmp(s + 3, "NTFS    ", 8) == 0) return DISK_FS::NTFS;
    if (s[510] != 0x55 || s[511] != 0xAA) return DISK_FS::NONE;
    if (std::memcmp(s + 54, "FAT", 3) == 0 || std::memcmp(s + 82, "FAT32", 5) == 0) return DISK_FS::FAT;
    return DISK_FS::NONE;
}

std::vector<std::string> mounts_below(const std::string& folder) {
    std::vector<std::string> found;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, point;
        fields >> id >> parent >> devno >> root >> point;
        point = unescape_mount_path(point);
        // The added slash keeps /drives/CD from counting as below /drives/C.
        if (point == folder || point.rfind(folder + "/", 0) == 0) found.push_back(point);
    }
    // A mount inside another has the longer path, so callers that unmount in this order reach the
    // inner one first.
    std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

bool is_live_mount(const std::string& folder) {
    const std::vector<std::string> m = mounts_below(folder);
    if (std::find(m.begin(), m.end(), folder) == m.end()) return false;
    struct stat st {};
    // A FUSE mount whose server has died stays in the table but fails stat, so being listed is not
    // enough.
    return ::stat(folder.c_str(), &st) == 0;
}

C_DRIVE_FOLDERS::~C_DRIVE_FOLDERS() {
    for (const auto& [letter, pid] : helpers_) {
        unmount_folder(folder(letter), true);
        if (!wait_child(pid, 5s)) {
            ::kill(pid, SIGTERM);
            wait_child(pid, 5s);
        }
    }
}

bool C_DRIVE_FOLDERS::link(char letter, const std::string& disk_file, DISK_FS fs, bool read_only) {
    std::lock_guard<std::mutex> g(lock_);
    if (fs == DISK_FS::NONE || helpers_.count(letter)) return false;
    const std::string dir = folder(letter);
    std::error_code ec;
    std::filesystem::create_directories(root_, ec);
    ::mkdir(dir.c_str(), 0700);
    // Foreground helpers stay our children, so a dismount can wait until every write
    // they still hold has reached the disk.
    std::vector<std::string> args;
    if (fs == DISK_FS::FAT)
        args = {"fusefat", "-f", "-o", read_only ? "ro" : "rw+", disk_file, dir};
    else
        args = {"ntfs-3g", "-o", read_only ? "ro,no_detach" : "no_detach", disk_file, dir};
    const pid_t pid = spawn(args);
    if (pid < 0) return false;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!is_live_mount(dir)) {
        // The zero limit only asks whether the helper has already ended, so a mount that fails at
        // once does not use up the 10 seconds.
        if (wait_child(pid, 0ms) || std::chrono::steady_clock::now() >= end) {
            ::kill(pid, SIGTERM);
            wait_child(pid, 5s);
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    helpers_[letter] = pid;
    return true;
}

VOLUME_ERROR C_DRIVE_FOLDERS::unlink(char letter, bool force) {
    std::lock_guard<std::mutex> g(lock_);
    const auto it = helpers_.find(letter);
    const std::string dir = folder(letter);
    if (it == helpers_.end()) return VE_SUCCESS;
    // This descriptor serves syncfs only and must be closed before the unmount, which it would
    // otherwise make fail as busy.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
    int err = unmount_folder(dir, false);
    if (err == EBUSY) {
        // The helper stays in helpers_, so the drive goes on working and unlink can be tried
        // again.
        if (!force) return VE_FILES_OPEN;
        err = unmount_folder(dir, true);
    }
    // The helper ends once its file system is gone; a forced dismount does not wait for
    // files that stay open on a detached folder.
    if (!wait_child(it->second, force ? 1s : 30s)) {
        ::kill(it->second, SIGTERM);
        // Each signal gets 2 seconds, so a forced unlink waits about 1 + 2 + 2 = 5 seconds at most
        // for its helper.
        if (!wait_child(it->second, 2s)) {
            ::kill(it->second, SIGKILL);
            wait_child(it->second, 2s);
        }
    }
    helpers_.erase(it);
    return VE_SUCCESS;
}

void C_DRIVE_FOLDERS::clean_stale_mounts(const std::string& drives_root, const std::string& disk_folder) {
    for (const std::string& folder : {drives_root, disk_folder}) {
        if (folder.empty()) continue;
        for (const std::string& point : mounts_below(folder)) {
            // A mount at the drives root itself stays; those below it are detached, as is one at
            // the disk folder.
            if (point == drives_root) continue;
            unmount_folder(point, true);
        }
    }
}
