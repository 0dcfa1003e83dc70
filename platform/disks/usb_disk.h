// Which USB disk a drive is, as sysfs tells it. A virtual smart card bound to a USB stick
// keeps the MD5 digest of the stick's serial text; opening it looks for a present USB disk
// whose serial gives that digest. The serial text is the `serial` of the USB device the
// disk hangs from. VELLUMARK_SYSFS_ROOT moves /sys for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class C_USB_DISK {
public:
    C_USB_DISK() { clear(); }

    void clear();
    // 1 when a present USB disk's serial text has an MD5 digest whose first word (bytes 0-3,
    // little-endian) is the given one; its serial text is then in serial (size bytes with
    // the zero, cut). 0 otherwise.
    int find_by_digest(uint32_t digest_word, char* serial, size_t size);
    // Fills the record for the drive mounted at the folder; a folder that is no mount of a
    // block device leaves it cleared.
    void identify(const std::string& mount_point);

    std::string serial;       // at most 99 bytes
    std::string model;        // at most 99 bytes
    std::string size;         // the file system's size as a short text
    std::string interface;    // "USB", or "SCSI" for another disk
    std::string description;  // "Removable Disk" or "Local Fixed Disk"
    std::string volume_name;  // the last part of the mount point
    int is_usb = 0;
    int logical_disk_found = 0;
    std::string drive;  // the mount point asked for; empty when none
};

// The MD5 digest of a serial text (its characters, no terminator).
void usb_serial_digest(const std::string& serial, uint8_t digest[16]);
