// FUSE requests turned into volume calls, each through the mount's gate, and the choice
// of files written straight through.
#include "drivers/fat/fat_fuse.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "drivers/fat/fat_fuse_state.h"

namespace {
constexpr double cache_seconds = 1.0;

S_FAT_FUSE_STATE& state(fuse_req_t req) { return *static_cast<S_FAT_FUSE_STATE*>(fuse_req_userdata(req)); }
C_FAT_VOLUME& vol(fuse_req_t req) { return *state(req).volume; }

// The volume's inode behind a number the kernel holds; 0 (no inode) for an alias already
// forgotten.
fuse_ino_t real(fuse_req_t req, fuse_ino_t ino)
{
    if ((ino & fat_alias_bit) == 0)
        return ino;
    S_FAT_FUSE_STATE& s = state(req);
    std::lock_guard<std::mutex> g(s.alias_lock);
    auto it = s.aliases.find(ino);
    return it == s.aliases.end() ? 0 : it->second.ino;
}

// The alias of an inode looked up as name, the same for the same name while the kernel
// holds it (it asks again to check a name it keeps); counts one lookup.
fuse_ino_t alias_for(fuse_req_t req, uint64_t ino, const std::string& name)
{
    S_FAT_FUSE_STATE& s = state(req);
    std::lock_guard<std::mutex> g(s.alias_lock);
    auto [at, added] = s.alias_of.try_emplace({ino, name}, 0);
    if (added) {
        at->second = fat_alias_bit | ++s.next_alias;
        s.aliases[at->second] = S_FAT_ALIAS{ino, name, 0};
    }
    ++s.aliases[at->second].lookups;
    return at->second;
}

// Drops count lookups of a number the kernel held; an alias's are its inode's too.
void forget_number(fuse_req_t req, fuse_ino_t number, uint64_t count)
{
    uint64_t ino = number;
    if (number & fat_alias_bit) {
        S_FAT_FUSE_STATE& s = state(req);
        std::lock_guard<std::mutex> g(s.alias_lock);
        auto it = s.aliases.find(number);
        if (it == s.aliases.end())
            return;
        ino = it->second.ino;
        count = std::min(count, it->second.lookups);
        it->second.lookups -= count;
        if (it->second.lookups == 0) {
            s.alias_of.erase({ino, it->second.name});
            s.aliases.erase(it);
        }
    }
    vol(req).forget(ino, count);
}

// Whether a request may reach the volume. A sealed folder serves only its sealing thread
// here; the few requests that carry what the kernel already holds are let through where
// they are handled.
bool admitted(fuse_req_t req)
{
    const S_FAT_FUSE_STATE& s = state(req);
    switch (s.gate.load()) {
    case E_FAT_GATE::OPEN:
        return true;
    case E_FAT_GATE::SEALED:
        return fuse_req_ctx(req)->pid == s.sealer.load();
    case E_FAT_GATE::CLOSED:
        break;
    }
    return false;
}

// Counts a request from before its look at the gate until it has answered, so that the
// gate's closing can wait for every request that got through. One that finds the gate
// closed already leaves the count at once: the gate never opens again, so it is refused
// without reaching the volume, and a stream of such requests cannot hold up the stop.
class C_PASS {
public:
    explicit C_PASS(fuse_req_t req) : s_(state(req))
    {
        s_.passing.fetch_add(1);
        if (s_.gate.load() == E_FAT_GATE::CLOSED)
            leave();
        else
            counted_ = true;
    }
    ~C_PASS()
    {
        if (counted_)
            leave();
    }
    C_PASS(const C_PASS&) = delete;
    C_PASS& operator=(const C_PASS&) = delete;

private:
    void leave()
    {
        if (s_.passing.fetch_sub(1) == 1 && s_.gate.load() == E_FAT_GATE::CLOSED) {
            std::lock_guard<std::mutex> g(s_.lock);
            s_.passed.notify_all();
        }
    }

