// The disk folder's FUSE operations over a driver's set of disks. A daemon includes this
// in one file of its own and instantiates C_DISK_FS for its set there.
#pragma once

#define FUSE_USE_VERSION 312
#include "drivers/common/disk_fs.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fuse3/fuse_lowlevel.h>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "drivers/common/disk_status.h"
#include "drivers/fat/fuse_pool.h"
#include "engine/driver/device_protocol.h"

namespace disk_fs_detail {

constexpr uint64_t SECTOR = 512;
// Inode numbers: the root folder, then one for each mount of a unit: the unit's number
// and the mount's generation. A file opened on one volume is never another volume's,
// and the kernel's cached pages of one never show as the next's.
constexpr fuse_ino_t FIRST_UNIT_INO = FUSE_ROOT_ID + 1;
constexpr unsigned UNIT_BITS = 20;

// A mount's attributes never change (its inode is its own), so the kernel may keep them:
// otherwise every cached write would first ask for the size.
constexpr double UNIT_ATTR_SECONDS = 3600;

template <typename DISK>
fuse_ino_t ino_of(const DISK& u) {
    return FIRST_UNIT_INO + (uint64_t{u.mount_generation()} << UNIT_BITS | u.number());
}
// Reads up to this size are served on the thread that took them from the kernel.
constexpr size_t SMALL_READ = 65536;  // one transfer buffer of an NT unit

template <typename SET>
SET& driver_of(fuse_req_t req) {
    return *static_cast<SET*>(fuse_req_userdata(req));
}

template <typename SET>
typename SET::DISK* unit_of_ino(fuse_req_t req, fuse_ino_t ino) {
    if (ino < FIRST_UNIT_INO) return nullptr;
    typename SET::DISK* u = driver_of<SET>(req).unit(static_cast<unsigned>((ino - FIRST_UNIT_INO) & ((1u << UNIT_BITS) - 1)));
    return u && u->in_use() && ino_of(*u) == ino ? u : nullptr;
}

// An open disk file holds its unit and the generation of the mount it was opened on.
template <typename SET>
typename SET::DISK* unit_of(fuse_req_t req, fuse_file_info* fi) {
    return driver_of<SET>(req).unit(static_cast<unsigned>(fi->fh & 0xFFFFFFFFu));
}

inline uint32_t generation_of(const fuse_file_info* fi) { return static_cast<uint32_t>(fi->fh >> 32); }

// Partial sectors are read and merged here, as a block device's cache would; the unit
// itself takes whole sectors only. The lock keeps a merge from racing another write to
// the same sector.
inline std::shared_mutex g_merge;

// The daemon's own identity, which never changes: asked once, not for every attribute.
inline uid_t owner_uid() {
    static const uid_t uid = ::getuid();
    return uid;
}

inline gid_t owner_gid() {
    static const gid_t gid = ::getgid();
    return gid;
}

inline struct stat root_attr() {
    struct stat st {};
    st.st_ino = FUSE_ROOT_ID;
    st.st_mode = S_IFDIR | 0700;
    st.st_nlink = 2;
    st.st_uid = owner_uid();
    st.st_gid = owner_gid();
    return st;
}

template <typename DISK>
struct stat unit_attr(DISK& u) {
    struct stat st {};
    st.st_ino = ino_of(u);
    st.st_mode = S_IFREG | (u.read_only() ? 0400 : 0600);
    st.st_nlink = 1;
    st.st_uid = owner_uid();
    st.st_gid = owner_gid();
    st.st_size = static_cast<off_t>(u.disk_size());
    st.st_blksize = 4096;
    return st;
}

template <typename SET>
void disk_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    typename SET::DISK* u = nullptr;
    try {
        if (parent == FUSE_ROOT_ID) u = driver_of<SET>(req).unit_by_name(name);
    } catch (const std::bad_alloc&) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    if (!u || !u->in_use()) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    // The name is looked up every time: it shows another volume after a remount.
    fuse_entry_param e{};
    e.ino = ino_of(*u);
    e.attr = unit_attr(*u);
    e.attr_timeout = UNIT_ATTR_SECONDS;
    fuse_reply_entry(req, &e);
}

template <typename SET>
void disk_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    if (ino == FUSE_ROOT_ID) {
        const struct stat st = root_attr();
        fuse_reply_attr(req, &st, 0);
        return;
    }
    // A file of a volume that is gone (dismounted, or another mounted since) has no device.
    typename SET::DISK* u = unit_of_ino<SET>(req, ino);
    if (!u) {
        fuse_reply_err(req, ENODEV);
        return;
    }
    const struct stat st = unit_attr(*u);
    fuse_reply_attr(req, &st, UNIT_ATTR_SECONDS);
}

