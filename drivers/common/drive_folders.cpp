#include "drivers/common/drive_folders.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/disks/mount_table.h"
#include "platform/processes/open_files.h"
#include "platform/processes/program_runner.h"
#include "platform/files/atomic_file.h"
#include "platform/files/file_names.h"
#include "platform/processes/child_sync.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

struct MOUNT_ENTRY {
    std::string device;     // major:minor, which tells one mount at a point from a later one
    std::string raw_point;  // as mountinfo writes it (no blanks)
    std::string point;
};

// Mounts at or below a folder, deepest first; a point mounted over several times is listed
// once for each mount.
std::vector<MOUNT_ENTRY> mount_entries_below(const std::string& folder) {
    std::vector<MOUNT_ENTRY> found;
    for (const S_MOUNT& m : read_mount_table()) {
        const std::string& point = m.mount_point;
        if (point == folder || point.rfind(folder + "/", 0) == 0)
            found.push_back({std::to_string(m.major) + ":" + std::to_string(m.minor), m.raw_mount_point, point});
    }
    // Later mounts stack on earlier ones at the same point: undo them first.
    std::reverse(found.begin(), found.end());
    std::stable_sort(found.begin(), found.end(),
                     [](const MOUNT_ENTRY& a, const MOUNT_ENTRY& b) { return a.point.size() > b.point.size(); });
    return found;
}

bool is_mount_point(const std::string& folder) {
    for (const MOUNT_ENTRY& m : mount_entries_below(folder))
        if (m.point == folder) return true;
    return false;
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
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
    }
}

// Tells a child to end, and kills it when it does not.
void end_child(pid_t pid) {
    ::kill(pid, SIGTERM);
    if (wait_child(pid, 10s)) return;
    ::kill(pid, SIGKILL);
    wait_child(pid, 5s);
}

// Unmounts as root directly, else through the FUSE helper a user may run.
int unmount_folder(const std::string& folder, bool detach) {
    if (::umount2(folder.c_str(), detach ? MNT_DETACH : 0) == 0) return 0;
    const int err = errno;
    if (err != EPERM) return err;
    std::vector<std::string> args = {"fusermount", "-u", "-q"};
    if (detach) args.push_back("-z");
    args.push_back(folder);
    const pid_t pid = spawn_child(args);
    int st = 0;
    if (pid < 0 || !wait_child(pid, 10s, &st)) return EIO;
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : EBUSY;
}

// A drive folder with nothing mounted goes; one that cannot (files a user put there while
// it was an ordinary folder) is left read-only, so it takes nothing more.
void retire_folder(const std::string& folder) {
    if (is_mount_point(folder)) return;
    if (::rmdir(folder.c_str()) == 0 || errno == ENOENT) return;
    ::chmod(folder.c_str(), 0500);
}

// A FUSE mount whose server died answers ENOTCONN.
bool server_gone(const std::string& point) {
    struct stat st {};
    return ::stat(point.c_str(), &st) != 0 && errno == ENOTCONN;
}