    S_FAT_FUSE_STATE& s_;
    bool counted_ = false;
};

template <auto OP, typename... ARGS>
void counted(fuse_req_t req, ARGS... args)
{
    C_PASS pass(req);
    OP(req, args...);
}

// Answers EIO for a request the gate stops; true when it did.
bool refused(fuse_req_t req)
{
    if (admitted(req))
        return false;
    fuse_reply_err(req, EIO);
    return true;
}

// Attributes and entries handed out while sealing are never cached: a write of another
// process must come back for them, and find the gate shut.
double timeout(fuse_req_t req) { return state(req).gate.load() == E_FAT_GATE::OPEN ? cache_seconds : 0.0; }

// Every file is the serving process's own, whose identity never changes: asked once,
// not twice for every attribute answered.
uid_t owner_uid()
{
    static const uid_t uid = getuid();
    return uid;
}

gid_t owner_gid()
{
    static const gid_t gid = getgid();
    return gid;
}

void to_stat(fuse_req_t req, const S_FAT_ATTR& a, struct stat& st)
{
    std::memset(&st, 0, sizeof st);
    st.st_ino = a.ino;
    st.st_mode = a.mode & (S_IFMT | state(req).mode_bits);
    st.st_nlink = a.nlink;
    st.st_uid = owner_uid();
    st.st_gid = owner_gid();
    st.st_size = static_cast<off_t>(a.size);
    st.st_blksize = 4096;
    st.st_blocks = static_cast<blkcnt_t>(a.blocks);
    st.st_atim = a.atime;
    st.st_mtim = a.mtime;
    st.st_ctim = a.ctime;
}

fuse_entry_param entry_of(fuse_req_t req, const S_FAT_ATTR& a)
{
    fuse_entry_param e;
    std::memset(&e, 0, sizeof e);
    e.ino = a.ino;
    e.generation = 1;
    to_stat(req, a, e.attr);
    e.attr_timeout = timeout(req);
    e.entry_timeout = timeout(req);
    return e;
}

void reply_entry(fuse_req_t req, const S_FAT_ATTR& a)
{
    fuse_entry_param e = entry_of(req, a);
    fuse_reply_entry(req, &e);
}

void reply_attr(fuse_req_t req, const S_FAT_ATTR& a)
{
    struct stat st;
    to_stat(req, a, st);
    fuse_reply_attr(req, &st, timeout(req));
}

// Whether a handle's writes pass straight to the volume rather than through the kernel's
// cache: when what the kernel may hold could be more than is left, free on the volume or
// below the size limit, so that what does not fit fails at the write. Only for handles
// that are never mapped shared, write-only or appending ones: libfuse here cannot let the
// kernel map a file it does not cache.
bool write_through(fuse_req_t req, fuse_ino_t ino, int flags)
{
    const int mode = flags & O_ACCMODE;
    if (mode == O_RDONLY || (mode != O_WRONLY && !(flags & O_APPEND)))
        return false;
    const uint64_t limit = state(req).write_back_limit;
    S_FAT_STATFS f;
    S_FAT_ATTR a;
    if (vol(req).statfs(f) != 0 || vol(req).getattr(real(req, ino), a) != 0)
        return true;
    return f.free_clusters * f.cluster_bytes < limit || a.size + limit > C_FAT_VOLUME::max_file_size;
}

void op_init(void* userdata, fuse_conn_info* conn)
{
    auto* s = static_cast<S_FAT_FUSE_STATE*>(userdata);
    if (!s->read_only && (conn->capable & FUSE_CAP_WRITEBACK_CACHE))
        conn->want |= FUSE_CAP_WRITEBACK_CACHE;
    conn->max_write = fat_fuse_max_transfer;
    conn->max_read = fat_fuse_max_transfer;
    conn->max_readahead = fat_fuse_max_transfer;
    conn->max_background = 64;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    if (refused(req))
        return;
    S_FAT_ATTR a;
    bool exact = true;
    int r = vol(req).lookup(real(req, parent), name, a, &exact);
    if (r != 0) {
        fuse_reply_err(req, -r);
        return;
    }
    fuse_entry_param e = entry_of(req, a);
    if (!exact && a.is_dir)
        e.ino = alias_for(req, a.ino, name);
    fuse_reply_entry(req, &e);
}

void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup)
{
    if (state(req).gate.load() != E_FAT_GATE::CLOSED)
        forget_number(req, ino, nlookup);
    fuse_reply_none(req);
}