template <typename SET>
void disk_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info*) {
    typename SET::DISK* u = unit_of_ino<SET>(req, ino);
    if (!u) {
        fuse_reply_err(req, ino == FUSE_ROOT_ID ? ENOSYS : ENODEV);
        return;
    }
    // Times are the kernel's to keep (it sends them after cached writes); the rest of a
    // disk's attributes cannot change.
    constexpr int times = FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW |
                          FUSE_SET_ATTR_MTIME_NOW | FUSE_SET_ATTR_CTIME;
    if ((to_set & ~(times | FUSE_SET_ATTR_SIZE)) != 0) {
        fuse_reply_err(req, ENOSYS);
        return;
    }
    // The disk's size is fixed; opening it with O_TRUNC must not fail.
    const uint64_t size = static_cast<uint64_t>(attr->st_size);
    if ((to_set & FUSE_SET_ATTR_SIZE) && size != 0 && size != u->disk_size()) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    const struct stat st = unit_attr(*u);
    fuse_reply_attr(req, &st, UNIT_ATTR_SECONDS);
}

template <typename SET>
void disk_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    if (ino != FUSE_ROOT_ID) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    // Out of memory must answer the kernel, not end the daemon with every volume in it.
    try {
        std::vector<std::pair<std::string, struct stat>> entries;
        entries.emplace_back(".", root_attr());
        entries.emplace_back("..", root_attr());
        for (typename SET::DISK* u : driver_of<SET>(req).units())
            if (u->in_use()) entries.emplace_back(u->name(), unit_attr(*u));
        std::vector<char> buf(size);
        size_t used = 0;
        for (size_t i = static_cast<size_t>(std::max<off_t>(off, 0)); i < entries.size(); ++i) {
            const size_t n = fuse_add_direntry(req, buf.data() + used, size - used, entries[i].first.c_str(),
                                               &entries[i].second, static_cast<off_t>(i + 1));
            if (n > size - used) break;
            used += n;
        }
        fuse_reply_buf(req, buf.data(), used);
    } catch (const std::bad_alloc&) {
        fuse_reply_err(req, ENOMEM);
    }
}

template <typename SET>
void disk_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    typename SET::DISK* u = unit_of_ino<SET>(req, ino);
    if (!u) {
        fuse_reply_err(req, ino == FUSE_ROOT_ID ? EISDIR : ENOENT);
        return;
    }
    if ((fi->flags & O_ACCMODE) != O_RDONLY && u->read_only()) {
        fuse_reply_err(req, EROFS);
        return;
    }
    fi->fh = uint64_t{u->mount_generation()} << 32 | u->number();
    // Through the page cache, as a block device's buffers: a file system on the disk
    // (ntfs-3g) writes in small synchronous pieces. Pages cached before this open are
    // dropped; the unit drops them all when its drive, lock or mount changes.
    fi->direct_io = 0;
    fi->keep_cache = 0;
    fuse_reply_open(req, fi);
}

struct ALIGNED_FREE {
    void operator()(uint8_t* p) const { std::free(p); }
};

// A sector-aligned buffer for the whole sectors around a partial one; it holds
// plaintext, so it is wiped when it goes.
class BOUNCE {
public:
    explicit BOUNCE(size_t size) : size_(size), data_(static_cast<uint8_t*>(std::aligned_alloc(SECTOR, size))) {}
    ~BOUNCE() {
        if (data_) explicit_bzero(data_, size_);
        std::free(data_);
    }
    BOUNCE(const BOUNCE&) = delete;
    BOUNCE& operator=(const BOUNCE&) = delete;
    uint8_t* get() const { return data_; }

private:
    size_t size_;
    uint8_t* data_;
};

// A whole-sector read goes to the unit's worker, which answers the kernel itself from
// its own buffers once the data is there, so this thread is free for the next request.
template <typename REQUEST>
struct READ_CALL {
    REQUEST request;
    fuse_req_t req;
};

template <typename REQUEST>
void read_done(REQUEST* request, const uint8_t* data) {
    std::unique_ptr<READ_CALL<REQUEST>> call(static_cast<READ_CALL<REQUEST>*>(request->context));
    if (data)
        fuse_reply_buf(call->req, reinterpret_cast<const char*>(data), request->length);
    else
        fuse_reply_err(call->req, unit_status_errno(request->status));
}

