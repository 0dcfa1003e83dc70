// The disk folder's FUSE operations over a driver's set of disks. A daemon includes this
// in one file of its own and instantiates C_DISK_FS for its set there.
#pragma once

#define FUSE_USE_VERSION 312
#include "drivers/common/disk_fs.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <poll.h>
#include <shared_mutex>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "drivers/common/disk_status.h"
#include "drivers/fat/fuse_pool.h"
#include "engine/driver/device_protocol.h"

namespace disk_fs_detail {

constexpr uint64_t SECTOR = 512;
// Inode numbers: the root folder, then one for each mount of a unit (disk_file_ino): the
// kernel's cached pages of one volume never show as the next's.
constexpr fuse_ino_t FIRST_UNIT_INO = DISK_FIRST_INO;
constexpr unsigned UNIT_BITS = DISK_NUMBER_BITS;
static_assert(FIRST_UNIT_INO == FUSE_ROOT_ID + 1);

// A mount's attributes never change (its inode is its own), so the kernel may keep them:
// otherwise every cached write would first ask for the size.
constexpr double UNIT_ATTR_SECONDS = 3600;

template <typename DISK>
fuse_ino_t ino_of(const DISK& u) {
    return disk_file_ino(u.number(), u.mount_generation());
}
// Whether two disk files' inodes (0: none) are of the same unit, of whichever mount.
inline bool same_unit(uint64_t a, uint64_t b) {
    constexpr uint64_t unit_mask = (uint64_t{1} << UNIT_BITS) - 1;
    return a >= FIRST_UNIT_INO && b >= FIRST_UNIT_INO &&
           ((a - FIRST_UNIT_INO) & unit_mask) == ((b - FIRST_UNIT_INO) & unit_mask);
}
// Reads up to this size are served on the thread that took them from the kernel.
constexpr size_t SMALL_READ = 65536;  // one transfer buffer of an NT unit
// A read smaller than this asks for the aligned span around it (C_DISK_FS::read_around).
constexpr uint64_t AROUND_SPAN = 65536;
// A stream of reads of a disk file (STREAM_RUNS reads in a row, each starting where the one
// before ended) is read ahead (C_DISK_FS::follow_stream) by its reach: once less than the
// reach is ahead of its last read, the reader is asked for everything up to twice the
// reach past it, in pieces of at most STREAM_PIECE (the most the kernel reads of a FUSE
// file at one call). The reach starts at STREAM_FIRST and doubles with every ask up to
// STREAM_REACH, so a stream that ends soon (a fragment of a file) has little read in vain.
// A read between the stream's last one and STREAM_SLACK past what was asked continues it.
constexpr unsigned STREAM_RUNS = 3;
constexpr uint64_t STREAM_FIRST = 262144;
constexpr uint64_t STREAM_REACH = 2 << 20;
constexpr uint64_t STREAM_PIECE = 131072;
constexpr uint64_t STREAM_SLACK = 262144;
constexpr uint64_t PAGE = 4096;

template <typename SET>
C_DISK_FS<SET>& disk_fs_of(fuse_req_t req) {
    return *static_cast<C_DISK_FS<SET>*>(fuse_req_userdata(req));
}

template <typename SET>
SET& driver_of(fuse_req_t req) {
    return disk_fs_of<SET>(req).driver();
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
    // dropped, except for the daemon's own reader of spans; the unit drops them all when
    // its drive, lock or mount changes.
    fi->direct_io = 0;
    fi->keep_cache = fuse_req_ctx(req)->pid == disk_fs_of<SET>(req).reader();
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
void disk_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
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
    // (A file opened on an earlier mount asks for nothing: its reads fail.)
    if (generation == u->mount_generation() && fuse_req_ctx(req)->pid != disk_fs_of<SET>(req).reader()) {
        try {
            C_DISK_FS<SET>& fs = disk_fs_of<SET>(req);
            if (!fs.follow_stream(ino, u->name(), offset, size) && size < AROUND_SPAN)
                fs.read_around(ino, u->name(), offset / AROUND_SPAN * AROUND_SPAN);
        } catch (const std::bad_alloc&) {
            // only hints
        }
    }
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

// What the daemon asks of its reader, a datagram each; a let-go comes back as its answer.
enum : uint32_t { READ_SPAN = 1, LET_GO = 2, READ_STREAM = 3 };
struct READER_ASK {
    uint32_t kind;
    uint32_t sequence;  // of a let-go
    uint64_t ino;       // the disk file (read) or its unit (let-go)
    uint64_t offset;    // the span's start, or where a stream's pieces start
    uint64_t end;       // where a stream's pieces end
    uint64_t trip;      // a stream's trip page, left out of its pieces
    char name[48];      // the disk file's name in the folder
};
// Disk files the reader holds open at once; another one gets no reading around.
constexpr unsigned READER_FILES = 32;
// The longest a unit's drop, or the daemon's stop, waits for the reader.
constexpr auto READER_PATIENCE = std::chrono::seconds(10);

// The reader, in the child forked from a daemon with threads: only system calls from here
// on (no allocation, no lock, no exception), and _exit at the end. The daemon's memory
// came along with the fork; the daemon forks before it holds any volume, and the child
// is no more dumpable than the daemon.
[[noreturn]] inline void reader_main(int sock, pid_t parent, const char* folder) {
    // Every other descriptor goes first, the disk folder's device among them: a reader
    // that held one would keep a killed daemon's connection alive.
    if (sock > 0) ::close_range(0, static_cast<unsigned>(sock) - 1, 0);
    ::close_range(static_cast<unsigned>(sock) + 1, ~0u, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    ::prctl(PR_SET_NAME, "disk-reader", 0, 0, 0);
    char path[PATH_MAX];
    const size_t folder_length = ::strnlen(folder, sizeof path);
    const bool paths_fit = folder_length + 1 + sizeof(READER_ASK::name) <= sizeof path;
    if (paths_fit) {
        ::memcpy(path, folder, folder_length);
        path[folder_length] = '/';
    }
    struct HELD {
        uint64_t ino;
        int fd;
    } held[READER_FILES];
    for (HELD& h : held) h = {0, -1};
    for (;;) {
        READER_ASK ask;
        const ssize_t got = ::recv(sock, &ask, sizeof ask, 0);
        if (got == 0) break;  // the daemon is done with it, or gone
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (got != static_cast<ssize_t>(sizeof ask)) continue;
        if (ask.kind == LET_GO) {
            for (HELD& h : held)
                if (h.fd >= 0 && same_unit(h.ino, ask.ino)) {
                    ::close(h.fd);
                    h = {0, -1};
                }
            ::send(sock, &ask, sizeof ask, MSG_DONTWAIT | MSG_NOSIGNAL);
            continue;
        }
        if ((ask.kind != READ_SPAN && ask.kind != READ_STREAM) || !paths_fit) continue;
        HELD* file = nullptr;
        HELD* free_place = nullptr;
        for (HELD& h : held) {
            if (h.fd >= 0 && h.ino == ask.ino) file = &h;
            if (h.fd < 0 && !free_place) free_place = &h;
        }
        if (!file) {
            if (!free_place) continue;
            // Opened by name, and kept only while the name still shows that mount's file.
            ask.name[sizeof ask.name - 1] = '\0';
            const size_t name_length = ::strnlen(ask.name, sizeof ask.name);
            ::memcpy(path + folder_length + 1, ask.name, name_length + 1);
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            struct stat st;
            if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_ino) != ask.ino) {
                ::close(fd);
                continue;
            }
            *free_place = {ask.ino, fd};
            file = free_place;
        }
        // The kernel reads the pages it does not hold, with requests of the reader's own that
        // the disk folder serves as any other read.
        if (ask.kind == READ_SPAN) {
            ::readahead(file->fd, static_cast<off64_t>(ask.offset), static_cast<size_t>(AROUND_SPAN));
            continue;
        }
        // Every page but the trip page. The pages read ahead are served from the cache and
        // never reach the daemon; the file system's read of the missing one says how far it
        // has come, and has the stream asked further.
        for (uint64_t at = ask.offset; at < ask.end;) {
            if (at == ask.trip) {
                at += PAGE;
                continue;
            }
            uint64_t to = std::min(at + STREAM_PIECE, ask.end);
            if (at < ask.trip && to > ask.trip) to = ask.trip;
            ::readahead(file->fd, static_cast<off64_t>(at), static_cast<size_t>(to - at));
            at = to;
        }
    }
    for (HELD& h : held)
        if (h.fd >= 0) ::close(h.fd);
    ::_exit(0);
}

// (Called directly: the C library's declarations of these lack C linkage in some versions.)
inline int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
inline int signal_pidfd(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// Waits until fd shows one of events or the deadline passes; false at the deadline.
inline bool wait_for_fd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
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
        session_ = fuse_session_new(&args, &ops, sizeof ops, this);
        fuse_opt_free_args(&args);
        if (!session_) return false;
        if (fuse_session_mount(session_, folder_.c_str()) == 0) break;
        fuse_session_destroy(session_);
        session_ = nullptr;
    }
    if (!session_) return false;
    driver_.drop_disk_pages = [this](const typename SET::DISK& u) { drop_pages(u); };
    // Before the pool's threads: the fork copies a daemon of few threads, and the readers
    // of the disk files find the reader's socket in place.
    start_reader();
    // The filesystem on a disk (ntfs-3g) asks one request at a time: the pool keeps such
    // a stream to a few warm threads.
    pool_ = std::make_unique<C_FUSE_POOL>(session_);
    loop_ = std::thread([this] { pool_->run(); });
    return true;
}

