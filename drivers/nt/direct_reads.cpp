// Small reads served on the requesting thread itself, beside the worker, while no write
// and no command waits.
#include "drivers/nt/unit_worker.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "drivers/nt/worker_support.h"

using namespace vdisk_worker;

namespace {

// A requesting thread's own buffer for the reads it serves itself, aligned for unbuffered
// I/O; what it held is wiped after every read, and the buffer is freed with the thread.
struct DIRECT_BUFFER {
    uint8_t* data = static_cast<uint8_t*>(std::aligned_alloc(4096, VDISK_DIRECT_READ_LIMIT));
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
    // Reads queued before this one may still wait: reads change nothing, so their order
    // among themselves is free, as in the worker's own batches.
    if (!serving_ || !direct_ready_ || blocking_ != 0 || (refuse_ && refuse_->load())) return false;
    ++direct_reads_;
    return true;
}

// The read on the requesting thread: the host file, the data offset and the key state
// stay as they are until it ends, since every command waits for it. Ciphertext and
// plaintext meet only in the thread's own buffer, which is wiped before the answer.
uint32_t C_VDISK_WORKER::read_direct(uint8_t* destination, uint32_t length, uint64_t offset) {
    thread_local DIRECT_BUFFER buffer;
    uint32_t status = STATUS_SUCCESS;
    if (!buffer.data) {
        status = VDISK_ERROR_STATUS(VE_OUT_OF_MEMORY);
    } else if (!host_transfer(read_fd_, false, buffer.data, length, offset + data_offset_)) {
        status = STATUS_IO_DEVICE_ERROR;
    } else {
        keys_.crypt_sectors(false, buffer.data, length / SECTOR, static_cast<uint32_t>(offset / SECTOR));
        std::memcpy(destination, buffer.data, length);
    }
    if (buffer.data) OPENSSL_cleanse(buffer.data, length);
    wipe_small_stack();
    {
        std::lock_guard<std::mutex> g(lock_);
        if (--direct_reads_ == 0) direct_done_.notify_all();
    }
    return status;
}
