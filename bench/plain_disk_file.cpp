// A plain image file served as the one file "disk" of a FUSE folder, with no encryption:
// host reads and writes are unbuffered (O_DIRECT) as the daemons' disk files do, and the
// file is served by one thread, which suits a lone stream (a file system such as ntfs-3g
// asks one request at a time). An NTFS driver mounted on <folder>/disk reaches what any
// file system over a FUSE disk file can: the ceiling of an NTFS drive folder without its
// disk encryption. The bench starts it; it serves until unmounted or sent SIGTERM.
//
//   bench_plain_disk_file <image> <folder>
#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

constexpr fuse_ino_t k_disk_ino = 2;
constexpr size_t k_align = 4096;
constexpr char k_disk_name[] = "disk";

int g_fd = -1;
uint64_t g_size = 0;

struct FREE {
    void operator()(uint8_t* p) const { std::free(p); }
};
using BUFFER = std::unique_ptr<uint8_t, FREE>;

BUFFER aligned(size_t size) { return BUFFER(static_cast<uint8_t*>(std::aligned_alloc(k_align, size))); }

struct stat attr_of(fuse_ino_t ino) {
    struct stat st {};
    st.st_ino = ino;
    st.st_uid = ::getuid();
    st.st_gid = ::getgid();
    if (ino == FUSE_ROOT_ID) {
        st.st_mode = S_IFDIR | 0700;
        st.st_nlink = 2;
    } else {
        st.st_mode = S_IFREG | 0600;
        st.st_nlink = 1;
        st.st_size = static_cast<off_t>(g_size);
        st.st_blocks = static_cast<blkcnt_t>(g_size / 512);
    }
    return st;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (parent != FUSE_ROOT_ID || std::strcmp(name, k_disk_name) != 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param e{};
    e.ino = k_disk_ino;
    e.attr = attr_of(k_disk_ino);
    e.attr_timeout = 3600;
    e.entry_timeout = 3600;
    fuse_reply_entry(req, &e);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    if (ino != FUSE_ROOT_ID && ino != k_disk_ino) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    const struct stat st = attr_of(ino);
    fuse_reply_attr(req, &st, 3600);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (ino != k_disk_ino) {
        fuse_reply_err(req, ino == FUSE_ROOT_ID ? EISDIR : ENOENT);
        return;
    }
    // Through the page cache, as the daemons' disk files are.
    fi->direct_io = 0;
    fi->keep_cache = 0;
    fuse_reply_open(req, fi);
}

// The aligned host range around [off, off + size), read whole.
bool read_around(uint64_t off, size_t size, BUFFER& buf, uint64_t& start, size_t& length) {
    start = off / k_align * k_align;
    const uint64_t end = (off + size + k_align - 1) / k_align * k_align;
    length = static_cast<size_t>(end - start);
    buf = aligned(length);
    if (!buf) return false;
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(g_fd, buf.get() + done, length - done, static_cast<off_t>(start + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            std::memset(buf.get() + done, 0, length - done);
            break;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info*) {
    const uint64_t offset = static_cast<uint64_t>(off);
    if (off < 0 || offset >= g_size) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    if (offset + size > g_size) size = static_cast<size_t>(g_size - offset);
    BUFFER buf;
    uint64_t start = 0;
    size_t length = 0;
    if (!read_around(offset, size, buf, start, length)) {
        fuse_reply_err(req, EIO);
        return;
    }
    fuse_reply_buf(req, reinterpret_cast<const char*>(buf.get() + (offset - start)), size);
}

void op_write(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t off, fuse_file_info*) {
    const uint64_t offset = static_cast<uint64_t>(off);
    if (off < 0 || offset + size > g_size) {
        fuse_reply_err(req, ENOSPC);
        return;
    }
    // One thread serves the file, so a partial block is read, patched and written whole
    // without another request between.
    BUFFER buf;
    uint64_t start = 0;
    size_t length = 0;
    const bool whole = offset % k_align == 0 && size % k_align == 0;
    if (whole) {
        start = offset;
        length = size;
        buf = aligned(length);
        if (!buf) {
            fuse_reply_err(req, ENOMEM);
            return;
        }
    } else if (!read_around(offset, size, buf, start, length)) {
        fuse_reply_err(req, EIO);
        return;
    }
    std::memcpy(buf.get() + (offset - start), data, size);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pwrite(g_fd, buf.get() + done, length - done, static_cast<off_t>(start + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            fuse_reply_err(req, EIO);
            return;
        }
        done += static_cast<size_t>(n);
    }
    fuse_reply_write(req, size);
}

void op_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) {
    fuse_reply_err(req, ::fdatasync(g_fd) == 0 ? 0 : EIO);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("usage: %s <image> <folder>\n"
                    "Serves <image> unencrypted as <folder>/disk (unbuffered host I/O, one thread)\n"
                    "until the folder is unmounted or it is sent SIGTERM.\n",
                    argv[0]);
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <image> <folder>\n", argv[0]);
        return 2;
    }
    g_fd = ::open(argv[1], O_RDWR | O_DIRECT | O_CLOEXEC);
    struct stat st {};
    if (g_fd < 0 || ::fstat(g_fd, &st) != 0) {
        std::fprintf(stderr, "%s: cannot open %s unbuffered: %s\n", argv[0], argv[1], std::strerror(errno));
        return 1;
    }
    g_size = static_cast<uint64_t>(st.st_size) / k_align * k_align;

    fuse_lowlevel_ops ops{};
    ops.lookup = op_lookup;
    ops.getattr = op_getattr;
    ops.open = op_open;
    ops.read = op_read;
    ops.write = op_write;
    ops.fsync = op_fsync;
    char* fargv[] = {argv[0], nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, fargv);
    fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    fuse_opt_free_args(&args);
    if (!se || fuse_session_mount(se, argv[2]) != 0) {
        std::fprintf(stderr, "%s: cannot serve a FUSE folder at %s\n", argv[0], argv[2]);
        if (se) fuse_session_destroy(se);
        return 1;
    }
    // A stop signal ends the loop; the folder is unmounted on the way out.
    if (fuse_set_signal_handlers(se) != 0) {
        std::fprintf(stderr, "%s: cannot handle stop signals\n", argv[0]);
        fuse_session_unmount(se);
        fuse_session_destroy(se);
        return 1;
    }
    const int rc = fuse_session_loop(se);
    fuse_remove_signal_handlers(se);
    fuse_session_unmount(se);
    fuse_session_destroy(se);
    ::close(g_fd);
    return rc == 0 ? 0 : 1;
}
