// The plain image file device: pread/pwrite that retry short transfers, fdatasync as
// the barrier.
#include "drivers/fat/fat_device.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Holds one descriptor and a size, set together by open and reset together by close. Reads and
// writes both go through transfer, which checks the range against that size and then loops until
// the whole length is moved. Failures come back as negative errno values, and -EBADF answers any
// transfer or flush while nothing is open.
C_FAT_FILE_DEVICE::~C_FAT_FILE_DEVICE() { close(); }

int C_FAT_FILE_DEVICE::open(const std::string& path, bool read_only)
{
    close();
    int fd = ::open(path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        // Saved first, since closing the descriptor may overwrite errno.
        int e = -errno;
        ::close(fd);
        return e;
    }
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        ::close(fd);
        return -EINVAL;
    }
    // Seeking to the end also measures a block device, for which st_size is no guide.
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) {
        int e = -errno;
        ::close(fd);
        return e;
    }
    fd_ = fd;
    // A trailing partial sector is cut off: 1300 bytes become 1024.
    size_ = static_cast<uint64_t>(end) & ~uint64_t(511);
    return 0;
}

void C_FAT_FILE_DEVICE::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    size_ = 0;
}

static bool aligned_in_range(uint64_t offset, size_t length, uint64_t size)
{
    // offset <= size is tested before the subtraction, which would otherwise wrap; adding offset
    // and length could overflow instead.
    return offset % 512 == 0 && length % 512 == 0 && offset <= size && length <= size - offset;
}

// Whole transfers: short ones are retried where they stopped.
int C_FAT_FILE_DEVICE::transfer(bool write, uint64_t offset, size_t length, uint8_t* p)
{
    if (fd_ < 0)
        return -EBADF;
    if (!aligned_in_range(offset, length, size_))
        return -EINVAL;
    while (length > 0) {
        ssize_t n = write ? pwrite(fd_, p, length, static_cast<off_t>(offset))
                          : pread(fd_, p, length, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        // No progress, as when the file has shrunk since open; retrying could loop forever.
        if (n == 0)
            return -EIO;
        p += n;
        offset += static_cast<uint64_t>(n);
        length -= static_cast<size_t>(n);
    }
    return 0;
}

int C_FAT_FILE_DEVICE::read(uint64_t offset, size_t length, void* buffer)
{
    return transfer(false, offset, length, static_cast<uint8_t*>(buffer));
}

int C_FAT_FILE_DEVICE::write(uint64_t offset, size_t length, const void* buffer)
{
    return transfer(true, offset, length, static_cast<uint8_t*>(const_cast<void*>(buffer)));
}

int C_FAT_FILE_DEVICE::flush()
{
    if (fd_ < 0)
        return -EBADF;
    return fdatasync(fd_) == 0 ? 0 : -errno;
}