// The reader is a forked process, not a thread: a daemon killed while a thread of its own
// held a disk file open could not end, as closing the file writes out its dirty pages and
// waits for the daemon to take them. The reader holds none of the daemon's descriptors,
// and is killed when the thread that forked it dies; its close then finds the connection
// gone and fails at once. Without a reader (no fork, or it died) the disk files are
// served as before, only without the spans.
template <typename SET>
void C_DISK_FS<SET>::start_reader() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
    const pid_t parent = ::getpid();
    const char* folder = folder_.c_str();
    std::promise<void> forked;
    std::future<void> ready = forked.get_future();
    try {
        reader_thread_ = std::thread([this, pair, parent, folder, &forked] {
            const pid_t child = ::fork();
            if (child == 0) disk_fs_detail::reader_main(pair[1], parent, folder);
            ::close(pair[1]);
            if (child > 0) {
                reader_pidfd_ = disk_fs_detail::open_pidfd(child);
                if (reader_pidfd_ >= 0) reader_pid_.store(child, std::memory_order_relaxed);
                else ::kill(child, SIGKILL);  // not waited for yet: the pid is still the child's
            }
            forked.set_value();
            if (child < 0) return;
            // The pid stops counting as the reader's before it can be anyone else's.
            siginfo_t info{};
            while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
            }
            reader_pid_.store(-1, std::memory_order_relaxed);
            while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
        });
    } catch (const std::system_error&) {
        ::close(pair[0]);
        ::close(pair[1]);
        return;
    }
    ready.wait();
    if (reader_pidfd_ < 0) {
        reader_thread_.join();
        ::close(pair[0]);
        return;
    }
    reader_socket_ = pair[0];
}

