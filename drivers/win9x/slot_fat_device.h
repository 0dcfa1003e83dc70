// A 9x slot's decrypted disk as the sector device of the daemon's FAT file system: reads
// and writes become the slot's requests, at most one transfer buffer each.
#pragma once

#include <cstdint>

#include "drivers/fat/fat_device.h"

class VDISK_SLOT;

// The errno a slot's status stands for.
int slot_status_errno(uint32_t status);

class C_SLOT_FAT_DEVICE : public C_FAT_DEVICE {
public:
    explicit C_SLOT_FAT_DEVICE(VDISK_SLOT& slot);

    uint64_t size_bytes() const override { return size_; }
    int read(uint64_t offset, size_t length, void* buffer) override;
    int write(uint64_t offset, size_t length, const void* buffer) override;
    // Every write is on the host when it returns.
    int flush() override { return 0; }

private:
    int transfer(bool write, uint64_t offset, size_t length, uint8_t* buffer);

    VDISK_SLOT& slot_;
    const uint64_t size_;
};
