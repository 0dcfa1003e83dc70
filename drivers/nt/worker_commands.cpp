// The worker's commands: the key, the host file opened and closed with its transfer
// buffers and its buffered read descriptor, and the barrier's fdatasync.
#include "drivers/nt/unit_worker.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "engine/driver/mount_records.h"

#include "drivers/nt/worker_support.h"

using namespace vdisk_worker;

uint32_t C_VDISK_WORKER::run_command(VDISK_WORKER_CMD command, const void* argument, size_t length) {
    wait_direct_reads();
    drop_read_ahead();
    switch (command) {
    case VDISK_CMD_NOOP:
    case VDISK_CMD_END:
        return sync_host();
    case VDISK_CMD_SET_KEY:
        return set_key(argument, length);
    case VDISK_CMD_OPEN_HOST:
        if (!argument || length != sizeof(VDISK_OPEN_ARGS)) return VDISK_ERROR_STATUS(VE_DRIVER_BAD_PARAMETER);
        return open_host(*static_cast<const VDISK_OPEN_ARGS*>(argument));
    case VDISK_CMD_CLOSE_HOST:
        close_host();
        return STATUS_SUCCESS;
    case VDISK_CMD_WIPE_KEY:
        set_direct_ready(false);
        keys_.wipe();
        read_only_ = false;
        data_offset_ = 0;
        return STATUS_SUCCESS;
    default:
        return STATUS_NOT_IMPLEMENTED;
    }
}

uint32_t C_VDISK_WORKER::set_key(const void* argument, size_t length) {
    if (!argument || length != sizeof(S_MOUNT_NT)) return VDISK_ERROR_STATUS(VE_DRIVER_BAD_PARAMETER);
    set_direct_ready(false);
    const S_MOUNT_NT& record = *static_cast<const S_MOUNT_NT*>(argument);
    const uint32_t offset = record.data_offset;
    if (offset == 0 || offset % SECTOR != 0) return VDISK_ERROR_STATUS(VE_DRIVER_BAD_PARAMETER);
    read_only_ = record.read_only != 0;
    data_offset_ = offset;
    if (VOLUME_ERROR e = keys_.set_key(record.encryption_type, record.key)) return VDISK_ERROR_STATUS(e);
    return STATUS_SUCCESS;
}

