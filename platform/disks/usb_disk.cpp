/*
 * Matches the disks listed in sysfs against a digest of their serial text, and describes the disk
 * behind a mount point. The digest search goes through the listed disks until one fits; the
 * description starts from the mount table and follows the device numbers found there to a disk
 * folder. The model is read from the disk's own folder, the serial from the USB device found by
 * climbing up from it. Results land in the object's fields, which identify empties before filling
 * them.
 */
#include "platform/disks/usb_disk.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/disks/mount_table.h"
#include "platform/files/size_text.h"
#include "platform/files/text_cut.h"

namespace {

constexpr size_t k_text_limit = 99;

std::string cut(const std::string& text, size_t limit) { return text.substr(0, utf8_cut_length(text, limit)); }

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The USB device a disk hangs from is the nearest folder above it with a vendor id.
std::string usb_device_folder(const std::string& disk_folder) {
    std::string folder = disk_folder;
    const size_t devices = folder.find("/devices/");
    if (devices == std::string::npos) return "";
    // Climbs one folder per round and stops at the devices folder itself, 9 being the length of
    // "/devices/". From /sys/devices/pci0/usb1/1-2/1-2:1.0/host6/block/sdb it drops sdb, block,
    // host6 and 1-2:1.0, then returns the 1-2 folder if idVendor is there.
    while (folder.size() > devices + 9) {
        if (exists(folder + "/idVendor")) return folder;
        folder.resize(folder.find_last_of('/'));
    }
    return "";
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    return text;
}

// The disks sysfs lists, each by its resolved folder, in name order.
std::vector<std::string> block_disks() {
    std::vector<std::string> names;
    const std::string root = sysfs_root() + "/block";
    if (DIR* dir = ::opendir(root.c_str())) {
        while (const dirent* e = ::readdir(dir))
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        ::closedir(dir);
    }
    // readdir promises no order; sorting makes the search try the same set of disks in the same
    // order each time.
    std::sort(names.begin(), names.end());
    std::vector<std::string> disks;
    for (const std::string& name : names) {
        char* real = ::realpath((root + "/" + name).c_str(), nullptr);
        // A disk unplugged since the listing no longer resolves and is left out.
        if (!real) continue;
        disks.emplace_back(real);
        std::free(real);
    }
    return disks;
}

}  // namespace

void usb_serial_digest(const std::string& serial, uint8_t digest[16]) {
    unsigned int length = 16;
    if (EVP_Digest(serial.data(), serial.size(), digest, &length, EVP_md5(), nullptr) != 1) std::memset(digest, 0, 16);
}

void C_USB_DISK::clear() {
    serial.clear();
    model.clear();
    size.clear();
    interface.clear();
    description.clear();
    volume_name.clear();
    is_usb = 0;
    logical_disk_found = 0;
    drive.clear();
}

int C_USB_DISK::find_by_digest(uint32_t digest_word, char* out, size_t out_size) {
    for (const std::string& disk : block_disks()) {
        if (!block_device_on_usb(disk)) continue;
        const std::string usb = usb_device_folder(disk);
        if (usb.empty()) continue;
        model = cut(trimmed(read_sysfs_line(disk + "/device/model")), k_text_limit);
        interface = "USB";
        is_usb = 1;
        std::string text = read_sysfs_line(usb + "/serial");
        copy_text_cut(out, out_size, text);
        // The digest is taken over the text as it reads back from out, so out_size affects the
        // match: a serial cut to fit gives another digest than the whole one.
        text = out_size > 0 ? std::string(out) : std::string();
        uint8_t digest[16];
        usb_serial_digest(text, digest);
        // Digest bytes 01 02 03 04 make the word 0x04030201, whatever the byte order of the
        // machine.
        const uint32_t word = static_cast<uint32_t>(digest[0]) | static_cast<uint32_t>(digest[1]) << 8 |
                              static_cast<uint32_t>(digest[2]) << 16 | static_cast<uint32_t>(digest[3]) << 24;
        if (word == digest_word) return 1;
    }
    return 0;
}

void C_USB_DISK::identify(const std::string& mount_point) {
    clear();
    S_MOUNT mount;
    if (!find_mount(mount_point, &mount)) return;
    const std::string device = block_device_folder(mount.major, mount.minor);
    if (device.empty()) return;
    struct statvfs vfs {};
    if (::statvfs(mount.mount_point.c_str(), &vfs) != 0) return;
    drive = mount.mount_point;
    logical_disk_found = 1;
    const std::string disk = block_disk_folder(device);
    const bool removable = block_device_is_removable(mount.major, mount.minor);
    description = removable ? "Removable Disk" : "Local Fixed Disk";
    // "/media/STICK" gives "STICK"; the root folder "/" gives an empty name.
    volume_name = cut(mount.mount_point.substr(mount.mount_point.find_last_of('/') + 1), k_text_limit);
    // f_blocks counts units of f_frsize, so 1000 blocks of 4096 make 4096000 bytes. The cast comes
    // first so that the product is computed in 64 bits.
    size = byte_size_text(static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize);
    model = cut(trimmed(read_sysfs_line(disk + "/device/model")), k_text_limit);
    if (block_device_on_usb(disk)) {
        interface = "USB";
        is_usb = 1;
        const std::string usb = usb_device_folder(disk);
        if (!usb.empty()) serial = cut(read_sysfs_line(usb + "/serial"), k_text_limit);
    } else {
        interface = "SCSI";
    }
}
