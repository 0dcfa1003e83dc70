/*
 * Sets up memory that two processes of one user share by agreeing on a name. open first tries to
 * create the block exclusively and otherwise joins the existing one after checking its owner, mode
 * and size; either way it ends with a mapping of the requested size. close releases the mapping
 * and descriptor but leaves the system-wide name in place, so one side has to call unlink once
 * both have opened the block.
 */
#include "platform/processes/shared_block.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

// The prefix takes at most 22 characters with a ten-digit uid, so a full name stays within 222,
// below the usual limit of 255 for a file name.
constexpr size_t k_max_name = 200;

bool valid_name(const char* name) {
    const size_t n = std::strlen(name);
    if (n == 0 || n > k_max_name) return false;
    for (const char* p = name; *p; ++p) {
        const char c = *p;
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '{' || c == '}' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// Gives 38 characters: 32 hex digits, 4 hyphens and 2 braces, all of which valid_name accepts. If
// random bytes are not available the text is empty, and open then fails with EINVAL.
std::string fresh_guid() {
    unsigned char b[16] = {};
    if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) return {};
    char text[40];
    std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

}  // namespace

std::string shared_block_name(const char* name) {
    return "/vellumark-" + std::to_string(::geteuid()) + "-" + name;
}

C_SHARED_BLOCK::~C_SHARED_BLOCK() { close(); }

bool C_SHARED_BLOCK::open(size_t size, const char* name) {
    close();
    std::string own = name ? std::string(name) : fresh_guid();
    if (size == 0 || own.empty() || !valid_name(own.c_str())) {
        errno = EINVAL;
        return false;
    }
    const std::string full = shared_block_name(own.c_str());

    bool created = false;
    // O_EXCL settles which process is the creator: exactly one call succeeds, and the others get
    // EEXIST and join.
    int fd = ::shm_open(full.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        created = true;
        // The umask can take bits away from the mode given to shm_open, so it is set again here. A
        // new block has length 0 until ftruncate.
        if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
            const int e = errno;
            ::close(fd);
            ::shm_unlink(full.c_str());
            errno = e;
            return false;
        }
    } else {
        if (errno != EEXIST) return false;
        fd = ::shm_open(full.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0) return false;
        // Someone else's block, or one others may read or write, is never used: it could
        // hand this program parameters it did not get from its caller, or read them.
        struct stat st;
        bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
        // The creator sets the size right after creating; give it a moment.
        for (int wait = 0; ok && static_cast<size_t>(st.st_size) < size && wait < 50; ++wait) {
            // Fifty pauses of 2 ms give the creator about 100 ms in total.
            const timespec pause{0, 2'000'000};
            ::nanosleep(&pause, nullptr);
            ok = ::fstat(fd, &st) == 0;
        }
        // A larger block is accepted, though only size bytes get mapped. In a smaller one,
        // touching pages past its end would raise SIGBUS.
        if (!ok || static_cast<size_t>(st.st_size) < size) {
            ::close(fd);
            errno = EACCES;
            return false;
        }
    }
    void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        const int e = errno;
        ::close(fd);
        // Only the creator takes the name away again; a block that was joined still belongs to its
        // creator.
        if (created) ::shm_unlink(full.c_str());
        errno = e;
        return false;
    }
    view_ = view;
    size_ = size;
    fd_ = fd;
    name_ = full;
    created_ = created;
    return true;
}

// Can be called repeatedly, since the fields are reset to their unopened values. name_ is kept so
// that unlink still works afterwards.
void C_SHARED_BLOCK::close() {
    if (view_) ::munmap(view_, size_);
    if (fd_ >= 0) ::close(fd_);
    view_ = nullptr;
    size_ = 0;
    fd_ = -1;
    created_ = false;
}

void C_SHARED_BLOCK::unlink() {
    if (!name_.empty()) ::shm_unlink(name_.c_str());
}