void op_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets)
{
    if (state(req).gate.load() != E_FAT_GATE::CLOSED)
        for (size_t i = 0; i < count; ++i)
            forget_number(req, forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

// fh of a handle: whether it may write (only the attribute requests of those answer a
// write-back error).
constexpr uint64_t handle_writes = 1;

uint64_t handle_of(int flags) { return (flags & O_ACCMODE) != O_RDONLY ? handle_writes : 0; }

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    if (refused(req))
        return;
    if (fi != nullptr && fi->fh == handle_writes) {
        S_FAT_FUSE_STATE& s = state(req);
        int error = 0;
        {
            std::lock_guard<std::mutex> g(s.alias_lock);
            auto it = s.unanswered.find(real(req, ino));
            if (it != s.unanswered.end()) {
                error = it->second;
                s.unanswered.erase(it);
            }
        }
        if (error != 0) {
            fuse_reply_err(req, error);
            return;
        }
    }
    S_FAT_ATTR a;
    int r = vol(req).getattr(real(req, ino), a);
    if (r != 0)
        fuse_reply_err(req, -r);
    else
        reply_attr(req, a);
}

struct timespec now()
{
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* st, int to_set, fuse_file_info*)
{
    if (refused(req))
        return;
    S_FAT_SETATTR c;
    if (to_set & FUSE_SET_ATTR_SIZE) {
        c.set_size = true;
        c.size = static_cast<uint64_t>(st->st_size);
    }
    if (to_set & FUSE_SET_ATTR_MODE) {
        c.set_mode = true;
        c.mode = st->st_mode;
    }
    if (to_set & FUSE_SET_ATTR_ATIME) {
        c.set_atime = true;
        c.atime = (to_set & FUSE_SET_ATTR_ATIME_NOW) ? now() : st->st_atim;
    }
    if (to_set & FUSE_SET_ATTR_MTIME) {
        c.set_mtime = true;
        c.mtime = (to_set & FUSE_SET_ATTR_MTIME_NOW) ? now() : st->st_mtim;
    }
    S_FAT_ATTR a;
    int r = vol(req).setattr(real(req, ino), c, a);
    if (r != 0)
        fuse_reply_err(req, -r);
    else
        reply_attr(req, a);
}

// Positions: 0 ".", 1 "..", then the volume's positions shifted by 2.
void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*)
{
    if (refused(req))
        return;
    std::vector<char> buf(size);
    size_t used = 0;
    auto add = [&](const char* name, uint64_t st_ino, uint32_t mode, off_t next) {
        struct stat st;
        std::memset(&st, 0, sizeof st);
        st.st_ino = st_ino;
        st.st_mode = mode;
        size_t need = fuse_add_direntry(req, buf.data() + used, size - used, name, &st, next);
        if (need > size - used)
            return false;
        used += need;
        return true;
    };
    bool room = true;
    if (off < 1)
        room = add(".", ino, S_IFDIR, 1);
    if (room && off < 2)
        room = add("..", 1, S_IFDIR, 2);
    int r = 0;
    if (room) {
        uint64_t from = off > 2 ? static_cast<uint64_t>(off) - 2 : 0;
        r = vol(req).readdir(real(req, ino), from, [&](const std::string& name, const S_FAT_ATTR& a, uint64_t next) {
            // Entries not looked up yet have no inode; any non-zero number will do here.
            return add(name.c_str(), a.ino != 0 ? a.ino : (1ull << 62) + next, a.mode,
                       static_cast<off_t>(next + 2));
        });
    }
    if (r != 0 && used == 0)
        fuse_reply_err(req, -r);
    else
        fuse_reply_buf(req, buf.data(), used);
}