uint32_t C_VDISK_WORKER::open_host(const VDISK_OPEN_ARGS& args) {
    if (data_offset_ == 0 || !keys_.has_cipher()) return VDISK_ERROR_STATUS(VE_DRIVER_BAD_PARAMETER);
    if (!allocate_transfer()) return VDISK_ERROR_STATUS(VE_OUT_OF_MEMORY);

    // Non-blocking open and a type check first: a FIFO or a device in place of the volume
    // file must fail the mount, not hang the worker.
    const int base = args.path.empty() || args.path[0] == '/' ? AT_FDCWD : args.base_dir;
    const int access = read_only_ ? O_RDONLY : O_RDWR;
    const int flags = access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    uint32_t status = STATUS_SUCCESS;
    int fd = ::openat(base, args.path.c_str(), flags | O_DIRECT);
    direct_io_ = fd >= 0;
    if (fd < 0 && errno == EINVAL) fd = ::openat(base, args.path.c_str(), flags);
    struct stat st {};
    if (fd < 0) {
        status = VDISK_ERROR_STATUS(errno == EACCES || errno == EPERM ? VE_SECURITY_FAILURE : VE_DISK_ERROR);
    } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        status = VDISK_ERROR_STATUS(VE_DISK_ERROR);
    } else {
        // The volume stays shared-locked against other writers while it is mounted.
        struct flock fl {};
        fl.l_type = static_cast<short>(read_only_ ? F_RDLCK : F_WRLCK);
        fl.l_whence = SEEK_SET;
        if (::fcntl(fd, F_OFD_SETLK, &fl) != 0)
            // Another program holds the volume (a second open of it racing this one): the
            // file is in use, not a disk fault.
            status = VDISK_ERROR_STATUS(errno == EAGAIN || errno == EACCES ? VE_CANNOT_OPEN_FILE : VE_DISK_ERROR);
        else if (::fcntl(fd, F_SETFL, access | (direct_io_ ? O_DIRECT : 0)) != 0)
            status = VDISK_ERROR_STATUS(VE_DISK_ERROR);
    }
    if (status == STATUS_SUCCESS && direct_io_) {
        // Unbuffered I/O needs offsets the host file system can take; where the data
        // offset does not meet them, buffered write-through I/O serves instead.
        struct statx sx {};
        if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) == 0 && (sx.stx_mask & STATX_DIOALIGN) &&
            sx.stx_dio_offset_align != 0) {
            if (reinterpret_cast<uintptr_t>(transfer_) % sx.stx_dio_mem_align != 0)
                status = VDISK_ERROR_STATUS(VE_OUT_OF_MEMORY);
            else if (sx.stx_dio_offset_align > SECTOR || data_offset_ % sx.stx_dio_offset_align != 0)
                direct_io_ = ::fcntl(fd, F_SETFL, access) != 0;
        }
    }
    if (status == STATUS_SUCCESS) {
        host_fd_ = fd;
        read_fd_ = direct_io_ && buffered_reads_allowed_ ? open_read_descriptor(args, fd) : fd;
        read_around_.store(true, std::memory_order_relaxed);  // until this host file system says otherwise
        // The host reads ahead for a buffered reader.
        if (buffered_reads()) free_read_ahead();
        alignas(64) uint8_t sector0[SECTOR];
        const uint8_t* data = nullptr;
        if (read(sector0, SECTOR, 0, &data) != STATUS_SUCCESS) status = VDISK_ERROR_STATUS(VE_DISK_ERROR);
        OPENSSL_cleanse(sector0, sizeof sector0);
    }
    if (status == STATUS_SUCCESS && aio_ && keys_.shared_crypt()) {
        // One helper fewer than the processors, the worker itself runs the host I/O;
        // without helpers the worker decrypts on its own.
        const unsigned cpus = std::thread::hardware_concurrency();
        const unsigned helpers = std::clamp(cpus > 1 ? cpus - 1 : 0u, 0u, VDISK_CRYPT_HELPERS);
        if (helpers > 0) helpers_.start(keys_, helpers);
    }
    if (status == STATUS_SUCCESS) set_direct_ready(keys_.concurrent_crypt());
    if (status != STATUS_SUCCESS) {
        if (read_fd_ >= 0 && read_fd_ != fd) ::close(read_fd_);
        read_fd_ = -1;
        if (fd >= 0) ::close(fd);
        host_fd_ = -1;
        close_host();
    }
    return status;
}