template <typename SET>
void disk_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    typename SET::DISK* u = unit_of<SET>(req, fi);
    const uint32_t generation = generation_of(fi);
    if (!u || off < 0) {
        fuse_reply_err(req, EIO);
        return;
    }
    const uint64_t disk = u->disk_size();
    const uint64_t offset = static_cast<uint64_t>(off);
    if (offset >= disk) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    size = static_cast<size_t>(std::min<uint64_t>(size, disk - offset));
    if (offset % SECTOR == 0 && size % SECTOR == 0 && size <= SMALL_READ) {
        // A small read waits here instead: the thread that took the request is still
        // running when the worker ends, which answers sooner than a hand-over would.
        thread_local std::unique_ptr<uint8_t, ALIGNED_FREE> small(
            static_cast<uint8_t*>(std::aligned_alloc(4096, SMALL_READ)));
        if (!small) {
            fuse_reply_err(req, ENOMEM);
            return;
        }
        if (int e = unit_status_errno(u->transfer(false, offset, small.get(), static_cast<uint32_t>(size), generation)))
            fuse_reply_err(req, e);
        else
            fuse_reply_buf(req, reinterpret_cast<const char*>(small.get()), size);
        explicit_bzero(small.get(), size);  // a failed read may have filled part of it
        return;
    }
    if (offset % SECTOR == 0 && size % SECTOR == 0) {
        using REQUEST = typename SET::REQUEST;
        std::unique_ptr<READ_CALL<REQUEST>> call(new (std::nothrow) READ_CALL<REQUEST>);
        if (!call) {
            fuse_reply_err(req, ENOMEM);
            return;
        }
        call->req = req;
        call->request.offset = offset;
        call->request.length = static_cast<uint32_t>(size);
        call->request.complete = read_done<REQUEST>;
        call->request.context = call.get();
        call->request.generation = generation;
        const uint32_t status = u->submit(&call->request);
        if (status == STATUS_PENDING)
            call.release();  // read_done owns it now
        else
            fuse_reply_err(req, unit_status_errno(status));
        return;
    }
    const uint64_t first = offset / SECTOR * SECTOR;
    const uint64_t end = (offset + size + SECTOR - 1) / SECTOR * SECTOR;
    BOUNCE bounce(end - first);
    if (!bounce.get()) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    if (int e = unit_status_errno(u->transfer(false, first, bounce.get(), static_cast<uint32_t>(end - first), generation))) {
        fuse_reply_err(req, e);
        return;
    }
    fuse_reply_buf(req, reinterpret_cast<const char*>(bounce.get() + (offset - first)), size);
}

// Writes wait for the worker: the kernel's buffer is only lent for the call.
template <typename DISK>
int write_to(DISK* u, uint32_t generation, const char* buf, size_t size, uint64_t offset) {
    const uint64_t disk = u->disk_size();
    if (offset >= disk || size > disk - offset) return -ENOSPC;
    if (offset % SECTOR == 0 && size % SECTOR == 0) {
        std::shared_lock<std::shared_mutex> g(g_merge);
        const uint32_t status =
            u->transfer(true, offset, reinterpret_cast<uint8_t*>(const_cast<char*>(buf)), static_cast<uint32_t>(size),
                        generation);
        return status ? -unit_status_errno(status) : static_cast<int>(size);
    }
    std::unique_lock<std::shared_mutex> g(g_merge);
    const uint64_t first = offset / SECTOR * SECTOR;
    const uint64_t end = (offset + size + SECTOR - 1) / SECTOR * SECTOR;
    BOUNCE bounce(end - first);
    if (!bounce.get()) return -ENOMEM;
    const uint32_t span = static_cast<uint32_t>(end - first);
    // Only the partial sectors at either end need their old contents.
    if (int e = unit_status_errno(u->transfer(false, first, bounce.get(), SECTOR, generation))) return -e;
    if (end - first > SECTOR)
        if (int e = unit_status_errno(u->transfer(false, end - SECTOR, bounce.get() + span - SECTOR, SECTOR, generation)))
            return -e;
    std::memcpy(bounce.get() + (offset - first), buf, size);
    if (int e = unit_status_errno(u->transfer(true, first, bounce.get(), span, generation))) return -e;
    return static_cast<int>(size);
}

