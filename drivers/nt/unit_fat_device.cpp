#include "drivers/nt/unit_fat_device.h"

#include <algorithm>
#include <cerrno>

#include "drivers/nt/vdisk_unit.h"

namespace {

// A request's length is a 32-bit count; larger transfers go as several requests.
constexpr size_t LARGEST_REQUEST = size_t{16} << 20;

}  // namespace

C_UNIT_FAT_DEVICE::C_UNIT_FAT_DEVICE(C_VDISK_UNIT& unit)
    : unit_(unit), generation_(unit.mount_generation()), size_(unit.disk_size()) {}

int C_UNIT_FAT_DEVICE::transfer(bool write, uint64_t offset, size_t length, uint8_t* buffer) {
    if (offset > size_ || length > size_ - offset) return -EIO;
    for (size_t done = 0; done < length;) {
        const size_t n = std::min(length - done, LARGEST_REQUEST);
        const uint32_t status = unit_.transfer(write, offset + done, buffer + done, static_cast<uint32_t>(n), generation_);
        if (status != STATUS_SUCCESS) return -unit_status_errno(status);
        done += n;
    }
    return 0;
}

int C_UNIT_FAT_DEVICE::read(uint64_t offset, size_t length, void* buffer) {
    return transfer(false, offset, length, static_cast<uint8_t*>(buffer));
}

int C_UNIT_FAT_DEVICE::write(uint64_t offset, size_t length, const void* buffer) {
    // The worker copies what it writes into buffers of its own; the caller's stay as they are.
    return transfer(true, offset, length, static_cast<uint8_t*>(const_cast<void*>(buffer)));
}

int C_UNIT_FAT_DEVICE::flush() {
    if (unit_.mount_generation() != generation_) return -ENODEV;
    return -unit_status_errno(unit_.flush());
}
