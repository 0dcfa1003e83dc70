// A unit's decrypted disk as the sector device of the daemon's FAT file system. Reads and
// writes become the unit's requests of the mount they were linked on, so a drive never
// reaches a volume mounted after it on the same unit; flush is the unit's barrier, which
// answers once the host file has what was written.
#pragma once

#include <cstdint>

#include "drivers/common/disk_status.h"
#include "drivers/fat/fat_device.h"

class C_VDISK_UNIT;

class C_UNIT_FAT_DEVICE : public C_FAT_DEVICE {
public:
    explicit C_UNIT_FAT_DEVICE(C_VDISK_UNIT& unit);

    uint64_t size_bytes() const override { return size_; }
    int read(uint64_t offset, size_t length, void* buffer) override;
    int write(uint64_t offset, size_t length, const void* buffer) override;
    int flush() override;
    // Every run is queued before the first is waited for, so the unit's worker takes them
    // to the host together.
    int write_runs(S_FAT_RUN* runs, size_t count) override;

private:
    int transfer(bool write, uint64_t offset, size_t length, uint8_t* buffer);

    C_VDISK_UNIT& unit_;
    const uint32_t generation_;
    const uint64_t size_;
};