template <typename SET>
void C_DISK_FS<SET>::read_around(uint64_t unit_ino, const std::string& name, uint64_t span_offset) {
    using namespace disk_fs_detail;
    if (reader_socket_ < 0) return;
    READER_ASK ask{};
    if (name.size() >= sizeof ask.name) return;
    uint64_t key = unit_ino ^ (span_offset / AROUND_SPAN + 1) * 0x9E3779B97F4A7C15ull;
    if (key == 0) key = 1;
    if (reader_last_.exchange(key, std::memory_order_relaxed) == key) return;
    ask.kind = READ_SPAN;
    ask.ino = unit_ino;
    ask.offset = span_offset;
    std::memcpy(ask.name, name.c_str(), name.size() + 1);
    // Never waits: a reader that is behind, or gone, misses the span.
    (void)::send(reader_socket_, &ask, sizeof ask, MSG_DONTWAIT | MSG_NOSIGNAL);
}

template <typename SET>
bool C_DISK_FS<SET>::follow_stream(uint64_t unit_ino, const std::string& name, uint64_t offset, uint64_t size) {
    using namespace disk_fs_detail;
    if (reader_socket_ < 0) return false;
    READER_ASK ask{};
    if (name.size() >= sizeof ask.name) return false;
    const uint64_t end = offset + size;
    std::lock_guard<std::mutex> g(streams_lock_);
    STREAM* found = nullptr;
    STREAM* oldest = &streams_[0];
    for (STREAM& st : streams_) {
        if (st.ino == unit_ino &&
            (st.runs < STREAM_RUNS ? offset == st.next : offset >= st.next && offset <= st.ahead + STREAM_SLACK))
            found = &st;
        if (st.used < oldest->used) oldest = &st;
    }
    if (!found) {
        // A read that continues nothing may begin a stream; only the reads after it say so.
        *oldest = STREAM{unit_ino, end, end, STREAM_FIRST, 1, ++stream_clock_};
        return false;
    }
    found->used = ++stream_clock_;
    found->next = end;
    if (found->runs < STREAM_RUNS) {
        found->ahead = end;
        found->reach = STREAM_FIRST;
        if (++found->runs < STREAM_RUNS) return false;
    }
    const uint64_t reach = found->reach;
    if (found->ahead >= end + reach) return true;
    ask.kind = READ_STREAM;
    ask.ino = unit_ino;
    ask.offset = std::max(found->ahead, end) / PAGE * PAGE;
    ask.end = end + 2 * reach;  // (the kernel reads nothing past the disk's end)
    // The reach before the end: when the file system gets there, the reach is still ahead.
    ask.trip = (end + reach) / PAGE * PAGE;
    std::memcpy(ask.name, name.c_str(), name.size() + 1);
    // Never waits, as a span; what the reader did not take is asked again by the next read.
    if (::send(reader_socket_, &ask, sizeof ask, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof ask)) {
        found->ahead = ask.end;
        found->reach = std::min(2 * reach, STREAM_REACH);
    }
    return true;
}

