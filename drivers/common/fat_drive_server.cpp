#include "drivers/common/fat_drive_server.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "drivers/fat/fat_cache.h"
#include "drivers/fat/fat_fuse.h"
#include "drivers/fat/fat_volume.h"
#include "platform/processes/child_sync.h"

namespace {

// Runs fsck.fat on the disk file and answers its exit code (-1 when it could not run).
int run_fsck(const char* mode, const std::string& disk_file) {
    const pid_t pid = spawn_child({"fsck.fat", mode, disk_file});
    if (pid < 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// fsck.fat 4.2 counts a cluster chain of exactly 4 GiB as empty and cuts its file to 0
// bytes in a repair: any file over 4 GiB less one cluster. True when the volume holds one
// (looked for in at most 100,000 folders, since a damaged volume may loop).
bool holds_files_fsck_cuts(C_FAT_DEVICE& device) {
    std::unique_ptr<C_FAT_VOLUME> volume;
    if (C_FAT_VOLUME::mount(device, true, volume) != 0) return false;
    const uint64_t over = (uint64_t{1} << 32) - volume->geometry().cluster_bytes;
    std::vector<uint64_t> folders{C_FAT_VOLUME::root_ino};
    bool found = false;
    for (size_t seen = 0; !folders.empty() && !found && seen < 100000; ++seen) {
        const uint64_t folder = folders.back();
        folders.pop_back();
        std::vector<std::string> below;
        volume->readdir(folder, 0, [&](const std::string& name, const S_FAT_ATTR& a, uint64_t) {
            if (a.is_dir)
                below.push_back(name);
            else
                found = found || a.size > over;
            return !found;
        });
        for (const std::string& name : below) {
            S_FAT_ATTR a;
            if (volume->lookup(folder, name, a) == 0) folders.push_back(a.ino);
        }
        // Looked at: its listing goes once the folders below it are done with too.
        volume->forget(folder, 1);
    }
    return found;
}

class C_FAT_DRIVE_SERVER final : public C_DRIVE_SERVER {
public:
    C_FAT_DRIVE_SERVER(std::unique_ptr<C_FAT_DEVICE> disk, std::string disk_file, bool read_only)
        : device_(std::move(disk)), cache_(*device_), disk_file_(std::move(disk_file)), read_only_(read_only) {}
    ~C_FAT_DRIVE_SERVER() override { finish(true); }

    bool start(const std::string& folder) override {
        bool read_only = read_only_;
        if (!read_only && C_FAT_VOLUME::fat_volume_is_dirty(*device_)) read_only = !repair(folder);
        std::string why;
        if (C_FAT_VOLUME::mount(cache_, read_only, volume_, &why) != 0) {
            syslog(LOG_USER | LOG_ERR, "%s: the FAT file system for %s cannot be served: %s",
                   program_invocation_short_name, folder.c_str(),
                   why.c_str());
            return false;
        }
        if (!volume_->damage().empty())
            syslog(LOG_USER | LOG_ERR,
                   "%s: the FAT file system for %s has damaged cluster chains (%s); served read-only until "
                   "fsck.fat repairs it",
                   program_invocation_short_name, folder.c_str(), volume_->damage().c_str());
        fuse_ = std::make_unique<C_FAT_FUSE>(*volume_);
        if (fuse_->start(folder, read_only, &why, disk_file_) != 0) {
            syslog(LOG_USER | LOG_ERR, "%s: %s cannot be mounted: %s", program_invocation_short_name,
                   folder.c_str(), why.c_str());
            fuse_.reset();
            volume_->shutdown(false);
            volume_.reset();
            return false;
        }
        return true;
    }

    VOLUME_ERROR unmount(const std::string& folder, bool force) override {
        if (!fuse_) return VE_SUCCESS;
        // Pages the kernel still holds for the folder reach the file system first; the
        // wait for our own mount is a child's.
        sync_file_system_in_child(folder);
        if (fuse_->stop(false) == 0) return VE_SUCCESS;
        if (!force) return VE_FILES_OPEN;
        // Written out and closed: the handles still open answer EIO from now on.
        fuse_->stop(true);
        return VE_SUCCESS;
    }

    void finish(bool forced) override {
        if (fuse_) fuse_->stop(true);
        fuse_.reset();
        if (volume_) volume_->shutdown(forced);
        volume_.reset();
        cache_.drop();
    }

private:
    // As a dirty FAT volume is checked before use; true once it is sound again.
    bool repair(const std::string& folder) {
        if (holds_files_fsck_cuts(*device_)) {
            syslog(LOG_USER | LOG_ERR,
                   "%s: the FAT file system for %s was not closed in order and holds a file of nearly 4 GiB, "
                   "which fsck.fat would cut to nothing; not repaired, served read-only",
                   program_invocation_short_name, folder.c_str());
            return false;
        }
        const int fixed = run_fsck("-a", disk_file_);
        const int left = run_fsck("-n", disk_file_);
        if (left == 0) {
            syslog(LOG_USER | LOG_WARNING,
                   "%s: the FAT file system for %s was not closed in order; checked and repaired (fsck.fat %d)",
                   program_invocation_short_name, folder.c_str(), fixed);
            return true;
        }
        syslog(LOG_USER | LOG_ERR,
               "%s: the FAT file system for %s is damaged and could not be repaired (fsck.fat %d, %d); "
               "served read-only",
               program_invocation_short_name, folder.c_str(), fixed, left);
        return false;
    }

    std::unique_ptr<C_FAT_DEVICE> device_;
    C_FAT_CACHED_DEVICE cache_;  // what the volume reads and writes through
    std::string disk_file_;
    bool read_only_;
    std::unique_ptr<C_FAT_VOLUME> volume_;
    std::unique_ptr<C_FAT_FUSE> fuse_;
};

}  // namespace

std::unique_ptr<C_DRIVE_SERVER> make_fat_drive_server(std::unique_ptr<C_FAT_DEVICE> disk,
                                                      const std::string& disk_file, bool read_only) {
    if (!disk) return nullptr;
    return std::make_unique<C_FAT_DRIVE_SERVER>(std::move(disk), disk_file, read_only);
}
