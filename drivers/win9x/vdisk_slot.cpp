/*
 * Holds one mounted volume: its keys, its host file and a worker thread that carries out sector
 * requests in the order they were queued. submit checks a request and queues it under lock_, the
 * worker moves the data through transfer_ with the cipher applied, and releasing done wakes the
 * waiting caller. A plaintext copy of sector 0 is kept beside the file. The owner calls open_host,
 * then set_mounted, and requests are refused before that; close_host undoes any stage of it.
 */
#include "drivers/win9x/vdisk_slot.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr uint64_t FLUSH_MARK = 1048576;

}  // namespace

VDISK_SLOT::VDISK_SLOT(unsigned unit, const SLOT_SERVICES& services) : unit_(unit), services_(services) {}

VDISK_SLOT::~VDISK_SLOT() { close_host(); }

void VDISK_SLOT::set_mounted(char letter) {
    letter_ = letter;
    // Zero is skipped when the counter wraps, so a mounted slot never has generation 0.
    if (++generation_ == 0) ++generation_;
    mounted_ = true;
}

void VDISK_SLOT::set_free() {
    mounted_ = false;
    letter_ = ' ';
    // The count starts again, so the next volume in this slot does not inherit bytes from this
    // one.
    std::lock_guard<std::mutex> g(flush_lock_);
    written_ = 0;
}

// Sets up keys, geometry, worker, host file, buffer and sector 0 in that order. After the key step
// each failure goes through close_host, which copes with a half-built slot.
VOLUME_ERROR VDISK_SLOT::open_host(const S_MOUNT_95& record, const std::string& path) {
    read_only_ = uint32_t(record.read_only) != 0;
    const uint32_t offset = record.data_offset;
    // A misaligned offset becomes 0, which the geometry check below refuses.
    data_offset_ = offset % SLOT_SECTOR == 0 ? offset : 0;
    // Widened before the first multiplication, so the product is formed in 64 bits: 1000
    // cylinders, 255 tracks and 63 sectors give 16065000.
    sector_count_ =
        uint64_t{record.cylinders} * uint32_t(record.tracks_per_cylinder) * uint32_t(record.sectors_per_track);
    locked_ = false;
    if (const VOLUME_ERROR e = keys_.set_key(record.encryption_type, record.key)) {
        keys_.wipe();
        return e == VE_OUT_OF_MEMORY ? VE_OUT_OF_MEMORY : VE_UNSUPPORTED_ENCRYPTION;
    }
    // Sector numbers travel as 32-bit words through the cipher.
    if (data_offset_ == 0 || sector_count_ == 0 || sector_count_ > UINT32_MAX) {
        close_host();
        return VE_DRIVER_BAD_PARAMETER;
    }
    if (!start_worker()) {
        close_host();
        return VE_INTERNAL;
    }
    host_path_ = path;
    host_ = services_.host_file();
    // A relative name would be found from wherever the daemon happened to start.
    const int opened =
        host_path_.empty() || host_path_[0] != '/' || !host_ ? ENOENT : host_->open(host_path_, read_only_);
    // The identity is kept for reopen, which compares a newly opened file with it.
    if (opened != 0 || !host_->identity(&identity_)) {
        close_host();
        // Another program holds the volume (a second open of it racing this one): the
        // file is in use, which its own code says.
        return opened == EAGAIN ? VE_CANNOT_OPEN_FILE : VE_DRIVER_CANNOT_OPEN;
    }
    transfer_ = static_cast<uint8_t*>(locked_alloc(SLOT_TRANSFER_BUFFER));
    if (!transfer_) {
        close_host();
        return VE_OUT_OF_MEMORY;
    }
    std::memset(transfer_, 0, SLOT_TRANSFER_BUFFER);
    if (!sector0_ || host_->read(data_offset_, transfer_, SLOT_SECTOR) != 0) {
        close_host();
        return VE_DISK_ERROR;
    }
    std::memcpy(sector0_->data(), transfer_, SLOT_SECTOR);
    keys_.crypt_sectors(false, sector0_->data(), 1, 0);
    sector0_valid_ = true;
    return VE_SUCCESS;
}

