// A 9x slot as a disk of the daemon's disk folder: its decrypted disk as one file, whose
// reads and writes become the slot's requests of at most one transfer buffer each, with
// the NT status words the disk folder's file system speaks.
#pragma once

#include <cstdint>
#include <string>

class VDISK_SLOT;

// A large read of the disk file; it completes through its own routine.
struct SLOT_DISK_REQUEST {
    uint64_t offset = 0;  // bytes, whole sectors
    uint32_t length = 0;
    uint8_t* buffer = nullptr;
    uint32_t status = 0;
    // Called with the data (null on failure), valid during the call only; may free the request.
    void (*complete)(SLOT_DISK_REQUEST* request, const uint8_t* data) = nullptr;
    void* context = nullptr;
    uint32_t generation = 0;  // when set, only that mount of the slot takes the request
};

class C_SLOT_DISK {
public:
    explicit C_SLOT_DISK(VDISK_SLOT& slot) : slot_(slot) {}

    unsigned number() const;
    std::string name() const;
    bool in_use() const;
    uint32_t mount_generation() const;
    bool read_only() const;
    uint64_t disk_size() const;
    uint32_t transfer(bool write, uint64_t offset, uint8_t* buffer, uint32_t length, uint32_t generation = 0);
    // Served at once on the caller's thread; STATUS_PENDING once the routine was called.
    uint32_t submit(SLOT_DISK_REQUEST* request);
    // Every write is on the host when it returns.
    uint32_t flush();

private:
    VDISK_SLOT& slot_;
};

// The NT status word of a slot's status.
uint32_t slot_status_word(uint32_t status);
