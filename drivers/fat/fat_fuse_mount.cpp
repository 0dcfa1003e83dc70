// The life of a FAT folder's FUSE mount: its start with what the kernel may cache for it,
// the orderly unmount and the forced one.
#include "drivers/fat/fat_fuse.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "drivers/fat/fat_fuse_state.h"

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

// Unmounts as root directly, otherwise through fusermount3. 0 or -errno.
int unmount_folder(const std::string& folder, bool lazy)
{
    if (geteuid() == 0)
        return umount2(folder.c_str(), lazy ? MNT_DETACH : 0) == 0 ? 0 : -errno;
    pid_t pid = fork();
    if (pid < 0)
        return -errno;
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, 2);
        if (lazy)
            execlp("fusermount3", "fusermount3", "-u", "-z", "--", folder.c_str(), static_cast<char*>(nullptr));
        else
            execlp("fusermount3", "fusermount3", "-u", "--", folder.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -EBUSY;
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
        fuse_loop_config* config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_clone_fd(config, 0);
        fuse_loop_cfg_set_max_threads(config, 16);
        fuse_session_loop_mt(s->session, config);
        fuse_loop_cfg_destroy(config);
        std::lock_guard<std::mutex> g(s->lock);
        s->running = false;
    });
    return 0;
}

void C_FAT_FUSE::end_loop()
{
    if (loop_.joinable())
        loop_.join();
    // Already unmounted by now (a second lazy unmount of the folder finds nothing); this
    // closes the device, so what is left answers ENOTCONN, and frees the session's copy
    // of the folder name.
    fuse_session_unmount(state_->session);
    fuse_session_destroy(state_->session);
    state_.reset();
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
        if (r != 0)
            return r == -EINVAL ? -EBUSY : r;
        // Unmounting ended the connection, which ends the loop.
        end_loop();
        return 0;
    }
    // A handle on the root lets us wake the loop after the folder is detached, while
    // others may still hold it.
    int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    volume_.shutdown(true);
    fuse_session_exit(state_->session);
    unmount_folder(folder_, true);
    if (fd >= 0) {
        // One request after which a worker sees the exit. The loop may have ended
        // already (woken by a forget); then this waits until the device closes, so it
        // must not hold up the stop.
        std::thread([fd] {
            struct statfs sf;
            fstatfs(fd, &sf);
            ::close(fd);
        }).detach();
    }
    end_loop();
    return 0;
}