// The worker must end first, because it uses the keys, the host file and transfer_. The buffers
// are wiped before transfer_ is freed. Calling this again on a closed slot is harmless, which the
// destructor relies on.
void VDISK_SLOT::close_host() {
    stop_worker();
    data_offset_ = 0;
    sector_count_ = 0;
    keys_.wipe();
    if (host_) host_->close();
    host_.reset();
    wipe_buffers();
    if (transfer_) locked_free(transfer_, SLOT_TRANSFER_BUFFER);
    transfer_ = nullptr;
    locked_ = false;
}

void VDISK_SLOT::wipe_buffers() {
    if (transfer_) OPENSSL_cleanse(transfer_, SLOT_TRANSFER_BUFFER);
    if (sector0_) OPENSSL_cleanse(sector0_->data(), SLOT_SECTOR);
    sector0_valid_ = false;
}

bool VDISK_SLOT::start_worker() {
    std::lock_guard<std::mutex> g(lock_);
    running_ = true;
    pending_ = 0;
    try {
        worker_ = std::thread([this] { worker_loop(); });
    } catch (const std::system_error&) {
        running_ = false;
        return false;
    }
    return true;
}

// The worker finishes the request in hand and leaves the rest queued. Those are answered here,
// since a caller in transfer would otherwise wait forever.
void VDISK_SLOT::stop_worker() {
    {
        std::lock_guard<std::mutex> g(lock_);
        running_ = false;
    }
    work_.notify_all();
    if (worker_.joinable()) worker_.join();
    // Requests still queued when the worker ended find no volume.
    std::deque<SLOT_REQUEST*> left;
    {
        std::lock_guard<std::mutex> g(lock_);
        left.swap(queue_);
        pending_ = 0;
    }
    idle_.notify_all();
    for (SLOT_REQUEST* r : left) {
        r->status = SLOT_STATUS_NOT_READY;
        r->done.release();
    }
}

// SLOT_STATUS_PENDING means the request is queued: it must stay alive until done is released, and
// its status is then final. Any other result is the whole answer, and done is never released.
uint32_t VDISK_SLOT::submit(SLOT_REQUEST* r) {
    if (!r->elements.empty()) {
        uint64_t sum = 0;
        for (const SLOT_ELEMENT& e : r->elements) sum += e.length;
        if (sum > UINT32_MAX) return SLOT_STATUS_INVALID;
        r->length = static_cast<uint32_t>(sum);
    }
    std::unique_lock<std::mutex> g(lock_);
    if (!mounted_ || !running_ || locked_) return SLOT_STATUS_NOT_READY;
    // Counted before the remaining checks, so even a request refused as write protected resets the
    // idle time.
    if (services_.activity) services_.activity();
    if (r->write && read_only_) return SLOT_STATUS_WRITE_PROTECTED;
    if (r->length == 0) return SLOT_STATUS_SUCCESS;
    if (r->length % SLOT_SECTOR != 0) return SLOT_STATUS_INVALID;
    if (sector_count_ == 0) return SLOT_STATUS_DEVICE_ERROR;
    // The first comparison keeps the addition from wrapping. With 100 sectors, a start at 98 may
    // take 2 sectors; 3 would reach 101 and are refused.
    if (r->first_sector > UINT32_MAX || r->first_sector + r->length / SLOT_SECTOR > sector_count_)
        return SLOT_STATUS_INVALID;
    if (r->length > SLOT_TRANSFER_BUFFER) return SLOT_STATUS_TOO_LARGE;
    r->status = SLOT_STATUS_PENDING;
    ++pending_;
    queue_.push_back(r);
    g.unlock();
    work_.notify_one();
    return SLOT_STATUS_PENDING;
}

