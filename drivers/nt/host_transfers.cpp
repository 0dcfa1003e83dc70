// Host-file I/O of reads and writes: each transfer in chunks of one transfer buffer,
// several in flight at once, decrypted or encrypted by the worker or its helpers.
#include "drivers/nt/unit_worker.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "drivers/nt/worker_support.h"

using namespace vdisk_worker;

#ifndef RWF_DONTCACHE
#define RWF_DONTCACHE 0x00000080
#endif

// A large read of the host file through its page cache whose pages leave the cache once read:
// the reader keeps the plaintext above (see read_fd_). The host still reads ahead of a
// stream, and what it read ahead stays until it is read in turn. Pages the read found
// there already (brought in around a small read) stay, as the small read's own do (see
// read_direct_chunk); where the host file system cannot read that way, what was read is
// dropped after the read.
bool C_VDISK_WORKER::read_host(uint8_t* buffer, size_t length, uint64_t host) {
    // A small read keeps its pages, as read_direct_chunk says why.
    if (!drops_host_pages() || length < VDISK_READ_AROUND) return host_transfer(read_fd_, false, buffer, length, host);
    if (drop_behind_.load(std::memory_order_relaxed)) {
        size_t done = 0;
        while (done < length) {
            iovec wanted{buffer + done, length - done};
            const ssize_t n = ::preadv2(read_fd_, &wanted, 1, static_cast<off_t>(host + done), RWF_DONTCACHE);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && done == 0 && (errno == EOPNOTSUPP || errno == EINVAL)) {
                drop_behind_.store(false, std::memory_order_relaxed);
                break;
            }
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        if (done == length) return true;
    }
    if (!host_transfer(read_fd_, false, buffer, length, host)) return false;
    forget_host_pages(host, length);
    return true;
}