int check_access(fuse_req_t req, fuse_ino_t ino, int flags)
{
    S_FAT_ATTR a;
    int r = vol(req).getattr(real(req, ino), a);
    if (r != 0)
        return r;
    bool writing = (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC);
    if (writing && (a.attributes & fat_dirent::attr_read_only))
        return -EACCES;
    if (writing && state(req).read_only)
        return -EROFS;
    return 0;
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    if (refused(req))
        return;
    const fuse_ino_t file = real(req, ino);
    int r = check_access(req, ino, fi->flags);
    if (r == 0)
        r = vol(req).open(file, (fi->flags & O_TRUNC) != 0);
    if (r != 0) {
        fuse_reply_err(req, -r);
        return;
    }
    fi->keep_cache = 1;
    fi->direct_io = write_through(req, ino, fi->flags);
    fi->fh = handle_of(fi->flags);
    // A reply frees the request whether or not it reached the kernel (an opener gone, the
    // connection aborted): the volume is taken from it before.
    C_FAT_VOLUME& v = vol(req);
    if (fuse_reply_open(req, fi) != 0)
        v.release(file);
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi)
{
    if (refused(req))
        return;
    if (!S_ISREG(mode) && (mode & S_IFMT) != 0) {
        fuse_reply_err(req, EPERM);
        return;
    }
    S_FAT_ATTR a;
    int r = vol(req).create(real(req, parent), name, mode, a);
    if (r == 0)
        r = vol(req).open(a.ino, false);
    if (r != 0) {
        fuse_reply_err(req, -r);
        return;
    }
    fuse_entry_param e = entry_of(req, a);
    fi->keep_cache = 1;
    fi->direct_io = write_through(req, a.ino, fi->flags);
    fi->fh = handle_of(fi->flags);
    C_FAT_VOLUME& v = vol(req);
    if (fuse_reply_create(req, &e, fi) != 0)
        v.release(a.ino);
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*)
{
    if (refused(req))
        return;
    thread_local std::vector<uint8_t> buf;
    if (buf.size() < size)
        buf.resize(size);
    ssize_t n = vol(req).read(real(req, ino), static_cast<uint64_t>(off), size, buf.data());
    if (n < 0)
        fuse_reply_err(req, static_cast<int>(-n));
    else
        fuse_reply_buf(req, reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
    // The buffer outlives the volume (until the thread ends, and then it is freed as it
    // is): the file's contents do not stay in it.
    explicit_bzero(buf.data(), size);
}

void op_write(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size, off_t off, fuse_file_info* fi)
{
    // Pages the kernel writes back were acknowledged before any seal: they still go in.
    const bool written_back = fi->writepage != 0;
    const fuse_ino_t file = real(req, ino);
    ssize_t n = -EIO;
    if (written_back ? state(req).gate.load() != E_FAT_GATE::CLOSED : admitted(req))
        n = vol(req).write(file, static_cast<uint64_t>(off), size, data);
    // The data lies in the session's receive buffer, kept for the thread's next request
    // and freed unwiped.
    explicit_bzero(const_cast<char*>(data), size);
    // A short count is what write(2) answers for a file written straight through. The
    // kernel takes one for written-back pages as done, and would drop the rest unsaid:
    // those answer the error instead, once what fits of them is on the volume.
    if (written_back && n >= 0 && static_cast<size_t>(n) < size)
        n = static_cast<uint64_t>(off) + static_cast<uint64_t>(n) >= C_FAT_VOLUME::max_file_size ? -EFBIG : -ENOSPC;
    S_FAT_FUSE_STATE& s = state(req);  // req is gone once answered
    if (written_back && n < 0) {
        std::lock_guard<std::mutex> g(s.alias_lock);
        s.oversized.insert(file);
        s.unanswered[file] = static_cast<int>(-n);
    }
    if (n < 0)
        fuse_reply_err(req, static_cast<int>(-n));
    else
        fuse_reply_write(req, static_cast<size_t>(n));
    // The file's attributes out of date: its next write asks for them first.
    if (written_back && n < 0 && s.gate.load() == E_FAT_GATE::OPEN)
        fuse_lowlevel_notify_inval_inode(s.session, ino, -1, 0);
}

void op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    S_FAT_FUSE_STATE& s = state(req);  // req is gone once answered
    const fuse_ino_t file = real(req, ino);
    if (s.gate.load() != E_FAT_GATE::CLOSED)
        s.volume->release(file);
    fuse_reply_err(req, 0);
    // A size the kernel took from pages that did not go in stays with its inode, which
    // stays while it has a name: the name goes, and the next lookup gets the size that is.
    bool oversized = false;
    {
        std::lock_guard<std::mutex> g(s.alias_lock);
        oversized = s.oversized.erase(file) != 0;
        // A writer's close heard the error, if none of its writes did.
        if (fi != nullptr && fi->fh == handle_writes)
            s.unanswered.erase(file);
    }
    uint64_t parent = 0;
    std::string name;
    if (oversized && s.gate.load() == E_FAT_GATE::OPEN && s.volume->name_of(file, parent, name))
        fuse_lowlevel_notify_inval_entry(s.session, parent, name.c_str(), name.size());
}

