/*
 * Backs a slot with a real host file and turns the outcome of each call into 0 or an errno value.
 * A separate function flushes the whole file system around a path and needs no open slot file.
 */
#include "drivers/win9x/slot_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/host_file.h"

namespace {

class C_SLOT_HOST_FILE final : public C_SLOT_HOST {
public:
    int open(const std::string& path, bool read_only) override {
        const int e = file_.open_existing(path, !read_only,
                                          HostFile::SHARE_READ | HostFile::UNBUFFERED | HostFile::WRITE_THROUGH);
        // The sharing violation is the host layer's own code; callers expect errno values, so a
        // locked file reads as EAGAIN.
        return e == HOST_SHARING_VIOLATION ? EAGAIN : e;
    }
    void close() override { file_.close(); }
    bool is_open() const override { return file_.is_open(); }
    int read(uint64_t offset, void* buffer, size_t length) override {
        size_t done = 0;
        if (const int e = file_.read_at(offset, buffer, length, &done)) return e;
        // A read that runs past the end of the file succeeds with fewer bytes, which must not pass
        // for a full sector range.
        return done == length ? 0 : EIO;
    }
    int write(uint64_t offset, const void* buffer, size_t length) override {
        return file_.write_at(offset, buffer, length);
    }
    bool identity(HOST_IDENTITY* id) const override {
        struct stat st {};
        // On failure the caller's identity is left as it was.
        if (!file_.is_open() || ::fstat(file_.fd(), &st) != 0) return false;
        id->device = st.st_dev;
        id->inode = st.st_ino;
        return true;
    }

private:
    HostFile file_;
};

}  // namespace

std::unique_ptr<C_SLOT_HOST> make_slot_host_file() { return std::make_unique<C_SLOT_HOST_FILE>(); }

bool sync_host_file_system(const std::string& path) {
    // The folder that holds the file: opening the file itself could block on a FIFO.
    const size_t slash = path.find_last_of('/');
    // "/a/v" gives "/a", "/v" gives "/", and a bare "v" gives the current folder.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::syncfs(fd) == 0;
    ::close(fd);
    return ok;
}
