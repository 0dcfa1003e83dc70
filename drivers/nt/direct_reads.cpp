// Reads served on the requesting thread itself, beside the worker, while no write and no
// command waits: the requesting threads of a drive folder read and decrypt side by side,
// with no hand-over to the worker and back.
#include "drivers/nt/unit_worker.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>

#include "drivers/nt/worker_support.h"

using namespace vdisk_worker;

namespace {

// A requesting thread's own buffer for the reads it serves itself, one piece at a time,
// aligned for unbuffered I/O; what it held is wiped after every read, and the buffer is
// freed with the thread.
struct DIRECT_BUFFER {
    uint8_t* data = static_cast<uint8_t*>(std::aligned_alloc(4096, VDISK_DIRECT_CHUNK));
    ~DIRECT_BUFFER() { std::free(data); }
};

}  // namespace

void C_VDISK_WORKER::set_direct_ready(bool ready) {
    std::lock_guard<std::mutex> g(lock_);
    direct_ready_ = ready;
}

// Called by the worker before a write or a command: blocking_ counts it already, so no
// read starts on a requesting thread until it is done.
void C_VDISK_WORKER::wait_direct_reads() {
    std::unique_lock<std::mutex> g(lock_);
    direct_done_.wait(g, [&] { return direct_reads_ == 0; });
}

bool C_VDISK_WORKER::begin_direct_read(const VDISK_REQUEST& request) {
    if (request.write || !request.buffer || request.length == 0 || request.length > VDISK_DIRECT_READ_LIMIT ||
        request.length % SECTOR != 0 || host_io_observer)
        return false;
    std::lock_guard<std::mutex> g(lock_);
    // Unbuffered, a large read goes to the worker, which keeps its pieces in flight together.
    if (request.length > VDISK_DIRECT_UNBUFFERED_LIMIT && !buffered_reads()) return false;
    // Reads queued before this one may still wait: reads change nothing, so their order
    // among themselves is free, as in the worker's own batches.
    if (!serving_ || !direct_ready_ || blocking_ != 0 || (refuse_ && refuse_->load())) return false;
    ++direct_reads_;
    return true;
}

// The read on the requesting thread: the host file, the data offset and the key state
// stay as they are until it ends, since every command waits for it. Ciphertext and
// plaintext meet only in the thread's own buffer, which is wiped before the answer. A read
// larger than the buffer is read and decrypted a piece at a time.
uint32_t C_VDISK_WORKER::read_direct(uint8_t* destination, uint32_t length, uint64_t offset) {
    thread_local DIRECT_BUFFER buffer;
    uint8_t* const data = buffer.data;
    uint32_t status = data ? STATUS_SUCCESS : VDISK_ERROR_STATUS(VE_OUT_OF_MEMORY);
    for (uint32_t done = 0; status == STATUS_SUCCESS && done < length;) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(length - done, VDISK_DIRECT_CHUNK));
        if (!read_direct_chunk(data, n, offset + done + data_offset_)) {
            status = STATUS_IO_DEVICE_ERROR;
            break;
        }
        keys_.crypt_sectors(false, data, n / SECTOR, static_cast<uint32_t>((offset + done) / SECTOR));
        std::memcpy(destination + done, data, n);
        done += n;
    }
    if (data) OPENSSL_cleanse(data, std::min<size_t>(length, VDISK_DIRECT_CHUNK));
    wipe_small_stack();
    {
        std::lock_guard<std::mutex> g(lock_);
        if (--direct_reads_ == 0) direct_done_.notify_all();
    }
    return status;
}

// One piece of a read on the requesting thread into data, from host offset host.
//
// Through the host's page cache, a small read whose sectors are not all there yet asks the
// host for the aligned span around them as well: a disk delivers 64 KiB about as soon as 4,
// and the next small reads of a file system (its records, a file's neighbouring clusters)
// mostly fall in the same span. Whether they are there is asked first without waiting for
// the disk, so a read from memory asks for nothing more. Only the sectors asked for are
// waited for and copied; the rest of the span comes into the host's cache beside them. A
// write that meets a page of it still coming in is no different from one that meets a
// cached page: the kernel drops the written range from the cache when the write ends. The
// span stays in the host's cache, the pages read among them: dropping single pages as they
// are read had the kernel drain the page lists of every processor whenever another one
// still held them, which stalls reads on busy processors. A larger read is one read of the
// host, which reads ahead of a stream by itself, and leaves nothing behind (read_host).
bool C_VDISK_WORKER::read_direct_chunk(uint8_t* data, uint32_t length, uint64_t host) {
    if (!buffered_reads()) return host_transfer(read_fd_, false, data, length, host);
    if (length >= VDISK_READ_AROUND) return read_host(data, length, host);
    bool read = false;
    if (read_around_.load(std::memory_order_relaxed)) {
        iovec wanted{data, length};
        const ssize_t n = ::preadv2(read_fd_, &wanted, 1, static_cast<off_t>(host), RWF_NOWAIT);
        if (n == static_cast<ssize_t>(length)) {
            read = true;
        } else if (n < 0 && errno == EOPNOTSUPP) {
            // A host file system that cannot say whether it would wait is read as asked.
            read_around_.store(false, std::memory_order_relaxed);
        } else {
            const uint64_t first = host / VDISK_READ_AROUND * VDISK_READ_AROUND;
            const uint64_t end = (host + length + VDISK_READ_AROUND - 1) / VDISK_READ_AROUND * VDISK_READ_AROUND;
            ::readahead(read_fd_, static_cast<off64_t>(first), static_cast<size_t>(end - first));
        }
    }
    return read || host_transfer(read_fd_, false, data, length, host);
}
