#define FUSE_USE_VERSION 35
#include "drivers/nt/disk_fs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fuse3/fuse.h>
#include <memory>
#include <shared_mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "drivers/nt/vdisk_driver.h"

namespace {

constexpr uint64_t SECTOR = 512;

C_VDISK_DRIVER& driver_of() { return *static_cast<C_VDISK_DRIVER*>(fuse_get_context()->private_data); }

C_VDISK_UNIT* unit_of_path(const char* path) {
    if (path[0] != '/') return nullptr;
    C_VDISK_UNIT* u = driver_of().unit_by_name(path + 1);
    return u && u->in_use() ? u : nullptr;
}

int errno_of(uint32_t status) {
    switch (status) {
    case STATUS_SUCCESS: return 0;
    case STATUS_NO_MEDIA_IN_DEVICE: return ENOMEDIUM;
    case STATUS_NO_SUCH_DEVICE: return ENODEV;
    case STATUS_INVALID_PARAMETER: return EINVAL;
    case STATUS_MEDIA_WRITE_PROTECTED: return EROFS;
    default: return EIO;
    }
}

// Partial sectors are read and merged here, as a block device's cache would; the unit
// itself takes whole sectors only. The lock keeps a merge from racing another write to
// the same sector.
std::shared_mutex g_merge;

int disk_getattr(const char* path, struct stat* st, fuse_file_info*) {
    std::memset(st, 0, sizeof *st);
    st->st_uid = ::getuid();
    st->st_gid = ::getgid();
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0700;
        st->st_nlink = 2;
        return 0;
    }
    C_VDISK_UNIT* u = unit_of_path(path);
    if (!u) return -ENOENT;
    st->st_mode = S_IFREG | (u->read_only() ? 0400 : 0600);
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(u->disk_size());
    st->st_blksize = 4096;
    return 0;
}

int disk_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0) return -ENOTDIR;
    fill(buf, ".", nullptr, 0, FUSE_FILL_DIR_PLUS);
    fill(buf, "..", nullptr, 0, FUSE_FILL_DIR_PLUS);
    for (C_VDISK_UNIT* u : driver_of().units())
        if (u->in_use()) fill(buf, u->name().c_str(), nullptr, 0, FUSE_FILL_DIR_PLUS);
    return 0;
}

int disk_open(const char* path, fuse_file_info* fi) {
    C_VDISK_UNIT* u = unit_of_path(path);
    if (!u) return -ENOENT;
    if ((fi->flags & O_ACCMODE) != O_RDONLY && u->read_only()) return -EROFS;
    fi->fh = u->number();
    // No page cache: the same file name shows another volume after a remount, and a
    // locked volume must not stay readable from memory.
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

C_VDISK_UNIT* unit_of(fuse_file_info* fi) { return driver_of().unit(static_cast<unsigned>(fi->fh)); }

struct ALIGNED_FREE {
    void operator()(uint8_t* p) const { std::free(p); }
};

int disk_read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
    C_VDISK_UNIT* u = unit_of(fi);
    if (!u || off < 0) return -EIO;
    const uint64_t disk = u->disk_size();
    const uint64_t offset = static_cast<uint64_t>(off);
    if (offset >= disk) return 0;
    size = static_cast<size_t>(std::min<uint64_t>(size, disk - offset));
    std::shared_lock<std::shared_mutex> g(g_merge);
    if (offset % SECTOR == 0 && size % SECTOR == 0) {
        const uint32_t status = u->transfer(false, offset, reinterpret_cast<uint8_t*>(buf), static_cast<uint32_t>(size));
        return status ? -errno_of(status) : static_cast<int>(size);
    }
    const uint64_t first = offset / SECTOR * SECTOR;
    const uint64_t end = (offset + size + SECTOR - 1) / SECTOR * SECTOR;
    std::unique_ptr<uint8_t, ALIGNED_FREE> bounce(static_cast<uint8_t*>(std::aligned_alloc(SECTOR, end - first)));
    if (!bounce) return -ENOMEM;
    if (int e = errno_of(u->transfer(false, first, bounce.get(), static_cast<uint32_t>(end - first)))) return -e;
    std::memcpy(buf, bounce.get() + (offset - first), size);
    return static_cast<int>(size);
}