// The request lives on this stack, so the call blocks until the worker is done with it. It must
// not be called from the worker, which would wait for itself.
uint32_t VDISK_SLOT::transfer(bool write, uint64_t first_sector, uint8_t* buffer, uint32_t length) {
    SLOT_REQUEST r;
    r.write = write;
    r.first_sector = first_sector;
    r.buffer = buffer;
    r.length = length;
    const uint32_t status = submit(&r);
    if (status != SLOT_STATUS_PENDING) return status;
    r.done.acquire();
    return r.status;
}

void VDISK_SLOT::worker_loop() {
    for (;;) {
        SLOT_REQUEST* r = nullptr;
        {
            std::unique_lock<std::mutex> g(lock_);
            work_.wait(g, [&] { return !running_ || !queue_.empty(); });
            if (!running_) return;
            r = queue_.front();
            queue_.pop_front();
        }
        serve(r);
        const bool wrote = r->write && r->status == SLOT_STATUS_SUCCESS;
        const uint64_t bytes = r->length;
        {
            std::lock_guard<std::mutex> g(lock_);
            // pending_ still includes the request being served, so lock() cannot go on while the
            // queue is empty but the worker is busy.
            if (--pending_ == 0) idle_.notify_all();
        }
        r->done.release();  // the request may be gone from here on
        if (wrote && services_.written) services_.written(unit_, bytes);
    }
}

void VDISK_SLOT::serve(SLOT_REQUEST* r) {
    uint32_t status = SLOT_STATUS_SUCCESS;
    uint64_t sector = r->first_sector;
    const std::vector<SLOT_ELEMENT> whole{{r->buffer, r->length}};
    const std::vector<SLOT_ELEMENT>& elements = r->elements.empty() ? whole : r->elements;
    if (!r->write) {
        for (const SLOT_ELEMENT& e : elements) {
            if (e.length == 0) continue;
            status = host_read(sector, e.length, e.address);
            if (status != SLOT_STATUS_SUCCESS) break;
            sector += e.length / SLOT_SECTOR;
        }
    } else {
        // Gathered into the transfer buffer, written each time it is full and at the end.
        uint32_t held = 0;
        for (const SLOT_ELEMENT& e : elements) {
            for (uint32_t taken = 0; taken < e.length && status == SLOT_STATUS_SUCCESS;) {
                // Small elements are joined: pieces of 1024 and 3072 bytes go out as one write of
                // 4096, unless the buffer fills first.
                const uint32_t n = std::min(e.length - taken, SLOT_TRANSFER_BUFFER - held);
                std::memcpy(transfer_ + held, e.address + taken, n);
                held += n;
                taken += n;
                if (held == SLOT_TRANSFER_BUFFER) {
                    status = host_write(sector, held);
                    sector += held / SLOT_SECTOR;
                    held = 0;
                }
            }
            if (status != SLOT_STATUS_SUCCESS) break;
        }
        if (status == SLOT_STATUS_SUCCESS && held) status = host_write(sector, held);
        // The buffer held plaintext before it was encrypted in place; a failed write
        // leaves some of it behind.
        OPENSSL_cleanse(transfer_, SLOT_TRANSFER_BUFFER);
    }
    r->status = status;
}

uint32_t VDISK_SLOT::host_read(uint64_t first_sector, uint32_t length, uint8_t* destination) {
    // Only a read of exactly sector 0 is answered from the copy; a longer read starting there goes
    // to the host file.
    if (first_sector == 0 && length == SLOT_SECTOR && sector0_valid_) {
        std::memcpy(destination, sector0_->data(), SLOT_SECTOR);
        return SLOT_STATUS_SUCCESS;
    }
    const uint64_t offset = data_offset_ + first_sector * SLOT_SECTOR;
    // Read through the transfer buffer, which meets the host's alignment for uncached I/O.
    bool ok = host_ && host_->is_open() && host_->read(offset, transfer_, length) == 0;
    // One retry, after the file has been opened again and proved to be the same one.
    if (!ok) ok = reopen() && host_->read(offset, transfer_, length) == 0;
    if (!ok) return SLOT_STATUS_DEVICE_ERROR;
    std::memcpy(destination, transfer_, length);
    // Decrypted at the destination, so transfer_ holds only ciphertext after a read.
    keys_.crypt_sectors(false, destination, length / SLOT_SECTOR, static_cast<uint32_t>(first_sector));
    return SLOT_STATUS_SUCCESS;
}

