/*
 * Carries sector reads and writes of the FAT file system to a slot. Both directions share one
 * routine, which checks the range, cuts it into pieces of at most one transfer buffer and returns
 * 0 or a negative errno value.
 */
#include "drivers/win9x/slot_fat_device.h"

#include <algorithm>
#include <cerrno>

#include "drivers/win9x/vdisk_slot.h"

int slot_status_errno(uint32_t status) {
    switch (status) {
        case SLOT_STATUS_SUCCESS:
            return 0;
        case SLOT_STATUS_NOT_READY:
            return ENOMEDIUM;
        case SLOT_STATUS_WRITE_PROTECTED:
            return EROFS;
        case SLOT_STATUS_INVALID:
            return EINVAL;
        default:
            return EIO;
    }
}

// The size is taken once, here, so the slot must already hold its volume.
C_SLOT_FAT_DEVICE::C_SLOT_FAT_DEVICE(VDISK_SLOT& slot) : slot_(slot), size_(slot.sector_count() * SLOT_SECTOR) {}

int C_SLOT_FAT_DEVICE::transfer(bool write, uint64_t offset, size_t length, uint8_t* buffer) {
    // Subtracting avoids a sum that could wrap: with size 8192 and offset 6144, a length of 4096
    // exceeds the 2048 left and is refused.
    if (offset > size_ || length > size_ - offset) return -EIO;
    if (offset % SLOT_SECTOR || length % SLOT_SECTOR) return -EINVAL;
    for (size_t done = 0; done < length;) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(length - done, SLOT_TRANSFER_BUFFER));
        const uint32_t status = slot_.transfer(write, (offset + done) / SLOT_SECTOR, buffer + done, n);
        if (status != SLOT_STATUS_SUCCESS) return -slot_status_errno(status);
        done += n;
    }
    return 0;
}

int C_SLOT_FAT_DEVICE::read(uint64_t offset, size_t length, void* buffer) {
    return transfer(false, offset, length, static_cast<uint8_t*>(buffer));
}

int C_SLOT_FAT_DEVICE::write(uint64_t offset, size_t length, const void* buffer) {
    // The slot copies what it writes into its transfer buffer; the caller's stays as it is.
    return transfer(true, offset, length, static_cast<uint8_t*>(const_cast<void*>(buffer)));
}
