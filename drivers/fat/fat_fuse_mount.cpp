// The life of a FAT folder's FUSE mount: its start with what the kernel may cache for it,
// the orderly unmount, and the forced one that seals the folder, writes out and drops
// what the kernel holds, and leaves the session to end with the last handle.
#include "drivers/fat/fat_fuse.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "drivers/fat/fat_fuse_state.h"
#include "drivers/fat/fuse_pool.h"

namespace {

// The first number in a file, or false.
bool read_number(const std::string& path, uint64_t& value)
{
    std::ifstream in(path);
    return static_cast<bool>(in >> value);
}

// The system's dirty-page limit at most: dirty_bytes, else dirty_ratio of all memory.
uint64_t system_dirty_limit()
{
    uint64_t bytes = 0;
    if (read_number("/proc/sys/vm/dirty_bytes", bytes) && bytes != 0)
        return bytes;
    uint64_t percent = 20;
    read_number("/proc/sys/vm/dirty_ratio", percent);
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    uint64_t kib = 0;
    while (meminfo >> key >> kib)
        if (key == "MemTotal:")
            return kib * 1024 / 100 * percent;
    return uint64_t{1} << 32;
}

// What the kernel holds written and not yet sent for the mount on device dev: the dirty
// limit of its backing device, strict for FUSE mounts; a quarter more, for writers that
// each pass it a little before they are held.
uint64_t kernel_write_back_limit(dev_t dev)
{
    const std::string bdi = "/sys/class/bdi/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev)) + "/";
    uint64_t limit = 0;
    if (dev == 0 || !read_number(bdi + "max_bytes", limit) || limit == 0) {
        // Kernels before 6.2 give only the device's share of the system's limit.
        uint64_t percent = 100;
        if (dev != 0)
            read_number(bdi + "max_ratio", percent);
        limit = system_dirty_limit() / 100 * std::min<uint64_t>(percent, 100);
    }
    return limit + limit / 4;
}

// The permission bits a drive shows: as the kernel's FAT shows every file, what the umask
// of whoever serves it leaves, but only the owner's, since a drive folder is its owner's
// alone. Read where it does not change the umask, which other threads may be using.
uint32_t shown_mode_bits()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0)
            return 0700 & ~static_cast<uint32_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    return 0700;
}

// How long an unmount that finds the folder busy is tried again: releases on their way.
constexpr int k_release_rounds = 40;
constexpr std::chrono::milliseconds k_release_pause{25};

// The FUSE helper from the system's own folders, never from the search path of whoever
// started us.
std::string fusermount_program()
{
    for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        std::string path = std::string(dir) + "/fusermount3";
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

// Unmounts as root directly, otherwise through fusermount3. 0 or -errno.
int unmount_folder(const std::string& folder, bool lazy)
{
    if (geteuid() == 0)
        return umount2(folder.c_str(), lazy ? MNT_DETACH : 0) == 0 ? 0 : -errno;
    const std::string helper = fusermount_program();
    if (helper.empty())
        return -ENOENT;
    pid_t pid = fork();
    if (pid < 0)
        return -errno;
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, 2);
        if (lazy)
            execl(helper.c_str(), "fusermount3", "-u", "-z", "--", folder.c_str(), static_cast<char*>(nullptr));
        else
            execl(helper.c_str(), "fusermount3", "-u", "--", folder.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -EBUSY;
}

// Frees a session whose loop has ended. Unmounting is only freeing once the kernel has
// ended the connection; otherwise the device is just closed, since the folder, detached
// before, may hold another mount by now.
void destroy_session(fuse_session* se)
{
    pollfd p{fuse_session_fd(se), 0, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLERR))
        fuse_session_unmount(se);
    fuse_session_destroy(se);
}

// The kernel's cached pages of the inodes dropped (written back first when dirty);
// attributes only with pages false.
void invalidate(fuse_session* se, const std::vector<uint64_t>& inodes, bool pages)
{
    for (uint64_t ino : inodes)
        fuse_lowlevel_notify_inval_inode(se, ino, pages ? 0 : -1, 0);
}

// Every number the kernel may hold an inode under: the volume's, and the aliases.
std::vector<uint64_t> kernel_inodes(C_FAT_VOLUME& volume, S_FAT_FUSE_STATE& s)
{
    std::vector<uint64_t> inodes = volume.looked_up_inodes();
    std::lock_guard<std::mutex> g(s.alias_lock);
    for (const auto& [alias, ignored] : s.aliases)
        inodes.push_back(alias);
    return inodes;
}

}  // namespace

C_FAT_FUSE::C_FAT_FUSE(C_FAT_VOLUME& volume) : volume_(volume) {}

C_FAT_FUSE::~C_FAT_FUSE()
{
    if (state_)
        stop(true);
}

bool C_FAT_FUSE::running() const
{
    if (!state_)
        return false;
    std::lock_guard<std::mutex> g(state_->lock);
    return state_->running;
}