// The buffered descriptor for reads: the path opened again, read-only, and kept only when
// it names the very file the worker holds (the path may have been replaced since). Without
// it reads stay unbuffered on the worker's own descriptor.
int C_VDISK_WORKER::open_read_descriptor(const VDISK_OPEN_ARGS& args, int fd) const {
    const int base = args.path.empty() || args.path[0] == '/' ? AT_FDCWD : args.base_dir;
    const int reader = ::openat(base, args.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (reader < 0) return fd;
    struct stat held {}, opened {};
    if (::fstat(fd, &held) != 0 || ::fstat(reader, &opened) != 0 || !S_ISREG(opened.st_mode) ||
        held.st_dev != opened.st_dev || held.st_ino != opened.st_ino || ::fcntl(reader, F_SETFL, O_RDONLY) != 0) {
        ::close(reader);
        return fd;
    }
    return reader;
}

void C_VDISK_WORKER::wipe_buffers() {
    drop_read_ahead();
    if (transfer_) OPENSSL_cleanse(transfer_, transfer_size_ * slots_);
    if (reply_) OPENSSL_cleanse(reply_, reply_size_);
    if (ahead_ready_)
        for (AHEAD& a : ahead_) OPENSSL_cleanse(a.buffer, transfer_size_ * slots_);
}

bool C_VDISK_WORKER::allocate_transfer() {
    // Under memory pressure one smaller buffer serves rather than failing the mount.
    for (size_t size = transfer_limit_; size >= VDISK_TRANSFER_STEP && !transfer_; size -= VDISK_TRANSFER_STEP) {
        for (size_t slots = slot_limit_; slots >= 1 && !transfer_; slots = slots > 1 ? 1 : 0) {
            transfer_ = static_cast<uint8_t*>(std::aligned_alloc(4096, size * slots));
            if (transfer_) {
                transfer_size_ = size;
                slots_ = slots;
            }
        }
    }
    if (!transfer_) return false;
    if (slots_ > 1 && ::syscall(SYS_io_setup, slots_, &aio_) != 0) aio_ = 0;
    // Read-ahead is a gain only, never a reason to fail the mount.
    ahead_ready_ = aio_ != 0;
    for (AHEAD& a : ahead_) {
        if (!ahead_ready_) break;
        a.buffer = static_cast<uint8_t*>(std::aligned_alloc(4096, transfer_size_ * slots_));
        ahead_ready_ = a.buffer && ::syscall(SYS_io_setup, slots_, &a.aio) == 0;
    }
    if (!ahead_ready_) free_read_ahead();
    return true;
}

// Buffers and contexts of read-ahead that never ran.
void C_VDISK_WORKER::free_read_ahead() {
    for (AHEAD& a : ahead_) {
        if (a.aio) ::syscall(SYS_io_destroy, a.aio);
        std::free(a.buffer);
        a = AHEAD{};
    }
    ahead_ready_ = false;
}

// Host writes carry no O_DSYNC: each would wait for the disk on its own, and a file
// system above writes in small pieces. The barrier is what callers rely on, so every
// barrier ends with fdatasync of whatever was written since the last one.
uint32_t C_VDISK_WORKER::sync_host() {
    if (host_fd_ < 0 || !host_dirty_) return STATUS_SUCCESS;
    if (::fdatasync(host_fd_) != 0) return VDISK_ERROR_STATUS(VE_DISK_ERROR);
    host_dirty_ = false;
    return STATUS_SUCCESS;
}

void C_VDISK_WORKER::close_host() {
    set_direct_ready(false);
    drop_read_ahead();
    for (AHEAD& a : ahead_) {
        if (a.aio) ::syscall(SYS_io_destroy, a.aio);
        if (a.buffer) {
            // Buffers of a lost context stay allocated (the host may have filled them
            // late), but not with the plaintext decrypted in them before.
            OPENSSL_cleanse(a.buffer, transfer_size_ * slots_);
            if (ahead_ready_) std::free(a.buffer);
        }
        a = AHEAD{};
    }
    ahead_ready_ = false;
    ahead_head_ = 0;
    last_read_end_ = ~uint64_t{0};
    // As the worker's own: the helpers' stacks stay mapped after they end.
    helpers_.wipe_stacks();
    helpers_.stop();
    if (aio_) ::syscall(SYS_io_destroy, aio_);
    aio_ = 0;
    if (read_fd_ >= 0 && read_fd_ != host_fd_) ::close(read_fd_);
    read_fd_ = -1;
    if (host_fd_ >= 0) {
        sync_host();
        ::close(host_fd_);
    }
    host_fd_ = -1;
    if (transfer_) {
        OPENSSL_cleanse(transfer_, transfer_size_ * slots_);
        std::free(transfer_);
    }
    transfer_ = nullptr;
    transfer_size_ = 0;
    slots_ = 0;
    if (reply_) {
        OPENSSL_cleanse(reply_, reply_size_);
        std::free(reply_);
    }
    reply_ = nullptr;
    reply_size_ = 0;
}