// Allowed while sealed: it only writes out what is already there.
void op_fsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*)
{
    if (state(req).gate.load() == E_FAT_GATE::CLOSED)
        fuse_reply_err(req, EIO);
    else
        fuse_reply_err(req, -vol(req).fsync(real(req, ino)));
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode)
{
    if (refused(req))
        return;
    S_FAT_ATTR a;
    int r = vol(req).mkdir(real(req, parent), name, mode, a);
    if (r != 0)
        fuse_reply_err(req, -r);
    else
        reply_entry(req, a);
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    if (!refused(req))
        fuse_reply_err(req, -vol(req).unlink(real(req, parent), name));
}

void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    if (!refused(req))
        fuse_reply_err(req, -vol(req).rmdir(real(req, parent), name));
}

void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
               unsigned int flags)
{
    if (!refused(req))
        fuse_reply_err(req, -vol(req).rename(real(req, parent), name, real(req, newparent), newname, flags));
}

void op_statfs(fuse_req_t req, fuse_ino_t)
{
    if (refused(req))
        return;
    S_FAT_STATFS s;
    int r = vol(req).statfs(s);
    if (r != 0) {
        fuse_reply_err(req, -r);
        return;
    }
    struct statvfs v;
    std::memset(&v, 0, sizeof v);
    v.f_bsize = s.cluster_bytes;
    v.f_frsize = s.cluster_bytes;
    v.f_blocks = s.clusters;
    v.f_bfree = s.free_clusters;
    v.f_bavail = s.free_clusters;
    v.f_namemax = s.name_max;
    fuse_reply_statfs(req, &v);
}

}  // namespace

const fuse_lowlevel_ops fat_fuse_ops = [] {
    fuse_lowlevel_ops o;
    std::memset(&o, 0, sizeof o);
    o.init = op_init;
    o.lookup = counted<op_lookup>;
    o.forget = counted<op_forget>;
    o.forget_multi = counted<op_forget_multi>;
    o.getattr = counted<op_getattr>;
    o.setattr = counted<op_setattr>;
    o.readdir = counted<op_readdir>;
    o.open = counted<op_open>;
    o.create = counted<op_create>;
    o.read = counted<op_read>;
    o.write = counted<op_write>;
    // No flush: a close has nothing to do here once the kernel wrote its pages back, and
    // without it the kernel stops asking, one round trip less for every close.
    o.release = counted<op_release>;
    o.fsync = counted<op_fsync>;
    o.mkdir = counted<op_mkdir>;
    o.unlink = counted<op_unlink>;
    o.rmdir = counted<op_rmdir>;
    o.rename = counted<op_rename>;
    o.statfs = counted<op_statfs>;
    o.fsyncdir = counted<op_fsync>;
    return o;
}();