// A program's exit status, or -1 when it could not run or did not end in time.
int run_tool(const std::vector<std::string>& args) {
    const pid_t pid = spawn_child(args);
    int st = 0;
    if (pid < 0) return -1;
    if (!wait_child(pid, 120s, &st)) {
        end_child(pid);
        return -1;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// An NTFS volume a crash left inconsistent (its MFT mirror behind the MFT, say) is one
// ntfs-3g refuses to serve: it is repaired first, as a dirty volume is checked before use.
void repair_ntfs(const std::string& disk_file, const std::string& folder) {
    if (run_tool({"ntfsfix", "-n", disk_file}) == 0) return;
    const int fixed = run_tool({"ntfsfix", disk_file});
    syslog(LOG_USER | (fixed == 0 ? LOG_WARNING : LOG_ERR),
           "%s: the NTFS file system for %s was not closed in order; ntfsfix %s (%d)", program_invocation_short_name,
           folder.c_str(),
           fixed == 0 ? "repaired it" : "could not repair it", fixed);
}

// A FUSE helper program in the foreground: it stays our child, so a dismount can wait
// until every write it still holds has reached the disk.
class C_HELPER_SERVER final : public C_DRIVE_SERVER {
public:
    explicit C_HELPER_SERVER(std::vector<std::string> args, std::string ntfs_to_check = {})
        : args_(std::move(args)), ntfs_to_check_(std::move(ntfs_to_check)) {}
    ~C_HELPER_SERVER() override {
        if (pid_ > 0) end_child(pid_);
    }

    bool start(const std::string& folder) override {
        if (!ntfs_to_check_.empty()) repair_ntfs(ntfs_to_check_, folder);
        std::vector<std::string> args = args_;
        args.push_back(folder);
        pid_ = spawn_child(args);
        if (pid_ < 0) return false;
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!is_live_mount(folder)) {
            if (wait_child(pid_, 0ms)) {
                pid_ = -1;
                return false;
            }
            if (std::chrono::steady_clock::now() >= end) {
                end_child(pid_);
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    void finish(bool forced) override {
        if (pid_ <= 0) return;
        // Unmounted, the helper writes out and ends by itself. Detached with files still
        // open it would wait for them: SIGTERM makes it write out and end now.
        if (!wait_child(pid_, forced ? 1s : 30s)) end_child(pid_);
        pid_ = -1;
    }

private:
    std::vector<std::string> args_;
    std::string ntfs_to_check_;  // the disk file, when the volume may be written
    pid_t pid_ = -1;
};

}  // namespace

pid_t spawn_child(const std::vector<std::string>& args) {
    if (args.empty()) return -1;
    // A helper comes from the system's own folders: what the daemon runs must not depend
    // on the search path of whoever started it.
    const std::string program = args[0].find('/') == std::string::npos ? find_system_program(args[0]) : args[0];
    if (program.empty()) return -1;
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

DISK_FS detect_disk_fs(const unsigned char* s) {
    if (std::memcmp(s + 3, "NTFS    ", 8) == 0) return DISK_FS::NTFS;
    if (s[510] != 0x55 || s[511] != 0xAA) return DISK_FS::NONE;
    if (std::memcmp(s + 54, "FAT", 3) == 0 || std::memcmp(s + 82, "FAT32", 5) == 0) return DISK_FS::FAT;
    return DISK_FS::NONE;
}

std::string ntfs_mount_options(bool read_only) {
    // ntfs-3g opens its drives to every user (allow_other) and shows every file rwxrwxrwx
    // unless told otherwise: this drive is its owner's alone, whoever opened it. Of its
    // defaults only silent stays: chmod and chown answer 0 and change nothing, as on a
    // FAT drive, so copies that keep modes (cp -p, rsync -a, git) work. Run by root it
    // mounts by itself, without the nosuid and nodev a user's mount always gets: a volume
    // from someone else must not bring set-user-ID programs or device files along.
    return std::string(read_only ? "ro," : "") + "no_detach,no_def_opts,silent,nosuid,nodev,uid=" +
           std::to_string(::geteuid()) + ",gid=" + std::to_string(::getegid()) + ",umask=077";
}

std::unique_ptr<C_DRIVE_SERVER> make_drive_server(DISK_FS fs, const std::string& disk_file, bool read_only) {
    switch (fs) {
    case DISK_FS::NTFS:
        return std::make_unique<C_HELPER_SERVER>(
            std::vector<std::string>{"ntfs-3g", "-o", ntfs_mount_options(read_only), disk_file},
            read_only ? std::string() : disk_file);
    default:
        return nullptr;
    }
}

std::vector<std::string> mounts_below(const std::string& folder) {
    std::vector<std::string> found;
    for (const MOUNT_ENTRY& m : mount_entries_below(folder))
        if (std::find(found.begin(), found.end(), m.point) == found.end()) found.push_back(m.point);
    return found;
}

bool is_live_mount(const std::string& folder) {
    if (!is_mount_point(folder)) return false;
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0;
}

C_DRIVE_FOLDERS::~C_DRIVE_FOLDERS() {
    for (auto& [letter, server] : servers_) {
        const std::string dir = folder(letter);
        server->unmount(dir, true);
        server->finish(true);
        retire_folder(dir);
    }
    servers_.clear();
    write_record();
}

bool C_DRIVE_FOLDERS::link(char letter, const std::string& disk_file, DISK_FS fs, bool read_only) {
    return link(letter, make_drive_server(fs, disk_file, read_only));
}

bool C_DRIVE_FOLDERS::link(char letter, std::unique_ptr<C_DRIVE_SERVER> server) {
    std::lock_guard<std::mutex> g(lock_);
    if (!server || servers_.count(letter)) return false;
    const std::string dir = folder(letter);
    // Someone else's mount (another daemon of this user sharing the drives root) keeps
    // its letter.
    if (is_mount_point(dir)) return false;
    std::error_code ec;
    std::filesystem::create_directories(root_, ec);
    // The person's own file or folder at the drive's path is neither changed nor hidden
    // under a mount; an empty folder is one a drive left.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && (!S_ISDIR(st.st_mode) || !empty_folder(dir))) {
        syslog(LOG_USER | LOG_ERR, "%s: drive %c: is not linked: %s is in the way; move it elsewhere",
               program_invocation_short_name, letter, dir.c_str());
        return false;
    }
    // Writable for the mount alone (a user's FUSE mount needs that); the file system
    // mounted there hides it at once.
    if (::mkdir(dir.c_str(), 0700) != 0 &&
        (errno != EEXIST || ((st.st_mode & 0700) != 0700 && ::chmod(dir.c_str(), 0700) != 0)))
        return false;
    if (!server->start(dir)) {
        server->finish(true);
        retire_folder(dir);
        return false;
    }
    servers_[letter] = std::move(server);
    write_record();
    return true;
}

VOLUME_ERROR C_DRIVE_SERVER::unmount(const std::string& folder, bool force) {
    // The helper's writes land on this process's disk files: waited for from a child.
    sync_file_system_in_child(folder);
    if (unmount_folder(folder, false) == EBUSY) {
        if (!force) return VE_FILES_OPEN;
        unmount_folder(folder, true);
    }
    return VE_SUCCESS;
}

VOLUME_ERROR C_DRIVE_FOLDERS::unlink(char letter, bool force) {
    std::lock_guard<std::mutex> g(lock_);
    const auto it = servers_.find(letter);
    const std::string dir = folder(letter);
    if (it == servers_.end()) return VE_SUCCESS;
    // Only a file open for writing keeps a drive. Readers and programs working in one of
    // its folders have nothing to lose: the drive is written out and detached from under
    // them, and what they still hold answers errors from then on.
    if (!force && !writers_on_mount(dir)) force = true;
    if (it->second->unmount(dir, force) == VE_FILES_OPEN) return VE_FILES_OPEN;
    it->second->finish(force);
    servers_.erase(it);
    retire_folder(dir);
    write_record();
    return VE_SUCCESS;
}

bool C_DRIVE_FOLDERS::linked(char letter) {
    std::lock_guard<std::mutex> g(lock_);
    return servers_.count(letter) != 0;
}

void C_DRIVE_FOLDERS::write_record() {
    if (record_file_.empty()) return;
    std::string text;
    for (const auto& [letter, server] : servers_)
        for (const MOUNT_ENTRY& m : mount_entries_below(folder(letter)))
            if (m.point == folder(letter)) {
                text += m.device + " " + m.raw_point + "\n";
                break;
            }
    if (text.empty())
        ::unlink(record_file_.c_str());
    else
        replace_file(record_file_, text, 0600);
}

void C_DRIVE_FOLDERS::clean_stale_mounts(const std::string& drives_root, const std::string& disk_folder,
                                         const std::string& record_file) {
    std::set<std::string> noted;
    if (!record_file.empty()) {
        std::ifstream in(record_file);
        std::string line;
        while (std::getline(in, line)) noted.insert(line);
    }
    // The disk folder is this runtime folder's own, and the daemon holds its lock.
    if (!disk_folder.empty())
        for (const MOUNT_ENTRY& m : mount_entries_below(disk_folder)) unmount_folder(m.point, true);
    if (!drives_root.empty()) {
        for (const MOUNT_ENTRY& m : mount_entries_below(drives_root)) {
            if (m.point == drives_root) continue;
            if (!noted.count(m.device + " " + m.raw_point) && !server_gone(m.point)) continue;
            if (unmount_folder(m.point, true) != 0) continue;
            if (m.point.rfind('/') == drives_root.size()) retire_folder(m.point);
        }
    }
    if (!record_file.empty()) ::unlink(record_file.c_str());
}