// Drops the host's cached pages wholly inside a range just read (a page shared with sectors
// not read stays): they were a second copy of what the reader now holds.
void C_VDISK_WORKER::forget_host_pages(uint64_t host, size_t length) const {
    if (drops_host_pages() && length > 0)
        ::posix_fadvise(read_fd_, static_cast<off_t>(host), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
}

// Reads into destination, or with none into the worker's own buffers; data tells where
// the plaintext is.
uint32_t C_VDISK_WORKER::read(uint8_t* destination, uint32_t length, uint64_t offset, const uint8_t** data) {
    const size_t whole = length - length % SECTOR;
    uint32_t status = STATUS_SUCCESS;
    if (!take_read_ahead(destination, whole, offset, data)) {
        // One chunk stays in the transfer buffer it was decrypted in, and so does a buffered
        // read that the transfer buffers hold together; more need room.
        const bool in_place = !destination && whole > transfer_size_ && whole <= transfer_size_ * slots_ &&
                              buffered_reads() && !helpers_.running();
        uint8_t* target = destination;
        if (!target && whole > transfer_size_ && !in_place) target = reply_buffer(whole);
        if (in_place)
            status = read_in_place(whole, offset);
        else if (!target && whole > transfer_size_)
            status = VDISK_ERROR_STATUS(VE_OUT_OF_MEMORY);
        else if (helpers_.running() && whole > transfer_size_)
            status = read_chunks_shared(target, whole, offset);
        else
            status = transfer_chunks(false, target, whole, offset);
        *data = target ? target : transfer_;
    }
    if (status != STATUS_SUCCESS) {
        last_read_end_ = ~uint64_t{0};
        return status;
    }
    // A read that continues the last one, and is large, marks a sequential reader: its
    // next request most likely continues this one by the same length.
    const bool sequential = offset == last_read_end_ && whole >= transfer_size_;
    last_read_end_ = offset + whole;
    if (sequential && ahead_count_ == 0)
        for (size_t k = 1; k <= VDISK_READ_AHEAD_SPANS; ++k)
            start_read_ahead(ahead_[(ahead_head_ + k - 1) % VDISK_READ_AHEAD_SPANS], offset + k * whole, whole);
    return STATUS_SUCCESS;
}

uint8_t* C_VDISK_WORKER::reply_buffer(size_t length) {
    if (length <= reply_size_) return reply_;
    if (reply_) {
        OPENSSL_cleanse(reply_, reply_size_);
        std::free(reply_);
    }
    reply_size_ = (length + 4095) / 4096 * 4096;
    reply_ = static_cast<uint8_t*>(std::aligned_alloc(4096, reply_size_));
    if (!reply_) reply_size_ = 0;
    return reply_;
}

uint32_t C_VDISK_WORKER::write(uint64_t offset, const uint8_t* source, uint32_t length) {
    const size_t whole = length - length % SECTOR;
    host_dirty_ = true;
    if (helpers_.running() && whole > transfer_size_) return write_chunks_shared(source, whole, offset);
    return transfer_chunks(true, const_cast<uint8_t*>(source), whole, offset);
}

// Prepares the host transfers of chunks round .. round + count - 1 of a transfer, chunk k
// of the round in transfer buffer k, and shows each to the observer.
void C_VDISK_WORKER::prepare_round(bool write, uint64_t offset, size_t length, size_t round, size_t count,
                                   iocb* blocks, iocb** list) {
    const uint64_t host = offset + data_offset_;
    for (size_t k = 0; k < count; ++k) {
        const size_t i = round + k;
        const size_t n = std::min(transfer_size_, length - i * transfer_size_);
        if (host_io_observer)
            host_io_observer(write, host + i * transfer_size_, n,
                             static_cast<uint32_t>((offset + i * transfer_size_) / SECTOR));
        prepare_block(blocks[k], write, write ? host_fd_ : read_fd_, transfer_ + k * transfer_size_, n,
                      host + i * transfer_size_, i);
        list[k] = &blocks[k];
    }
}

// A write whose chunks the helpers encrypt, each into its own transfer buffer, and send
// to the host as soon as it is encrypted. Chunks go in rounds of one per transfer buffer;
// a round ends when the host has finished every chunk of it.
uint32_t C_VDISK_WORKER::write_chunks_shared(const uint8_t* data, size_t length, uint64_t offset) {
    const uint64_t host = offset + data_offset_;
    if (host < VDISK_WRITE_FLOOR) return STATUS_DISK_OPERATION_FAILED;
    const uint32_t first_sector = static_cast<uint32_t>(offset / SECTOR);
    const size_t chunks = (length + transfer_size_ - 1) / transfer_size_;
    bool failed = false;
    for (size_t round = 0; round < chunks && !failed; round += slots_) {
        const size_t count = std::min(slots_, chunks - round);
        iocb blocks[VDISK_TRANSFER_SLOTS];
        iocb* list[VDISK_TRANSFER_SLOTS];
        bool submitted[VDISK_TRANSFER_SLOTS] = {};
        prepare_round(true, offset, length, round, count, blocks, list);
        for (size_t k = 0; k < count; ++k) {
            const size_t i = round + k;
            const uint32_t sector = first_sector + static_cast<uint32_t>(i * transfer_size_ / SECTOR);
            helpers_.post_write(data + i * transfer_size_, transfer_ + k * transfer_size_, blocks[k].aio_nbytes, sector,
                                aio_, list[k], &submitted[k]);
        }
        helpers_.wait_idle();
        size_t in_flight = static_cast<size_t>(std::count(submitted, submitted + count, true));
        failed = in_flight != count;
        while (in_flight > 0) {
            io_event events[VDISK_TRANSFER_SLOTS];
            const long got = get_events_soon(aio_, 1, static_cast<long>(in_flight), events);
            if (got < 0) {
                if (errno == EINTR) continue;
                return STATUS_IO_DEVICE_ERROR;  // the context is unusable; nothing more can be waited for
            }
            for (long e = 0; e < got; ++e) {
                const size_t i = static_cast<size_t>(events[e].data);
                if (events[e].res != static_cast<long long>(std::min(transfer_size_, length - i * transfer_size_)))
                    failed = true;
            }
            in_flight -= static_cast<size_t>(got);
        }
    }
    return failed ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
}

// Serves a transfer in chunks of one transfer buffer each, sector numbers continuing
// from chunk to chunk. Ciphertext exists only in the transfer buffers. With a kernel I/O
// context, up to one chunk per buffer is in flight at once; chunks are still decrypted
// and copied out in order, and a failure waits for every chunk in flight before it
// returns, so no buffer is reused while the host still works on it.
uint32_t C_VDISK_WORKER::transfer_chunks(bool write, uint8_t* data, size_t length, uint64_t offset) {
    if (length == 0) return STATUS_SUCCESS;
    const uint64_t host = offset + data_offset_;
    if (write && host < VDISK_WRITE_FLOOR) return STATUS_DISK_OPERATION_FAILED;
    const uint32_t first_sector = static_cast<uint32_t>(offset / SECTOR);
    const size_t chunks = (length + transfer_size_ - 1) / transfer_size_;
    // A single written chunk goes straight to the host; a single unbuffered read goes
    // through the kernel I/O context too, whose completion the worker polls for a moment
    // before it sleeps, saving the wake-up that dominates a small read's latency. Buffered
    // reads would be done inside the submission anyway: they are plain reads.
    const int fd = write ? host_fd_ : read_fd_;
    const bool overlap = aio_ && (write ? chunks > 1 : !buffered_reads());
    const size_t depth = overlap ? std::min(slots_, chunks) : 1;
    const auto chunk_bytes = [&](size_t i) { return std::min(transfer_size_, length - i * transfer_size_); };
    const auto chunk_sector = [&](size_t i) { return first_sector + static_cast<uint32_t>(i * transfer_size_ / SECTOR); };
    const auto slot = [&](size_t i) { return transfer_ + (i % depth) * transfer_size_; };

    // Takes a chunk from the caller's side into its buffer (writes) and starts it.
    std::vector<iocb> blocks(depth);
    std::vector<long> results(chunks, 0);
    std::vector<bool> finished(chunks, false);
    bool failed = false;
    size_t submitted = 0, done = 0, in_flight = 0;
    const auto start_chunk = [&](size_t i) -> bool {
        const size_t n = chunk_bytes(i);
        if (write) {
            std::memcpy(slot(i), data + i * transfer_size_, n);
            keys_.crypt_sectors(true, slot(i), n / SECTOR, chunk_sector(i));
        }
        if (host_io_observer) host_io_observer(write, host + i * transfer_size_, n, chunk_sector(i));
        const auto now = [&] {
            const bool whole = write ? host_transfer(fd, true, slot(i), n, host + i * transfer_size_)
                                     : read_host(slot(i), n, host + i * transfer_size_);
            results[i] = whole ? static_cast<long>(n) : -1;
            finished[i] = true;
            return true;
        };
        if (!overlap) return now();
        iocb& cb = blocks[i % depth];
        prepare_block(cb, write, fd, slot(i), n, host + i * transfer_size_, i);
        iocb* list[1] = {&cb};
        if (::syscall(SYS_io_submit, aio_, 1, list) != 1) {
            // The context refused it (short of room, say): with nothing in flight the
            // chunk is served synchronously rather than failing the transfer.
            return in_flight == 0 && now();
        }
        ++in_flight;
        return true;
    };
    while (done < chunks) {
        while (!failed && submitted < chunks && submitted - done < depth) {
            if (!start_chunk(submitted)) {
                failed = true;
                break;
            }
            ++submitted;
        }
        if (failed && in_flight == 0) break;
        while (in_flight > 0 && (failed || !finished[done])) {
            io_event events[VDISK_TRANSFER_SLOTS];
            const long got = get_events_soon(aio_, 1, static_cast<long>(depth), events);
            if (got < 0) {
                if (errno == EINTR) continue;
                return STATUS_IO_DEVICE_ERROR;  // the context is unusable; nothing more can be waited for
            }
            for (long e = 0; e < got; ++e) {
                const size_t i = static_cast<size_t>(events[e].data);
                results[i] = static_cast<long>(events[e].res);
                finished[i] = true;
                --in_flight;
            }
        }
        if (failed) break;
        const size_t n = chunk_bytes(done);
        if (results[done] != static_cast<long>(n)) {
            // A short or failed chunk ends the transfer; what is in flight is drained first.
            failed = true;
            continue;
        }
        if (!write) {
            keys_.crypt_sectors(false, slot(done), n / SECTOR, chunk_sector(done));
            // Without a destination (one chunk only) the data stays where it is.
            if (data) std::memcpy(data + done * transfer_size_, slot(done), n);
        }
        ++done;
    }
    return failed ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
}

// A buffered read into the transfer buffers, which lie one after the other: one read of
// the host (mostly a copy from its cache), decrypted where it lies, and answered from
// there, without the copy into a reply buffer that a read in chunks takes.
uint32_t C_VDISK_WORKER::read_in_place(size_t length, uint64_t offset) {
    const uint64_t host = offset + data_offset_;
    if (host_io_observer)
        for (size_t at = 0; at < length; at += transfer_size_)
            host_io_observer(false, host + at, std::min(transfer_size_, length - at),
                             static_cast<uint32_t>((offset + at) / SECTOR));
    if (!read_host(transfer_, length, host)) return STATUS_IO_DEVICE_ERROR;
    keys_.crypt_sectors(false, transfer_, length / SECTOR, static_cast<uint32_t>(offset / SECTOR));
    return STATUS_SUCCESS;
}

// A read whose chunks are decrypted by the helpers. Chunks go to the host in rounds of one
// per transfer buffer; each is handed to a helper as soon as the host has delivered it, in
// whatever order that happens, and a round ends only when every chunk of it is decrypted,
// so a buffer is never refilled while a helper still reads it.
uint32_t C_VDISK_WORKER::read_chunks_shared(uint8_t* data, size_t length, uint64_t offset) {
    if (buffered_reads()) return read_chunks_buffered(data, length, offset);
    const uint32_t first_sector = static_cast<uint32_t>(offset / SECTOR);
    const size_t chunks = (length + transfer_size_ - 1) / transfer_size_;
    bool failed = false;
    for (size_t round = 0; round < chunks && !failed; round += slots_) {
        const size_t count = std::min(slots_, chunks - round);
        iocb blocks[VDISK_TRANSFER_SLOTS];
        iocb* list[VDISK_TRANSFER_SLOTS];
        prepare_round(false, offset, length, round, count, blocks, list);
        size_t in_flight = submit_blocks(aio_, list, count);
        failed = in_flight != count;
        while (in_flight > 0) {
            io_event events[VDISK_TRANSFER_SLOTS];
            const long got = get_events_soon(aio_, 1, static_cast<long>(in_flight), events);
            if (got < 0) {
                if (errno == EINTR) continue;
                helpers_.wait_idle();
                return STATUS_IO_DEVICE_ERROR;  // the context is unusable; nothing more can be waited for
            }
            for (long e = 0; e < got; ++e) {
                --in_flight;
                const size_t i = static_cast<size_t>(events[e].data);
                const size_t n = std::min(transfer_size_, length - i * transfer_size_);
                if (failed || events[e].res != static_cast<long long>(n)) {
                    failed = true;
                    continue;
                }
                helpers_.post(transfer_ + (i - round) * transfer_size_, data + i * transfer_size_, n,
                                 first_sector + static_cast<uint32_t>(i * transfer_size_ / SECTOR));
            }
        }
        helpers_.wait_idle();
    }
    return failed ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
}

// The same through the host's page cache: each chunk is read as a plain read, mostly a copy
// from memory, and handed to a helper at once, so the helpers decrypt while the worker reads
// the next. A round still ends only when every chunk of it is decrypted.
uint32_t C_VDISK_WORKER::read_chunks_buffered(uint8_t* data, size_t length, uint64_t offset) {
    const uint64_t host = offset + data_offset_;
    const uint32_t first_sector = static_cast<uint32_t>(offset / SECTOR);
    const size_t chunks = (length + transfer_size_ - 1) / transfer_size_;
    bool failed = false;
    for (size_t round = 0; round < chunks && !failed; round += slots_) {
        const size_t count = std::min(slots_, chunks - round);
        for (size_t k = 0; k < count && !failed; ++k) {
            const size_t i = round + k;
            const size_t n = std::min(transfer_size_, length - i * transfer_size_);
            const uint32_t sector = first_sector + static_cast<uint32_t>(i * transfer_size_ / SECTOR);
            uint8_t* slot = transfer_ + k * transfer_size_;
            if (host_io_observer) host_io_observer(false, host + i * transfer_size_, n, sector);
            if (!read_host(slot, n, host + i * transfer_size_)) {
                failed = true;
                break;
            }
            helpers_.post(slot, data + i * transfer_size_, n, sector);
        }
        helpers_.wait_idle();
    }
    return failed ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
}