template <typename SET>
void disk_write(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
    typename SET::DISK* u = unit_of<SET>(req, fi);
    const int result = !u || off < 0 ? -EIO : write_to(u, generation_of(fi), buf, size, static_cast<uint64_t>(off));
    // The sectors lie in the session's receive buffer, which this thread keeps for its next
    // requests and frees unwiped: they go once the unit has taken them.
    explicit_bzero(const_cast<char*>(buf), size);
    if (result < 0)
        fuse_reply_err(req, -result);
    else
        fuse_reply_write(req, static_cast<size_t>(result));
}

inline void disk_init(void*, fuse_conn_info* conn) {
    if (conn->capable & FUSE_CAP_WRITEBACK_CACHE) conn->want |= FUSE_CAP_WRITEBACK_CACHE;
}

template <typename SET>
void disk_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
    typename SET::DISK* u = unit_of<SET>(req, fi);
    fuse_reply_err(req, u ? unit_status_errno(u->flush()) : EIO);
}

}  // namespace disk_fs_detail

template <typename SET>
C_DISK_FS<SET>::C_DISK_FS(SET& driver, std::string folder) : driver_(driver), folder_(std::move(folder)) {}

template <typename SET>
C_DISK_FS<SET>::~C_DISK_FS() {
    stop();
}

template <typename SET>
bool C_DISK_FS<SET>::start() {
    using namespace disk_fs_detail;
    static const fuse_lowlevel_ops ops = [] {
        fuse_lowlevel_ops o{};
        o.init = disk_init;
        o.lookup = disk_lookup<SET>;
        o.getattr = disk_getattr<SET>;
        o.setattr = disk_setattr<SET>;
        o.readdir = disk_readdir<SET>;
        o.open = disk_open<SET>;
        o.read = disk_read<SET>;
        o.write = disk_write<SET>;
        o.fsync = disk_fsync<SET>;
        return o;
    }();
    ::mkdir(folder_.c_str(), 0700);
    // ntfs-3g is set-user-ID root: the kernel lets no such process into a user's FUSE
    // folder, only into one mounted with allow_root (which an ordinary user may ask for where
    // /etc/fuse.conf says user_allow_other). The folder stays closed to other users either
    // way: it lies in the private runtime folder, and allow_root lets in root alone. Without
    // the setting the disks are served all the same; only NTFS drives cannot be. Root's own
    // daemon needs none of it.
    for (int attempt = ::geteuid() != 0 ? 0 : 1; attempt < 2; ++attempt) {
        const bool allow_root = attempt == 0;
        char name[] = "disk";
        char option[] = "-o";
        char value[] = "allow_root";
        char* argv[] = {program_invocation_short_name ? program_invocation_short_name : name, option, value, nullptr};
        fuse_args args = FUSE_ARGS_INIT(allow_root ? 3 : 1, argv);
        session_ = fuse_session_new(&args, &ops, sizeof ops, &driver_);
        fuse_opt_free_args(&args);
        if (!session_) return false;
        if (fuse_session_mount(session_, folder_.c_str()) == 0) break;
        fuse_session_destroy(session_);
        session_ = nullptr;
    }
    if (!session_) return false;
    driver_.drop_disk_pages = [this](const typename SET::DISK& u) { drop_pages(u); };
    // The filesystem on a disk (ntfs-3g) asks one request at a time: the pool keeps such
    // a stream to a few warm threads.
    pool_ = std::make_unique<C_FUSE_POOL>(session_);
    loop_ = std::thread([this] { pool_->run(); });
    return true;
}

template <typename SET>
void C_DISK_FS<SET>::drop_pages(const typename SET::DISK& unit) {
    // Dirty pages are written out first; an inode the kernel does not hold is fine.
    if (session_) fuse_lowlevel_notify_inval_inode(session_, disk_fs_detail::ino_of(unit), 0, 0);
}

template <typename SET>
void C_DISK_FS<SET>::stop() {
    if (!session_) return;
    driver_.drop_disk_pages = nullptr;
    fuse_session_exit(session_);
    // The threads leave first, sent out of the device rather than waiting for the
    // connection to end (a disk still open, by a filesystem on it that has not let go,
    // keeps it); the unmount then closes the device none of them reads any more.
    if (pool_) pool_->end();
    if (loop_.joinable()) loop_.join();
    pool_.reset();
    fuse_session_unmount(session_);
    fuse_session_destroy(session_);
    session_ = nullptr;
}
