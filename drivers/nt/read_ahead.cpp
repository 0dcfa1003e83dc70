// Read-ahead of a sequential reader: the next spans are read into buffers of their own
// while the reader takes the last one.
#include "drivers/nt/unit_worker.h"

#include <openssl/crypto.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "drivers/nt/worker_support.h"

using namespace vdisk_worker;

// Starts the host reads of a span into its buffers; the span joins the end of the ring.
void C_VDISK_WORKER::start_read_ahead(AHEAD& a, uint64_t offset, size_t length) {
    // Unbuffered reads only: buffered kernel I/O would do the reading inside the
    // submission, and the host's own read-ahead serves a buffered reader.
    if (!ahead_ready_ || buffered_reads() || length == 0 || length > transfer_size_ * slots_) return;
    if (offset > UINT64_MAX - data_offset_ - length) return;
    const uint64_t host = offset + data_offset_;
    // The span is one host read into its buffers (which lie end to end): the host
    // delivers one large read faster than the same bytes in transfer-buffer pieces.
    if (host_io_observer) host_io_observer(false, host, length, static_cast<uint32_t>(offset / SECTOR));
    prepare_block(a.blocks[0], false, read_fd_, a.buffer, length, host, 0);
    a.list[0] = &a.blocks[0];
    for (long& r : a.span.results) r = -1;
    a.offset = offset;
    a.length = length;
    ++ahead_count_;
    // With helpers, one of them submits the read and the span's chunks are decrypted as
    // soon as it is in, while the worker hands earlier spans back; without, the worker
    // submits and decrypts the span when it is taken.
    a.reaped = helpers_.running();
    if (a.reaped) {
        a.span.context = a.aio;
        a.span.base = a.buffer;
        a.span.chunk = transfer_size_;
        a.span.length = length;
        a.span.first_sector = static_cast<uint32_t>(offset / SECTOR);
        a.span.lost = false;
        a.in_flight = 0;
        helpers_.post_start(&a.span, a.list, 1);
        return;
    }
    long n;
    do {
        n = ::syscall(SYS_io_submit, a.aio, 1, a.list);
    } while (n < 0 && errno == EINTR);
    a.in_flight = n == 1 ? 1 : 0;  // not submitted: the span reads as failed
}

// Waits for every chunk of the span still with the host (and, with helpers, for its
// decryption), so its buffers are free again.
void C_VDISK_WORKER::finish_read_ahead(AHEAD& a) {
    bool lost = false;
    if (a.reaped) {
        helpers_.wait_reaped(&a.span);
        lost = a.span.lost;
    }
    while (a.in_flight > 0) {
        io_event event{};
        const long got = get_events_soon(a.aio, 1, 1, &event);
        if (got < 0) {
            if (errno == EINTR) continue;
            lost = true;
            break;
        }
        a.in_flight = 0;
        // The one read is whole or the span fails.
        if (event.res == static_cast<long long>(a.length))
            for (size_t i = 0; i * transfer_size_ < a.length; ++i)
                a.span.results[i] = static_cast<long>(std::min(transfer_size_, a.length - i * transfer_size_));
    }
    if (lost) {
        // The context cannot be waited on: give read-ahead up for this mount rather than
        // reuse (or free) buffers the host may still fill.
        ahead_ready_ = false;
        a.in_flight = 0;
        for (size_t i = 0; i < VDISK_TRANSFER_SLOTS; ++i) a.span.results[i] = -1;
    }
}

void C_VDISK_WORKER::start_deferred_read_ahead() {
    AHEAD* a = ahead_refill_;
    ahead_refill_ = nullptr;
    // Only while the ring still runs: a failure or a drop in between ended it.
    if (a && ahead_count_ == VDISK_READ_AHEAD_SPANS - 1 && a->length == 0)
        start_read_ahead(*a, ahead_refill_offset_, ahead_[ahead_head_].length);
}

bool C_VDISK_WORKER::read_ahead_matches(const VDISK_REQUEST& request) const {
    const AHEAD& a = ahead_[ahead_head_];
    return ahead_count_ && !request.write && request.offset == a.offset && request.length == a.length;
}

// Ends every span unused; plaintext decrypted ahead does not stay behind.
void C_VDISK_WORKER::drop_read_ahead() {
    for (; ahead_count_ > 0; --ahead_count_) {
        AHEAD& a = ahead_[ahead_head_];
        finish_read_ahead(a);
        if (ahead_ready_ && a.reaped) OPENSSL_cleanse(a.buffer, a.length);
        a.length = 0;
        a.reaped = false;
        ahead_head_ = (ahead_head_ + 1) % VDISK_READ_AHEAD_SPANS;
    }
}

// Serves a read from the oldest span when it holds exactly that span, whole; false leaves
// the read to the host.
bool C_VDISK_WORKER::take_read_ahead(uint8_t* destination, size_t length, uint64_t offset, const uint8_t** data) {
    if (ahead_count_ == 0) return false;
    AHEAD& a = ahead_[ahead_head_];
    if (offset != a.offset || length != a.length) return false;
    finish_read_ahead(a);
    const size_t chunks = (length + transfer_size_ - 1) / transfer_size_;
    bool whole = ahead_ready_;
    for (size_t i = 0; whole && i < chunks; ++i)
        whole = a.span.results[i] == static_cast<long>(std::min(transfer_size_, length - i * transfer_size_));
    if (!whole) {
        drop_read_ahead();
        return false;
    }
    const bool plain = a.reaped;
    a.length = 0;
    a.reaped = false;
    ahead_head_ = (ahead_head_ + 1) % VDISK_READ_AHEAD_SPANS;
    --ahead_count_;
    // The host is done with this span: its buffers trade places with the transfer
    // buffers (free while the worker serves a read), and the span goes to the end of the
    // ring for the host to read the next one into while this one is handed back.
    std::swap(a.buffer, transfer_);
    if (plain) {
        start_read_ahead(a, offset + VDISK_READ_AHEAD_SPANS * length, length);
    } else {
        ahead_refill_ = &a;
        ahead_refill_offset_ = offset + VDISK_READ_AHEAD_SPANS * length;
    }
    *data = destination ? destination : transfer_;
    if (plain) {
        if (destination) std::memcpy(destination, transfer_, length);
        return true;
    }
    const uint32_t first_sector = static_cast<uint32_t>(offset / SECTOR);
    for (size_t i = 0; i < chunks; ++i) {
        const size_t n = std::min(transfer_size_, length - i * transfer_size_);
        uint8_t* slot = transfer_ + i * transfer_size_;
        const uint32_t sector = first_sector + static_cast<uint32_t>(i * transfer_size_ / SECTOR);
        keys_.crypt_sectors(false, slot, n / SECTOR, sector);
        if (destination) std::memcpy(destination + i * transfer_size_, slot, n);
    }
    return true;
}