template <typename SET>
void C_DISK_FS<SET>::reader_let_go(uint64_t unit_ino) {
    using namespace disk_fs_detail;
    std::lock_guard<std::mutex> g(reader_drop_);
    reader_last_.store(0, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> s(streams_lock_);
        for (STREAM& st : streams_)
            if (same_unit(st.ino, unit_ino)) st = STREAM{};
    }
    if (reader_socket_ < 0 || reader_pid_.load(std::memory_order_relaxed) < 0) return;
    READER_ASK ask{};
    ask.kind = LET_GO;
    ask.sequence = ++reader_sequence_;
    ask.ino = unit_ino;
    // The spans asked before come first. The reader's reads, and the writes its closes
    // send, are served by the pool, never by the caller, so the wait ends; it is bounded
    // all the same, and a reader that is gone answers at once (its end of the socket).
    const auto deadline = std::chrono::steady_clock::now() + READER_PATIENCE;
    for (;;) {
        if (::send(reader_socket_, &ask, sizeof ask, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof ask))
            break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN || !wait_for_fd(reader_socket_, POLLOUT, deadline)) return;
    }
    for (;;) {
        READER_ASK answer;
        const ssize_t got = ::recv(reader_socket_, &answer, sizeof answer, MSG_DONTWAIT);
        if (got == 0) return;
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN || !wait_for_fd(reader_socket_, POLLIN, deadline)) return;
            continue;
        }
        // (An answer to an earlier let-go that was not waited for out is passed over.)
        if (got == static_cast<ssize_t>(sizeof answer) && answer.kind == LET_GO && answer.sequence == ask.sequence)
            return;
    }
}

template <typename SET>
void C_DISK_FS<SET>::stop_reader() {
    if (!reader_thread_.joinable()) return;
    // The reader ends once it has read what was asked before: it closes its files (their
    // pages written out, to the pool that still serves) and leaves. One that does not
    // end within the bound is ended.
    ::shutdown(reader_socket_, SHUT_RDWR);
    if (!disk_fs_detail::wait_for_fd(reader_pidfd_, POLLIN,
                                     std::chrono::steady_clock::now() + disk_fs_detail::READER_PATIENCE))
        disk_fs_detail::signal_pidfd(reader_pidfd_, SIGKILL);
    reader_thread_.join();
    ::close(reader_pidfd_);
    reader_pidfd_ = -1;
}

template <typename SET>
void C_DISK_FS<SET>::drop_pages(const typename SET::DISK& unit) {
    const uint64_t ino = disk_fs_detail::ino_of(unit);
    // The reader lets go of the unit's file first, its spans under way read in (the drop
    // takes them); what it read of this mount, or of the one before, is of no use now.
    reader_let_go(ino);
    // Dirty pages are written out first; an inode the kernel does not hold is fine.
    if (session_) fuse_lowlevel_notify_inval_inode(session_, ino, 0, 0);
}

template <typename SET>
void C_DISK_FS<SET>::stop() {
    if (!session_) return;
    driver_.drop_disk_pages = nullptr;
    // Its reads are served by the pool, which still runs.
    stop_reader();
    fuse_session_exit(session_);
    // The threads leave first, sent out of the device rather than waiting for the
    // connection to end (a disk still open, by a filesystem on it that has not let go,
    // keeps it); the unmount then closes the device none of them reads any more.
    if (pool_) pool_->end();
    if (loop_.joinable()) loop_.join();
    pool_.reset();
    // Only now: the pool's threads asked for spans through it until they left.
    if (reader_socket_ >= 0) ::close(reader_socket_);
    reader_socket_ = -1;
    fuse_session_unmount(session_);
    fuse_session_destroy(session_);
    session_ = nullptr;
}