int disk_write(const char*, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
    C_VDISK_UNIT* u = unit_of(fi);
    if (!u || off < 0) return -EIO;
    const uint64_t disk = u->disk_size();
    const uint64_t offset = static_cast<uint64_t>(off);
    if (offset >= disk || size > disk - offset) return -ENOSPC;
    if (offset % SECTOR == 0 && size % SECTOR == 0) {
        std::shared_lock<std::shared_mutex> g(g_merge);
        const uint32_t status =
            u->transfer(true, offset, reinterpret_cast<uint8_t*>(const_cast<char*>(buf)), static_cast<uint32_t>(size));
        return status ? -errno_of(status) : static_cast<int>(size);
    }
    std::unique_lock<std::shared_mutex> g(g_merge);
    const uint64_t first = offset / SECTOR * SECTOR;
    const uint64_t end = (offset + size + SECTOR - 1) / SECTOR * SECTOR;
    std::unique_ptr<uint8_t, ALIGNED_FREE> bounce(static_cast<uint8_t*>(std::aligned_alloc(SECTOR, end - first)));
    if (!bounce) return -ENOMEM;
    const uint32_t span = static_cast<uint32_t>(end - first);
    // Only the partial sectors at either end need their old contents.
    if (int e = errno_of(u->transfer(false, first, bounce.get(), SECTOR))) return -e;
    if (end - first > SECTOR)
        if (int e = errno_of(u->transfer(false, end - SECTOR, bounce.get() + span - SECTOR, SECTOR))) return -e;
    std::memcpy(bounce.get() + (offset - first), buf, size);
    if (int e = errno_of(u->transfer(true, first, bounce.get(), span))) return -e;
    return static_cast<int>(size);
}

int disk_fsync(const char*, int, fuse_file_info* fi) {
    C_VDISK_UNIT* u = unit_of(fi);
    return u ? -errno_of(u->flush()) : -EIO;
}

int disk_truncate(const char* path, off_t size, fuse_file_info*) {
    // The disk's size is fixed; opening it with O_TRUNC must not fail.
    C_VDISK_UNIT* u = unit_of_path(path);
    if (!u) return -ENOENT;
    return static_cast<uint64_t>(size) == u->disk_size() || size == 0 ? 0 : -EINVAL;
}

void* disk_init(fuse_conn_info*, fuse_config* cfg) {
    cfg->direct_io = 1;
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->use_ino = 0;
    return fuse_get_context()->private_data;
}

}  // namespace

C_DISK_FS::C_DISK_FS(C_VDISK_DRIVER& driver, std::string folder) : driver_(driver), folder_(std::move(folder)) {}

C_DISK_FS::~C_DISK_FS() { stop(); }

bool C_DISK_FS::start() {
    static fuse_operations ops = [] {
        fuse_operations o{};
        o.getattr = disk_getattr;
        o.readdir = disk_readdir;
        o.open = disk_open;
        o.read = disk_read;
        o.write = disk_write;
        o.fsync = disk_fsync;
        o.truncate = disk_truncate;
        o.init = disk_init;
        return o;
    }();
    ::mkdir(folder_.c_str(), 0700);
    char arg0[] = "brnocknt";
    char* argv[] = {arg0, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    fuse_ = fuse_new(&args, &ops, sizeof ops, &driver_);
    fuse_opt_free_args(&args);
    if (!fuse_) return false;
    if (fuse_mount(fuse_, folder_.c_str()) != 0) {
        fuse_destroy(fuse_);
        fuse_ = nullptr;
        return false;
    }
    loop_ = std::thread([this] {
        fuse_loop_config* config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_clone_fd(config, 0);
        fuse_loop_cfg_set_max_threads(config, 16);
        fuse_loop_mt(fuse_, config);
        fuse_loop_cfg_destroy(config);
    });
    return true;
}

void C_DISK_FS::stop() {
    if (!fuse_) return;
    fuse_exit(fuse_);
    fuse_unmount(fuse_);
    if (loop_.joinable()) loop_.join();
    fuse_destroy(fuse_);
    fuse_ = nullptr;
}