int C_FAT_FUSE::start(const std::string& folder, bool read_only, std::string* why, const std::string& source)
{
    if (state_)
        return -EBUSY;
    folder_ = folder;
    auto s = std::make_shared<S_FAT_FUSE_STATE>();
    s->volume = &volume_;
    s->read_only = read_only || volume_.read_only();
    s->mode_bits = shown_mode_bits();
    // Commas and backslashes in the source would end or escape the option.
    std::string fsname;
    for (char c : source) {
        if (c == ',' || c == '\\')
            fsname += '\\';
        fsname += c;
    }
    std::string opts = "fsname=" + fsname + ",subtype=vmkfat,max_read=" + std::to_string(fat_fuse_max_transfer);
    if (s->read_only)
        opts += ",ro";
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    if (fuse_opt_add_arg(&args, "vmkfat") != 0 || fuse_opt_add_arg(&args, "-o") != 0 ||
        fuse_opt_add_arg(&args, opts.c_str()) != 0) {
        fuse_opt_free_args(&args);
        return -ENOMEM;
    }
    s->session = fuse_session_new(&args, &fat_fuse_ops, sizeof fat_fuse_ops, s.get());
    fuse_opt_free_args(&args);
    if (s->session == nullptr) {
        if (why)
            *why = "cannot create the FUSE session";
        return -EIO;
    }
    if (fuse_session_mount(s->session, folder.c_str()) != 0) {
        fuse_session_destroy(s->session);
        if (why)
            *why = "cannot mount on " + folder;
        return -EIO;
    }
    // The mount's device, from what the kernel knows without asking the loop, which does
    // not run yet.
    struct statx sx {};
    const bool known = ::statx(AT_FDCWD, folder.c_str(), AT_STATX_DONT_SYNC, STATX_INO, &sx) == 0;
    s->write_back_limit = kernel_write_back_limit(known ? makedev(sx.stx_dev_major, sx.stx_dev_minor) : 0);
    s->running = true;
    state_ = s;
    loop_ = std::thread([s] {
        serve_fuse_session(s->session);
        std::lock_guard<std::mutex> g(s->lock);
        s->running = false;
        if (s->abandoned)
            destroy_session(s->session);
    });
    return 0;
}

void C_FAT_FUSE::end_loop()
{
    if (loop_.joinable())
        loop_.join();
    destroy_session(state_->session);
    state_.reset();
}

void C_FAT_FUSE::seal()
{
    S_FAT_FUSE_STATE& s = *state_;
    s.sealer = gettid();
    s.gate = E_FAT_GATE::SEALED;
    const std::vector<uint64_t> inodes = kernel_inodes(volume_, s);
    // With its attributes cached, a write goes into the kernel's cache without asking us;
    // from now on every write asks first, and is refused.
    invalidate(s.session, inodes, false);
    // What the kernel holds goes to the volume. A write that asked before the seal holds
    // its file's lock until its pages are in the cache: an fsync of the file waits for it
    // and then sends them.
    const int root = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root >= 0) {
        ::syncfs(root);
        ::close(root);
    }
    for (const std::string& path : volume_.open_file_paths()) {
        const int fd = ::open((folder_ + path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        ::fsync(fd);
        ::close(fd);
    }
    // The files' plaintext leaves the kernel's cache.
    invalidate(s.session, inodes, true);
}

int C_FAT_FUSE::stop(bool force)
{
    if (!state_)
        return 0;
    if (!running()) {
        // Unmounted from outside; the loop has ended by itself.
        volume_.sync_all();
        end_loop();
        return 0;
    }
    if (!force) {
        // The kernel knows which files are open: a release may still be on its way after
        // a close, so the unmount itself decides whether the folder is busy.
        int r = volume_.sync_all();
        if (r != 0 && r != -EIO)
            return r;
        r = unmount_folder(folder_, false);
        // A close answers its caller before the kernel has had the release answered, and
        // the folder counts as busy until then: it is asked again for a short while, so
        // only a file that stays open keeps the drive.
        for (int round = 0; r == -EBUSY && round < k_release_rounds; ++round) {
            std::this_thread::sleep_for(k_release_pause);
            r = unmount_folder(folder_, false);
        }
        if (r != 0)
            return r == -EINVAL ? -EBUSY : r;
        // Unmounting ended the connection, which ends the loop.
        end_loop();
        return 0;
    }
    seal();
    const std::vector<uint64_t> inodes = kernel_inodes(volume_, *state_);
    volume_.shutdown(true);
    state_->gate = E_FAT_GATE::CLOSED;
    {
        // What got through the gate before it closed ends before the volume may go.
        S_FAT_FUSE_STATE& s = *state_;
        std::unique_lock<std::mutex> g(s.lock);
        s.passed.wait(g, [&] { return s.passing.load() == 0; });
    }
    // Pages a write still put in the cache after the seal fail now, and the kernel tells
    // their writer at the file's fsync or close.
    invalidate(state_->session, inodes, true);
    unmount_folder(folder_, true);
    const std::shared_ptr<S_FAT_FUSE_STATE> s = state_;
    {
        std::lock_guard<std::mutex> g(s->lock);
        if (s->running) {
            // Handles are still open on the detached folder: they get EIO until closed,
            // and the loop ends with the last of them.
            s->abandoned = true;
            loop_.detach();
            state_.reset();
            return 0;
        }
    }
    end_loop();
    return 0;
}