uint32_t VDISK_SLOT::host_write(uint64_t first_sector, uint32_t length) {
    std::array<uint8_t, SLOT_SECTOR> new_sector0;
    const bool writes_sector0 = first_sector == 0;
    if (writes_sector0) {
        // An unchanged sector 0 is reported as written without touching the host file.
        if (length == SLOT_SECTOR && sector0_valid_ && std::memcmp(transfer_, sector0_->data(), SLOT_SECTOR) == 0)
            return SLOT_STATUS_SUCCESS;
        // The plaintext is saved now because the next step encrypts transfer_ in place.
        std::memcpy(new_sector0.data(), transfer_, SLOT_SECTOR);
    }
    keys_.crypt_sectors(true, transfer_, length / SLOT_SECTOR, static_cast<uint32_t>(first_sector));
    const uint64_t offset = data_offset_ + first_sector * SLOT_SECTOR;
    bool ok = offset >= SLOT_WRITE_FLOOR && host_ && host_->is_open() && host_->write(offset, transfer_, length) == 0;
    // The retry sends the same ciphertext; encrypting again would spoil it. The floor is tested in
    // both attempts, so nothing below it is written.
    if (!ok) ok = reopen() && offset >= SLOT_WRITE_FLOOR && host_->write(offset, transfer_, length) == 0;
    if (writes_sector0) {
        // The cache follows the file: it changes only once the new sector is there.
        if (ok) {
            std::memcpy(sector0_->data(), new_sector0.data(), SLOT_SECTOR);
            sector0_valid_ = true;
        }
        OPENSSL_cleanse(new_sector0.data(), SLOT_SECTOR);
    }
    return ok ? SLOT_STATUS_SUCCESS : SLOT_STATUS_DEVICE_ERROR;
}

bool VDISK_SLOT::reopen() {
    if (!host_) return false;
    host_->close();
    HOST_IDENTITY now;
    // Only the file that was mounted, under its lock again: a file put in its place
    // since must never receive this volume's sectors.
    if (host_->open(host_path_, read_only_) != 0 || !host_->identity(&now) || !(now == identity_)) {
        // Left closed, so the next read or write finds no open file and tries reopen again.
        host_->close();
        return false;
    }
    return true;
}

void VDISK_SLOT::lock() {
    std::unique_lock<std::mutex> g(lock_);
    if (!mounted_ || locked_) return;
    // Set before the wait, so submit refuses new requests while the accepted ones drain with the
    // keys still usable.
    locked_ = true;
    idle_.wait(g, [&] { return pending_ == 0; });
    keys_.lock(lock_field_->data());
    wipe_buffers();
}

bool VDISK_SLOT::unlock(const uint8_t key[8]) {
    std::lock_guard<std::mutex> g(lock_);
    if (!locked_) return true;
    // A wrong key leaves the slot locked, and the caller may try again.
    if (!keys_.unlock(lock_field_->data(), key)) return false;
    // Sector 0 comes back from the host at its next read.
    locked_ = false;
    return true;
}

void VDISK_SLOT::set_lock_key(const uint8_t key[8]) { std::memcpy(lock_field_->data(), key, 8); }

// True once per mark reached: writes of 400000 bytes add up to 1200000 at the third, which passes
// 1048576. The count then restarts at 0 and the excess is not carried over.
bool VDISK_SLOT::count_written(uint64_t bytes) {
    std::lock_guard<std::mutex> g(flush_lock_);
    written_ += bytes;
    if (written_ < FLUSH_MARK) return false;
    written_ = 0;
    return true;
}
